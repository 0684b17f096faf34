// MTZ and mmCIF texts of the written reflections through gemmi (part of the output_results
// module).  Only standard types cross this header: the unit that includes gemmi's headers sees
// nothing else of Velno and is compiled as C++17, which those headers need with clang 14.
//
// Reads / writes: nothing of the store; the callers (output_pipeline) hand in the rows and the data
// set's description and get the texts back on their streams.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velno {

// One line of the merged reflection file: the representative hkl of a sequence with at least one
// valid spot, its merged intensity and esd times the multiplier.
struct MergedReflection {
  std::array<int, 3> hkl{};
  double intensity = 0.0, esd = 0.0;
  int m = 0;  // satellite number of a modulated satellite, 0 for a main reflection
};

// One line of the unmerged reflection files: a valid spot's own hkl, its intensity and esd times
// the multiplier, and where and how it was measured.
struct UnmergedReflection {
  std::array<int, 3> hkl{};
  double intensity = 0.0, esd = 0.0;  // every correction but extinction, as the unmerged HKL file
  // Every correction of the merged intensity I, extinction included: the spot's intensity
  // linearised about I, I + (IOBS - ICALC) / DCALC, and its own esd over DCALC (ICALC and DCALC at
  // I), so that the weighted mean of a reflection's rows is its merged intensity, and its esd where
  // no group-wide (harmonic) correction adds a shared part to the merged one.
  double corrected_intensity = 0.0, corrected_esd = 0.0;
  double extinction = 1.0;  // extinction factor of the spot at I (1 without extinction)
  double wav = 0.0;
  int file_number = 0;  // FILE_NUMBER of the spot's image
  int orders = 0;       // superposed orders as read (IMULT)
  std::array<double, 2> xy{};
  int m = 0;  // satellite number of a modulated satellite, 0 for a main reflection
  bool held_out_overlap = false;  // an overlapped twin spot left out of the merge (esd as a magnitude)
  bool twin_overlap = false;      // an overlapped twin spot: its counts hold a reflection of each twin
  // The orders n of the spot's primitive reflection f that the wavelength band holds (hkl = g f).
  int lowest_harmonic = 1, highest_harmonic = 1;
};

// Merging statistics of one resolution shell, or of all data, for the mmCIF file's reflns
// categories; R values and completeness as fractions, NaN where they cannot be computed.
struct MergingShell {
  double d_low = 0.0, d_high = 0.0;
  int observations = 0, unique = 0;
  double multiplicity = 0.0, completeness = 0.0, i_over_sigma = 0.0;
  double rmerge = 0.0, rmeas = 0.0, rpim = 0.0, cc_half = 0.0;
};

struct MergingStatistics {
  std::vector<MergingShell> shells;  // from low to high resolution
  MergingShell overall;
};

// The free set of the merged MTZ: none (fraction 0 and no reference), a fraction of the
// reflections chosen from their indices, or the flags of a reference MTZ file.
struct FreeSetChoice {
  double fraction = 0.0;
  std::string reference_mtz;
};

// What the MTZ and mmCIF files say about the data set besides the reflections.
struct ReflectionSetInfo {
  std::string hall_symbol;           // of the merging rule's space group
  std::string space_group;           // the crystal's space group by name; empty = the merging rule's
  std::array<double, 6> cell{};      // a, b, c (Angstrom), alpha, beta, gamma (degrees)
  std::string name;                  // data set name: letters, digits, '_', '-', '.'
  std::string base_name;             // output base name of the files
  std::vector<int> batch_numbers;    // file numbers of the images
  double wavelength = 0.0;           // of the dataset (and of a batch without rows)
  std::vector<std::string> history;  // leading history lines of both MTZ files
  bool friedel_pairs_merged = true;
  std::array<double, 2> laue_band{};  // shortest and longest wavelength measured (Angstrom)
  bool xray = false;                  // X-ray data; otherwise neutron
  std::string software_version;       // Velno's
  MergingStatistics merging;          // of the main reflections
  FreeSetChoice free_set;
};

// The unmerged rows in their order, one at a time: source(each) calls each(row) for every row, so
// that no list of them need be held.
using UnmergedRowSource = std::function<void(const std::function<void(const UnmergedReflection&)>&)>;

// Calls work(c) for every chunk c = 0..chunks-1, possibly on several threads at once; an
// exception of a chunk is raised again once the chunks begun are done.
using ChunkRunner = std::function<void(int chunks, const std::function<void(int)>& work)>;

// Where the three files go, and how the unmerged rows of the mmCIF file are formatted: in chunks
// of rows by run_chunks, joined in their order, or, without a runner, by gemmi's own serial writer
// (the same text).
struct ReflectionFileStreams {
  std::ostream* merged_mtz = nullptr;
  std::ostream* unmerged_mtz = nullptr;
  std::ostream* mmcif = nullptr;
  ChunkRunner run_chunks;
};

// snprintf for gemmi's writers: "%g" and "%.Ng" of a finite number through std::to_chars, which
// gives the C library's text several times faster; any other format through vsnprintf.
int format_for_gemmi(char* buffer, std::size_t size, const char* format, ...);

// The extended Hermann-Mauguin name of the tabulated space group with the operations of the Hall
// symbol ("P 2 2 2", "R 3:H"); empty when no tabulated setting has them.
std::string tabulated_space_group(const std::string& hall_symbol);

// Empty when the file at path is an MTZ file with a free-set flag column, else what it lacks.
std::string free_set_reference_problem(const std::string& path);

// The extended Hermann-Mauguin name of the tabulated space group of that name ("P 21 21 21"
// gives "P 21 21 21", "P 1 21 1" and "P 21" the same group); empty when none has it.
std::string tabulated_space_group_named(const std::string& name);

// Why the space group of that name does not fit the merging rule's space group (Hall symbol):
// not tabulated, another lattice centring, or another point group: with Friedel pairs merged the
// same Laue class, without them the same rotations and no inversion.  Empty when it fits.
std::string space_group_misfit(const std::string& name, const std::string& hall_symbol, bool friedel_pairs_merged);

// Writes "<base>mrg.mtz", "<base>wav.mtz" and "<base>sf.cif" to their streams.  The merged MTZ
// holds H, K, L, IMEAN, SIGIMEAN of the merged rows, one row per reflection of the space group's
// reciprocal asymmetric unit (with Friedel pairs apart also I(+), SIGI(+), I(-), SIGI(-)), sorted by
// H, K, L, and FreeR_flag when a free set is chosen; the unmerged MTZ H, K, L in the asymmetric
// unit, sorted so, with M/ISYM, BATCH, I, SIGI (the corrected ones), LAMBDA, MULT, XDET, YDET,
// EXTINCTION, MINHARM, MAXHARM, OVERLAP of the unmerged_count unmerged rows and one batch header per
// image with the wavelength range of its rows; both the cell, the space group and one dataset
// "laue".  The mmCIF file has a block of each, as gemmi's conversion for deposition writes them: the
// merged block with the Laue radiation, the software and the merging statistics, the unmerged one
// with each spot's own hkl, wavelength and image.  Returns the log's account of the free set (empty
// without one).  Throws std::runtime_error when the Hall symbol (or the space group named) has no
// tabulated space group, the free-set reference cannot be read or gemmi refuses the data; what was
// written by then is incomplete.  A failed stream is left for its owner to find.
std::string write_reflection_files(const ReflectionSetInfo& info, const std::vector<MergedReflection>& merged,
                            std::size_t unmerged_count, const UnmergedRowSource& unmerged,
                            const ReflectionFileStreams& out);

}  // namespace velno
