#include "src/input/mtz_input.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include <gemmi/mtz.hpp>
#include <gemmi/symmetry.hpp>
#include <gemmi/unitcell.hpp>

namespace velno {

namespace {

constexpr int MAX_INDEX = 999;          // the merging rule packs indices of -999..999
constexpr std::size_t RECORD = 80;      // MTZ header records are 80 characters
constexpr double BATCH_BYTES = 1024.0;  // one batch header as gemmi holds it, rounded up

// Batch header words: the cell (0..5) and the detector limits DETLM(2,2,1) (113..116).
constexpr std::size_t BATCH_XMAX = 114, BATCH_YMAX = 116;
constexpr float MAX_IMAGE_SIDE = 1.0e6f;  // pixels; larger detector limits are not taken

const std::map<std::string, std::vector<std::string>>& name_table() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {MTZ_ROLE_INTENSITY, {"I"}},
      {MTZ_ROLE_SIGMA, {"SIGI"}},
      {MTZ_ROLE_WAVELENGTH, {"LAMBDA", "Wavelength", "wavelength", "WAVEL"}},
      {MTZ_ROLE_BATCH, {"BATCH"}},
      {MTZ_ROLE_ISYM, {"M/ISYM"}},
      {MTZ_ROLE_X, {"XDET", "xcal", "X"}},
      {MTZ_ROLE_Y, {"YDET", "ycal", "Y"}},
      {MTZ_ROLE_MULT, {"MULT"}},
      {MTZ_ROLE_MINHARM, {"MINHARM"}},
      {MTZ_ROLE_MAXHARM, {"MAXHARM"}},
      {MTZ_ROLE_TTH, {"TTH"}},
      {MTZ_ROLE_TWIN, {}},
  };
  return table;
}

// A float of the file as the shortest decimal that gives the same float: the number its writer
// meant (1.234f is 1.234, not 1.2339999675750732).
double decimal_value(float f) {
  if (!std::isfinite(f)) return f;
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, f);
  *r.ptr = '\0';
  return std::strtod(text, nullptr);
}

// A float column's integer, rounded; values beyond the int range (which no index, batch or count
// of orders reaches) become its ends.
int int_value(float f) {
  if (!(std::fabs(f) < 2.0e9f)) return f > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
  return static_cast<int>(std::lround(f));
}

// The column position of a role: the user's name, else the table's names, else the first column
// of the fallback type (0 for none); -1 when there is none.
int column_of(const gemmi::Mtz& mtz, const MtzReadSettings& s, const std::string& role, char fallback_type,
              std::vector<std::string>& used, std::string& error) {
  const auto given = s.columns.find(role);
  const gemmi::Mtz::Column* column = nullptr;
  if (given != s.columns.end()) {
    column = mtz.column_with_label(given->second);
    if (column == nullptr) error = "has no column " + given->second + " (given for " + role + ")";
  } else {
    for (const std::string& name : mtz_column_names(role)) {
      if ((column = mtz.column_with_label(name)) != nullptr) break;
    }
    if (column == nullptr && fallback_type != 0) {
      const std::vector<const gemmi::Mtz::Column*> typed = mtz.columns_with_type(fallback_type);
      if (!typed.empty()) column = typed.front();
    }
  }
  if (column == nullptr) return -1;
  used.push_back(role + "=" + column->label);
  return static_cast<int>(column->idx);
}

bool has_history_word(const gemmi::Mtz& mtz, const std::string& word) {
  for (const std::string& line : mtz.history) {
    std::string upper = line;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// A file whose intensities a scaling program has already put on one scale.
bool is_scaled(const gemmi::Mtz& mtz) {
  return mtz.column_with_label("SCALEUSED") != nullptr || mtz.column_with_label("SIGSCALEUSED") != nullptr ||
         has_history_word(mtz, "SCALEUSED") || has_history_word(mtz, "AIMLESS") || has_history_word(mtz, "SCALA ");
}

std::int32_t word_at(const std::string& bytes, std::size_t pos, bool swap) {
  std::uint32_t w = 0;
  std::memcpy(&w, bytes.data() + pos, 4);
  if (swap) w = (w >> 24) | ((w >> 8) & 0xff00U) | ((w << 8) & 0xff0000U) | (w << 24);
  return static_cast<std::int32_t>(w);
}

// Symmetry operations or datasets a header may declare: gemmi reserves room for as many.
constexpr double MAX_HEADER_COUNT = 10000.0;

// The first number after a record's key, read as gemmi reads it (blanks, a sign, digits), without
// the int's bounds.
double first_number(const std::string& record) {
  std::size_t i = record.find_first_of(" \t");
  if (i == std::string::npos) return 0.0;
  while (i < record.size() && std::isspace(static_cast<unsigned char>(record[i]))) ++i;
  double sign = 1.0;
  if (i < record.size() && (record[i] == '-' || record[i] == '+')) sign = record[i++] == '-' ? -1.0 : 1.0;
  double value = 0.0;
  for (; i < record.size() && std::isdigit(static_cast<unsigned char>(record[i])); ++i) value = 10.0 * value + (record[i] - '0');
  return sign * value;
}

// Checks, before gemmi allocates anything, that the header lies inside the file, that the rows
// the header declares fit between the first record and the header, and that the images it
// declares fit in memory (every NCOL record, as gemmi takes the last), and that the symmetry
// operations and datasets it declares are not beyond any file's.  Returns the problem, or nothing.
std::string header_problem(const std::string& bytes, double max_bytes) {
  if (bytes.size() < 20 || bytes.compare(0, 4, "MTZ ") != 0) return "is not an MTZ file";
  const bool little = [] {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
  }();
  const bool swap = (bytes[9] & 0xf0) == (little ? 0x10 : 0x40);
  const long long offset = word_at(bytes, 4, swap);
  if (offset == -1) return "is an MTZ file of a layout this reader does not take (64-bit header position)";
  const long long header = 4 * (offset - 1);
  if (offset < 1 || header < 80 || header + static_cast<long long>(RECORD) > static_cast<long long>(bytes.size())) {
    return "is not a readable MTZ file (header position outside the file)";
  }
  // gemmi matches record keys without regard to case.
  const auto key_is = [&](std::size_t pos, const char* key) {
    for (std::size_t i = 0; key[i] != '\0'; ++i) {
      if (std::toupper(static_cast<unsigned char>(bytes[pos + i])) != key[i]) return false;
    }
    return true;
  };
  bool ncol_found = false;
  for (std::size_t pos = static_cast<std::size_t>(header); pos + RECORD <= bytes.size(); pos += RECORD) {
    if (key_is(pos, "END")) break;
    if ((key_is(pos, "SYMI") || key_is(pos, "NDIF")) && std::fabs(first_number(bytes.substr(pos, RECORD))) > MAX_HEADER_COUNT) {
      return "is not a readable MTZ file (a count in its " + bytes.substr(pos, 4) + " record is out of range)";
    }
    if (!key_is(pos, "NCOL")) continue;
    std::istringstream in(bytes.substr(pos + 4, RECORD - 4));
    long long ncol = 0, nrows = 0, nbatches = 0;
    in >> ncol >> nrows >> nbatches;
    if (!in || ncol < 0 || nrows < 0 || nbatches < 0) return "is not a readable MTZ file (bad NCOL record)";
    if (4.0 * static_cast<double>(ncol) * static_cast<double>(nrows) > static_cast<double>(header - 80)) {
      return "is not a readable MTZ file (its rows do not fit in the file)";
    }
    if (BATCH_BYTES * static_cast<double>(nbatches) > max_bytes) {
      return "declares " + std::to_string(nbatches) + " images, more than the memory available allows";
    }
    ncol_found = true;
  }
  return ncol_found ? "" : "is not a readable MTZ file (no NCOL record)";
}

// The proper rotation part of an operation (the operation times -1 when it is improper).
gemmi::Op::Rot proper_rotation(const gemmi::Op& op) {
  gemmi::Op::Rot r = op.rot;
  if (op.det_rot() < 0) {
    for (auto& row : r)
      for (int& v : row) v = -v;
  }
  return r;
}

// The axis (0 = a, 1 = b, 2 = c) of the first proper rotation of the given order, -1 for none.
// The axis is the one direction the rotation keeps: the diagonal element equal to 1 in a
// standard setting.
int rotation_axis(const gemmi::GroupOps& ops, int order) {
  for (const gemmi::Op& op : ops.sym_ops) {
    const gemmi::Op::Rot r = proper_rotation(op);
    const int trace = r[0][0] + r[1][1] + r[2][2];
    const int wanted_trace = order == 2 ? -gemmi::Op::DEN : (order == 4 ? gemmi::Op::DEN : 99);
    if (trace != wanted_trace) continue;
    for (int axis = 0; axis < 3; ++axis) {
      if (r[axis][axis] == gemmi::Op::DEN) return axis;
    }
  }
  return -1;
}

int centring_code(char type) {
  const char* codes = "PABCIFR";
  const char* at = std::strchr(codes, type);
  return at == nullptr || type == '\0' ? 0 : static_cast<int>(at - codes) + 1;
}

int itype_of(const gemmi::SpaceGroup& sg) {
  const gemmi::GroupOps ops = sg.operations();
  switch (sg.crystal_system()) {
    case gemmi::CrystalSystem::Cubic: return 1;
    case gemmi::CrystalSystem::Tetragonal: {
      const int axis = rotation_axis(ops, 4);
      return axis < 0 ? 0 : 2 + axis;
    }
    case gemmi::CrystalSystem::Orthorhombic: return 5;
    case gemmi::CrystalSystem::Hexagonal: return 6;
    case gemmi::CrystalSystem::Trigonal: return sg.ext == 'R' ? 8 : 7;
    case gemmi::CrystalSystem::Monoclinic: {
      const int axis = rotation_axis(ops, 2);
      return axis < 0 ? 0 : 9 + axis;
    }
    case gemmi::CrystalSystem::Triclinic: return 12;
  }
  return 0;
}

// Two-theta in degrees of a row from the cell: sin(theta) = wav / (2 d).
bool two_theta_from_cell(const gemmi::UnitCell& cell, MtzRow& row) {
  const double s = 0.5 * row.wav * std::sqrt(cell.calculate_1_d2(gemmi::Miller{{row.hkl[0], row.hkl[1], row.hkl[2]}}));
  if (!(s > 0.0 && s <= 1.0)) return false;
  row.tth = 2.0 * std::asin(s) * 180.0 / M_PI;
  return true;
}

// The cell of the intensity column's dataset, or the mean of the batch headers' cells where
// every header has one.
void take_cell(const gemmi::Mtz& mtz, int intensity_column, MtzContents& out) {
  const gemmi::UnitCell& ds_cell = mtz.get_cell(mtz.columns[static_cast<std::size_t>(intensity_column)].dataset_id);
  out.cell = {ds_cell.a, ds_cell.b, ds_cell.c, ds_cell.alpha, ds_cell.beta, ds_cell.gamma};
  const bool every_batch_has_cell =
      !mtz.batches.empty() && std::all_of(mtz.batches.begin(), mtz.batches.end(), [](const gemmi::Mtz::Batch& b) {
        return b.floats.size() > 5 && std::all_of(b.floats.begin(), b.floats.begin() + 6, [](float v) { return v > 0; });
      });
  if (!every_batch_has_cell) return;
  double rmsd[6];
  const gemmi::UnitCell mean = mtz.get_average_cell_from_batch_headers(rmsd);
  out.cell = {mean.a, mean.b, mean.c, mean.alpha, mean.beta, mean.gamma};
  out.cell_from_batches = true;
  for (std::size_t i = 0; i < 6; ++i) out.cell_spread = std::max(out.cell_spread, rmsd[i] / out.cell[i]);
}

// The image size from the first batch header's detector limits (pixels), where they are given.
void take_image_size(const gemmi::Mtz& mtz, MtzContents& out) {
  if (mtz.batches.empty() || mtz.batches.front().floats.size() <= BATCH_YMAX) return;
  const std::vector<float>& f = mtz.batches.front().floats;
  const auto side = [](float v) { return v >= 1.0f && v <= MAX_IMAGE_SIDE ? int_value(v) : 0; };
  out.numx = side(f[BATCH_XMAX]);
  out.numy = side(f[BATCH_YMAX]);
}

struct Columns {
  int intensity = -1, sigma = -1, wav = -1, batch = -1, isym = -1, x = -1, y = -1;
  int mult = -1, minharm = -1, maxharm = -1, tth = -1, twin = -1;
};

std::string find_columns(const gemmi::Mtz& mtz, const MtzReadSettings& s, Columns& c, MtzContents& out) {
  std::string error;
  std::vector<std::string>& used = out.columns_used;
  c.intensity = column_of(mtz, s, MTZ_ROLE_INTENSITY, 'J', used, error);
  c.sigma = column_of(mtz, s, MTZ_ROLE_SIGMA, 'Q', used, error);
  c.wav = column_of(mtz, s, MTZ_ROLE_WAVELENGTH, 0, used, error);
  c.batch = column_of(mtz, s, MTZ_ROLE_BATCH, 0, used, error);
  c.isym = column_of(mtz, s, MTZ_ROLE_ISYM, 0, used, error);
  c.x = column_of(mtz, s, MTZ_ROLE_X, 0, used, error);
  c.y = column_of(mtz, s, MTZ_ROLE_Y, 0, used, error);
  c.mult = column_of(mtz, s, MTZ_ROLE_MULT, 0, used, error);
  c.minharm = column_of(mtz, s, MTZ_ROLE_MINHARM, 0, used, error);
  c.maxharm = column_of(mtz, s, MTZ_ROLE_MAXHARM, 0, used, error);
  c.tth = column_of(mtz, s, MTZ_ROLE_TTH, 0, used, error);
  if (s.columns.count(MTZ_ROLE_TWIN) > 0) c.twin = column_of(mtz, s, MTZ_ROLE_TWIN, 0, used, error);
  if (!error.empty()) return error;
  if (mtz.columns.size() < 3 || mtz.columns[0].label != "H" || mtz.columns[1].label != "K" ||
      mtz.columns[2].label != "L") {
    return "has no H K L columns";
  }
  if (c.intensity < 0) return "has no intensity column (I, or a column of type J)";
  if (c.sigma < 0) return "has no esd column (SIGI, or a column of type Q)";
  if (c.wav < 0) return "has no wavelength column (LAMBDA, Wavelength, wavelength or WAVEL): it is not Laue data";
  out.has_positions = c.x >= 0 && c.y >= 0;
  out.has_orders = c.mult >= 0 || (c.minharm >= 0 && c.maxharm >= 0);
  out.has_tth = c.tth >= 0 && !s.two_theta_from_cell;
  out.has_twin_column = c.twin >= 0;
  return "";
}

// The row's own indices from the indices as stored and M/ISYM, with the file's own symmetry
// records (writers order them differently); false for a row the records cannot map.
bool own_indices(const std::vector<gemmi::Op>& inverse_ops, int misym, MtzRow& row, bool& partial) {
  partial = (misym >> 8) != 0;
  const int isym = misym & 0xFF;
  if (isym < 1 || static_cast<std::size_t>((isym - 1) / 2) >= inverse_ops.size()) return false;
  const gemmi::Op& op = inverse_ops[static_cast<std::size_t>((isym - 1) / 2)];
  const gemmi::Miller hkl = op.apply_to_hkl(gemmi::Miller{{row.hkl[0], row.hkl[1], row.hkl[2]}});
  const int sign = (isym & 1) ? 1 : -1;
  for (std::size_t i = 0; i < 3; ++i) row.hkl[i] = sign * hkl[i];
  return true;
}

int orders_of(const gemmi::Mtz& mtz, std::size_t n, const Columns& c) {
  if (c.mult >= 0) return int_value(mtz.data[n + static_cast<std::size_t>(c.mult)]);
  if (c.minharm >= 0 && c.maxharm >= 0) {
    return int_value(mtz.data[n + static_cast<std::size_t>(c.maxharm)]) -
           int_value(mtz.data[n + static_cast<std::size_t>(c.minharm)]) + 1;
  }
  return 1;
}

// Reads the rows; two-theta, where the file has none, from the cell the model will use.
std::string read_rows(const gemmi::Mtz& mtz, const Columns& c, MtzContents& out) {
  const std::array<double, 6>& p = out.cell;
  const gemmi::UnitCell cell(p[0], p[1], p[2], p[3], p[4], p[5]);
  std::vector<gemmi::Op> inverse_ops;
  for (const gemmi::Op& op : mtz.symops) inverse_ops.push_back(op.inverse());
  if (c.isym >= 0 && inverse_ops.empty()) return "has an M/ISYM column but no symmetry records";
  const std::size_t width = mtz.columns.size();
  auto value = [&](std::size_t n, int column) { return decimal_value(mtz.data[n + static_cast<std::size_t>(column)]); };
  std::set<int> batches;
  out.rows.reserve(static_cast<std::size_t>(mtz.nreflections));
  for (std::size_t n = 0; n + width <= mtz.data.size(); n += width) {
    MtzRow row;
    for (std::size_t i = 0; i < 3; ++i) {
      const float index = mtz.data[n + i];
      if (!std::isfinite(index) || std::fabs(index) > MAX_INDEX) return "has Miller indices outside -999 to 999";
      row.hkl[i] = int_value(index);
    }
    if (c.isym >= 0) {
      bool partial = false;
      if (!own_indices(inverse_ops, int_value(mtz.data[n + static_cast<std::size_t>(c.isym)]), row, partial)) {
        return "has M/ISYM values that its symmetry records do not cover";
      }
      if (partial) {
        ++out.partial_rows;
        continue;
      }
    }
    row.batch = c.batch >= 0 ? int_value(mtz.data[n + static_cast<std::size_t>(c.batch)]) : 0;
    row.wav = value(n, c.wav);
    row.intensity = value(n, c.intensity);
    row.sigma = value(n, c.sigma);
    row.imult = orders_of(mtz, n, c);
    if (c.twin >= 0) row.itwin = int_value(mtz.data[n + static_cast<std::size_t>(c.twin)]);
    if (out.has_positions) {
      row.x = value(n, c.x);
      row.y = value(n, c.y);
    }
    if (out.has_tth) {
      row.tth = value(n, c.tth);
    } else if (!two_theta_from_cell(cell, row)) {
      row.valid_two_theta = false;
      ++out.beyond_limit_rows;
    }
    batches.insert(row.batch);
    out.rows.push_back(row);
  }
  out.batches.assign(batches.begin(), batches.end());
  return "";
}

void read_contents(gemmi::Mtz& mtz, const MtzReadSettings& s, MtzContents& out) {
  if (is_scaled(mtz)) {
    out.error = "is a scaled file (its intensities are already on one scale): give the unscaled, unmerged file";
    return;
  }
  Columns c;
  out.error = find_columns(mtz, s, c, out);
  if (!out.error.empty()) return;
  take_cell(mtz, c.intensity, out);
  out.has_batch_headers = !mtz.batches.empty();
  take_image_size(mtz, out);
  if (mtz.spacegroup != nullptr) {
    out.space_group = mtz.spacegroup->xhm();
    out.itype = itype_of(*mtz.spacegroup);
    out.icentre = centring_code(mtz.spacegroup->centring_type());
  }
  out.error = read_rows(mtz, c, out);
}

}  // namespace

const std::vector<std::string>& mtz_column_names(const std::string& role) {
  static const std::vector<std::string> none;
  const auto it = name_table().find(role);
  return it == name_table().end() ? none : it->second;
}

const std::vector<std::string>& mtz_column_roles() {
  static const std::vector<std::string> roles = [] {
    std::vector<std::string> r;
    for (const auto& entry : name_table()) r.push_back(entry.first);
    return r;
  }();
  return roles;
}

MtzContents read_mtz_bytes(const std::string& bytes, const MtzReadSettings& settings) {
  MtzContents out;
  out.error = header_problem(bytes, settings.max_bytes);
  if (!out.error.empty()) return out;
  try {
    gemmi::Mtz mtz;
    gemmi::MemoryStream stream(bytes.data(), bytes.size());
    mtz.read_stream(stream, true);
    read_contents(mtz, settings, out);
  } catch (const std::exception& e) {
    out = MtzContents{};
    out.error = std::string("is not a readable MTZ file (") + e.what() + ")";
  }
  if (!out.error.empty()) out.rows.clear();
  return out;
}

MtzContents read_mtz_file(const std::string& path, const MtzReadSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    MtzContents out;
    out.error = "cannot be opened";
    return out;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_mtz_bytes(bytes, settings);
}

bool merging_rule_of_space_group(const std::string& name, int& itype, int& icentre) {
  const gemmi::SpaceGroup* sg = gemmi::find_spacegroup_by_name(name);
  if (sg == nullptr) return false;
  itype = itype_of(*sg);
  icentre = centring_code(sg->centring_type());
  return itype > 0 && icentre > 0;
}

}  // namespace velno
