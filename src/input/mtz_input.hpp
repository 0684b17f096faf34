// Unmerged MTZ files as input: the rows, the cell, the symmetry and the image size they carry.
// The one input unit that includes gemmi: compiled as C++17, standard types in its interface.
//
// Reads only the files it is given; touches no store field (read_files.cpp puts its rows, cell,
// symmetry and image size into the store, once, for both readings).
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace velno {

// The column roles of an unmerged MTZ file.  The user may name a role's column (--mtz-column
// ROLE=NAME); otherwise the name table, then for the intensity and its esd the first column of
// their type, decides.
inline constexpr const char* MTZ_ROLE_INTENSITY = "intensity";
inline constexpr const char* MTZ_ROLE_SIGMA = "sigma";
inline constexpr const char* MTZ_ROLE_WAVELENGTH = "wavelength";
inline constexpr const char* MTZ_ROLE_BATCH = "batch";
inline constexpr const char* MTZ_ROLE_ISYM = "isym";
inline constexpr const char* MTZ_ROLE_X = "x";
inline constexpr const char* MTZ_ROLE_Y = "y";
inline constexpr const char* MTZ_ROLE_MULT = "mult";
inline constexpr const char* MTZ_ROLE_MINHARM = "minharm";
inline constexpr const char* MTZ_ROLE_MAXHARM = "maxharm";
inline constexpr const char* MTZ_ROLE_TTH = "tth";
inline constexpr const char* MTZ_ROLE_TWIN = "twin";

// The names each role is looked for under, in order of preference.
const std::vector<std::string>& mtz_column_names(const std::string& role);
// Every role, for the command line's check of --mtz-column.
const std::vector<std::string>& mtz_column_roles();

// How the rows of a file are to be read.
struct MtzReadSettings {
  std::map<std::string, std::string> columns;  // role -> column name given by the user
  bool two_theta_from_cell = false;            // derive 2theta even where a TTH column exists
  double max_bytes = 1e18;                     // memory the images a header declares may take
};

// The relative rms spread of a per-batch cell value above which the run warns.
inline constexpr double MTZ_CELL_SPREAD_LIMIT = 0.002;

// One row: a spot on one image, its own Miller indices (M/ISYM undone), values as double.
struct MtzRow {
  std::array<int, 3> hkl{};
  int batch = 0;
  int imult = 1;
  int itwin = 0;
  double wav = 0.0, intensity = 0.0, sigma = 0.0;
  double x = 0.0, y = 0.0, tth = 0.0;
  bool valid_two_theta = true;  // false when the cell puts the row beyond the Ewald limit
};

// What one file gives.
struct MtzContents {
  std::vector<MtzRow> rows;                   // in file order
  std::vector<int> batches;                   // distinct batch numbers, ascending (0 without BATCH)
  std::array<double, 6> cell{};               // a, b, c, alpha, beta, gamma
  double cell_spread = 0.0;                   // largest rms spread of a per-batch cell value
  bool cell_from_batches = false;             // the mean of the batch headers' cells
  std::string space_group;                    // Hermann-Mauguin name, empty when unknown
  int itype = 0, icentre = 0;                 // merging rule class and centring code, 0 = unknown
  bool has_positions = false, has_orders = false, has_tth = false, has_batch_headers = false;
  bool has_twin_column = false;
  int numx = 0, numy = 0;                     // image size from the batch headers, 0 = not given
  int partial_rows = 0;                       // rows refused because M != 0
  int beyond_limit_rows = 0;                  // rows whose 2theta the cell cannot give
  std::vector<std::string> columns_used;      // "role=NAME" for the log
  std::string error;                          // empty when the file was read
};

// Reads one unmerged MTZ file.  A file that cannot be used comes back with `error` set to the
// reason (without "ERROR: "); nothing is thrown.
MtzContents read_mtz_file(const std::string& path, const MtzReadSettings& settings);
// The same from bytes in memory (the fuzz target and the tests).
MtzContents read_mtz_bytes(const std::string& bytes, const MtzReadSettings& settings);

// The merging rule class (ITYPE 1..12) and centring code (ICENTRE 1..7: P, A, B, C, I, F, R) of a
// space group name; false for a name gemmi does not know.
bool merging_rule_of_space_group(const std::string& name, int& itype, int& icentre);

}  // namespace velno
