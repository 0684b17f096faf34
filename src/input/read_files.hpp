// The input file set, the intensity files and the wavelength calibration file.
//
// Reads: COMMAND_ARGS, FLAGS.mtz, the suite input file, the cell file, the first image header, the
// intensity files (or the MTZ rows in INPUT_IMAGE_SPOTS), velno_wav.dat.  Writes: the file table,
// the experiment (CELL, ICENTRE, IHOST, INSTRUMENT_KNOWN, NUMX, NUMY, EXPT_DATE), the merging rule,
// in suite mode G.opt, the spot store, IDATA_MODE, LTWINS_CORR and the calibration table.  Needs:
// SET_DEFAULT_OPTIONS before READ_PARAM_FILES, which comes before every other reader here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

// ---- File set.
// The data set of the run mode: writes the file table (NFILES, FILE_NUMBER, BASE_NAME), the
// experiment and the merging rule; suite mode also G.opt from the suite input file, MTZ mode the
// rows of every image (INPUT_IMAGE_SPOTS, INPUT_IMAGE_NAMES) and the MTZ files' space group.
void READ_PARAM_FILES(int run_mode);
// Base name + file number in the current numbering style + extension (trailing blanks removed).
// A file number below 1 is left out; an extension of one blank gives the name without extension.
std::string MAKE_FILE_NAME(int file_number, std::string_view extension);
void STORE_BASE_NAME(std::string_view text);
void CHECK_FILE_NAMES(int file_number, std::string_view extension);
void GET_FILE_ARGS(int& first, int& last);
void READ_ORVEX_INPUT_FILE();

// The instrument's name, as an image header, the suite file, the calibration file or
// --instrument (MTZ mode) gives it; empty when unknown.
std::string instrument_name();
// Whether the instrument is known and one of the four instruments of the codes.
bool one_of_the_instruments();

// ---- Cell file and first image (interactive mode).

// Reads the ".ldm" cell file: sets CELL, ITYPE, ITYPE_ORIG and IFRIEDEL from its system and cell
// lines, and ICENTRE from its lattice line (P without one).
void READ_LDM_FILE(const std::string& file_name);
// Sets the instrument, image size and date from the ".tif" header of the file number; keeps the
// defaults with a logged warning when the image is missing or its header invalid (also when the
// header gives no positive image height).
void GET_IMAGE_INFO(int file_number);

// ---- Intensity files.

// Accepted spots of one data file, 1..count; it grows to the largest file read.
struct SpotBuffer {
  std::vector<Hkl> hkl;
  std::vector<int> itwin, imult;
  std::vector<double> wav, counts, esd, tth, x, y;
  void make_room(int n);  // makes slot n usable, keeping slots 1..n-1
};

// Spots refused while reading, summed over files.
struct RefusalCounters {
  int rejected = 0;             // by the reject list
  int integration_failures = 0;
  int multiplicity_above_2 = 0;
  int multiplicity_2_outside = 0;  // multiplicity 2 outside the wav/2 limit
};

// Whether a spot marked with two orders (IMULT = 2), at the wavelength wav as read, is kept: its
// other order must lie inside the band, above WAV_LO, where its counts can be modelled.  The next
// order on the ray of hkl = g f (f primitive) is n f at g/n of the wavelength with g < n <= 2g,
// never below half of it, so half the wavelength is the bound that holds for every spot.  A spot
// at exactly twice WAV_LO, whose other order the three decimals of the file put below WAV_LO as
// often as above, is refused.
bool two_order_spot_kept(double wav, double WAV_LO);

// Fills the spot store 1..NDATA from scratch with the accepted spots of every file of the file
// table (wavelengths times CELL_MULT), sets IDATA_MODE and LTWINS_CORR, loads the debug list and
// each file's reject entries, and keeps in the file table only the files found (NFILES,
// FILE_NUMBER).  Needs READ_PARAM_FILES; reads no option besides its arguments.
void READ_DATA_FILES(int& NDATA, double WAV_LO, double CELL_MULT, int run_mode);
// Reads one ".int" file; returns the number of accepted spots, or -1 when the file cannot be opened.
int READ_INT_FILE(SpotBuffer& buffer, int& data_mode, RefusalCounters& counters, double WAV_LO,
                  const std::string& file_name, int file_index);

// Reads one ".geasc" file (normal data, ITWIN 0), deriving two-theta and the pixel position from
// the detector geometry of its header; returns the number of accepted spots, or -1 when the file
// cannot be opened.
int READ_GEASC_FILE(SpotBuffer& buffer, RefusalCounters& counters, double WAV_LO, const std::string& file_name);

// ---- Wavelength calibration file "velno_wav.dat".
// Writes the calibration table (NWAV_CALIB, WAV_CALIB_START, WAV_CALIB_STEP, WAV_CALIB); without
// the file NWAV_CALIB 0, and PREP_REFINE_DATA derives the table from the data.  Takes the instrument
// from the file when no image header named it, so it comes after READ_PARAM_FILES.
void READ_WAV_FILE();
// Warns on the screen and in the log when the calibration table does not cover WAV_LO..WAV_HI
// (the spectrum outside it is extrapolated).
void warn_calibration_range();

}  // namespace velno
