// Image header reader: the first image file directory of a little-endian TIFF file.
//
// Reads: the image file.  Writes: the header record G.TIFF_HEADER only; GET_IMAGE_INFO (read_files)
// takes the instrument, image size and date from it.  Needs: nothing.
#pragma once

#include <string>
#include <string_view>

namespace velno {

// Reads the header of one image into the header record (reset to its defaults first).
// status: -1 the file cannot be opened; 1 not a little-endian TIFF, or a header that reaches past
// the end of the file (the record then keeps its defaults); 0 a header was read.  Text entries
// are read only as far as the record keeps them; a first strip offset of 1000 or more is logged.
void READ_TIFF_INFO(int& status, const std::string& file_name);

// One field of the header record by name, through the output of its type:
// COMMENT, SAMPLE, USER, DATETIME, HOST, BEAM as text; NUMX, NUMY, IXYRES, ISTARTX, ISTARTY,
// IOFFSET as integer; EXPOSE_TIME, EXPOSE_PHI, TEMP_BEGIN, TEMP_END, TEMP_MIN, TEMP_MAX as real.
// An unknown name ends the run.
void GET_TIFF_INFO(std::string& text, double& real, int& integer, std::string_view name);

// Brings a date and time, "yyyy:mm:dd hh:mm:ss" or "m/d/yyyy h:mm:ss [AM|PM]", into the form
// "hh:mm:ss dd/mm/yyyy"; length is the stored length of the text (counting its terminating zero)
// on entry and 19 on return.  A text in neither form becomes empty, with length 0.
void CONVERT_DATE_TIME(std::string& text, int& length);

}  // namespace velno
