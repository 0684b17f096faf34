// Reject list, debug list, the rejects-file format and the debug listings.
//
// Reads: velno_rej.dat, velno_debug.dat, the spot store, IOBS, ICALC, ISIG, the sequence table.
// Writes: the reject entries of the current data file (NREJ, IREJ), the debug list (NDEBUG_HKL,
// DEBUG_NAME, DEBUG_HKL) and DEBUG lines in the log.  Needs: the file table (the debug listings
// name each spot's file).
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

// Loads the entries of the list file that name the data file; their number, or -1 when the list
// file does not exist.
// Writes NREJ and IREJ, which IS_REJECT_HKL then reads: one data file's entries at a time.
int READ_REJECT_HKLS(std::string_view data_file_name, const std::string& list_file_name, int data_mode);
// The names in the list file (each once, in order) that match none of the data files read.
std::vector<std::string> reject_names_without_file(const std::vector<std::string>& data_file_names,
                                                   const std::string& list_file_name);
bool IS_REJECT_HKL(int h, int k, int l, int m);
// Loads velno_debug.dat into NDEBUG_HKL, DEBUG_NAME and DEBUG_HKL (none without the file).
void LOAD_DEBUG_HKLS();
bool IS_DEBUG_HKL(int file_position, int h, int k, int l);
// Next entry of an open list file: -1 at the end of the file, 0 for an entry, 1 for a malformed line.
int READ_NAME_HKLM(std::istream& in, std::string& name, int* values, int count);

// The DEBUG lines of the debug list's spots (nothing without a list): the spots as read (spot store
// 1..NDATA), their fit values (IOBS, ICALC, ISIG of the sequences' spots) and their sequences
// (COUNTS_SEQ).  They change nothing, so they may be called between any two steps.
void OUTPUT_DEBUG_DATA(int NDATA);
void OUTPUT_DEBUG_CALC();
void OUTPUT_DEBUG_SEQ();

// The three header lines of a rejects file for the current data mode, each ending in a line end.
std::string rejects_file_header();
// The rejects-file line of one spot (without line end), showing the given normalised deviation.
std::string rejects_file_line(int spot, double deviation);
// The same with the normalised deviation of the spot.
std::string rejects_file_line(int spot);
// (IOBS - ICALC) / ISIG of a spot, 0 when ISIG is not positive (a spot left out).
double normalised_deviation(int spot);

// h, k, l as three integers of width 4, as in the debug lines.
std::string hkl_fields(const Hkl& hkl);

}  // namespace velno
