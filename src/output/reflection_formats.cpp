// MTZ and mmCIF texts through gemmi.
#include "src/output/reflection_formats.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

// This unit carries the implementation of gemmi's MTZ writer.  gemmi formats numbers through
// the C library's snprintf (Debian's gemmi-dev ships without its bundled formatter; the program
// never changes the C locale); its formatting macro is pointed at format_for_gemmi below.
#define GEMMI_WRITE_IMPLEMENTATION
#define USE_STD_SNPRINTF
#include <gemmi/sprintf.hpp>
#undef gf_snprintf
#define gf_snprintf ::velno::format_for_gemmi
#include <gemmi/mtz.hpp>
#include <gemmi/mtz2cif.hpp>
#include <gemmi/symmetry.hpp>

namespace velno {

namespace {

// The precision of a "%g" or "%.Ng" format (N from 1 to 99), or 0 for any other format.
int general_precision(const char* format) {
  if (std::strcmp(format, "%g") == 0) return 6;
  if (format[0] != '%' || format[1] != '.') return 0;
  int precision = 0;
  const char* p = format + 2;
  for (int digits = 0; digits < 2 && *p >= '0' && *p <= '9'; ++digits) precision = 10 * precision + (*p++ - '0');
  return p[0] == 'g' && p[1] == '\0' ? precision : 0;
}

}  // namespace

int format_for_gemmi(char* buffer, std::size_t size, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  int length = -1;
  const int precision = general_precision(format);
  if (precision > 0) {
    const double v = va_arg(args, double);
    const auto [end, error] =
        size > 0 && std::isfinite(v) ? std::to_chars(buffer, buffer + size - 1, v, std::chars_format::general, precision)
                                     : std::to_chars_result{buffer, std::errc::value_too_large};
    if (error == std::errc{}) {
      *end = '\0';
      length = static_cast<int>(end - buffer);
    } else {
      length = std::snprintf(buffer, size, format, v);
    }
  } else {
    length = std::vsnprintf(buffer, size, format, args);
  }
  va_end(args);
  return length;
}

namespace {

const gemmi::SpaceGroup* space_group_of(const std::string& hall_symbol) {
  try {
    return gemmi::find_spacegroup_by_ops(gemmi::symops_from_hall(hall_symbol.c_str()));
  } catch (const std::runtime_error&) {
    return nullptr;  // a lattice symbol the Hall notation does not combine with these rotations
  }
}

// An MTZ with the base dataset, the cell, the space group and the one dataset "laue".
gemmi::Mtz laue_mtz(const ReflectionSetInfo& info, const gemmi::SpaceGroup* sg, const std::string& title) {
  gemmi::Mtz mtz(true);
  mtz.title = title + " of data set " + info.name;
  mtz.spacegroup = sg;
  const auto& c = info.cell;
  mtz.set_cell_for_all(gemmi::UnitCell(c[0], c[1], c[2], c[3], c[4], c[5]));
  gemmi::Mtz::Dataset& ds = mtz.add_dataset("laue");
  ds.project_name = "velno";
  ds.crystal_name = info.name;
  ds.wavelength = info.wavelength;
  mtz.history = info.history;
  return mtz;
}

void add_columns(gemmi::Mtz& mtz, const std::vector<std::pair<const char*, char>>& columns) {
  for (const auto& [label, type] : columns) mtz.add_column(label, type, -1, -1, false);
}

float f(double v) { return static_cast<float>(v); }

// Gives the MTZ its rows of column values without a second copy of them.
void take_data(gemmi::Mtz& mtz, std::vector<float>&& data) {
  mtz.nreflections = static_cast<int>(data.size() / mtz.columns.size());
  mtz.data = std::move(data);
}

// A merged intensity and its esd; NaN (missing in MTZ) where there is none.
struct Measurement {
  double intensity = NAN, esd = NAN;
};

// The inverse-variance mean of two measurements of one reflection, either of them possibly missing.
Measurement weighted_mean(const Measurement& a, const Measurement& b) {
  if (std::isnan(a.intensity)) return b;
  if (std::isnan(b.intensity)) return a;
  const double wa = 1.0 / (a.esd * a.esd), wb = 1.0 / (b.esd * b.esd);
  return {(wa * a.intensity + wb * b.intensity) / (wa + wb), 1.0 / std::sqrt(wa + wb)};
}

// A reflection of the asymmetric unit with its Friedel mates: I(+) the one in the asymmetric unit
// or related to it by a rotation, I(-) the other; a centric reflection has only I(+).
struct FriedelPair {
  Measurement plus, minus;
};

// The merged rows gathered in the space group's reciprocal asymmetric unit, in H, K, L order.
std::map<gemmi::Miller, FriedelPair> rows_in_asu(const gemmi::SpaceGroup* sg, const std::vector<MergedReflection>& rows) {
  const gemmi::GroupOps ops = sg->operations();
  const gemmi::ReciprocalAsu asu(sg);
  std::map<gemmi::Miller, FriedelPair> pairs;
  for (const MergedReflection& r : rows) {
    const auto [hkl, isym] = asu.to_asu(gemmi::Miller{r.hkl[0], r.hkl[1], r.hkl[2]}, ops);
    FriedelPair& pair = pairs[hkl];
    const bool plus = isym % 2 == 1 || ops.is_reflection_centric(hkl);
    (plus ? pair.plus : pair.minus) = {r.intensity, r.esd};
  }
  return pairs;
}

gemmi::Mtz merged_mtz(const ReflectionSetInfo& info, const gemmi::SpaceGroup* sg,
                      const std::vector<MergedReflection>& rows) {
  gemmi::Mtz mtz = laue_mtz(info, sg, "Velno merged intensities");
  const bool apart = !info.friedel_pairs_merged;
  if (apart) {
    mtz.history.push_back("Friedel pairs not merged: a row per reflection of the asymmetric unit,");
    mtz.history.push_back("I(+), I(-) its Friedel mates, IMEAN their weighted mean; centric: I(+) only");
    add_columns(mtz, {{"IMEAN", 'J'}, {"SIGIMEAN", 'Q'}, {"I(+)", 'K'}, {"SIGI(+)", 'M'}, {"I(-)", 'K'}, {"SIGI(-)", 'M'}});
  } else {
    add_columns(mtz, {{"IMEAN", 'J'}, {"SIGIMEAN", 'Q'}});
  }
  std::vector<float> data;
  data.reserve(rows.size() * (apart ? 9 : 5));
  for (const auto& [hkl, pair] : rows_in_asu(sg, rows)) {
    const Measurement mean = weighted_mean(pair.plus, pair.minus);
    data.insert(data.end(), {f(hkl[0]), f(hkl[1]), f(hkl[2]), f(mean.intensity), f(mean.esd)});
    if (apart) data.insert(data.end(), {f(pair.plus.intensity), f(pair.plus.esd), f(pair.minus.intensity), f(pair.minus.esd)});
  }
  take_data(mtz, std::move(data));
  mtz.sort_order = {{1, 2, 3, 0, 0}};
  return mtz;
}

// One batch header per image file, numbered by its file number.
void add_batches(gemmi::Mtz& mtz, const ReflectionSetInfo& info) {
  for (const int number : info.batch_numbers) {
    gemmi::Mtz::Batch batch;
    batch.number = number;
    batch.title = "Laue image " + std::to_string(number);
    batch.set_cell(mtz.cell);
    batch.set_dataset_id(mtz.datasets.back().id);
    batch.set_wavelength(f(info.wavelength));
    mtz.batches.push_back(batch);
  }
}

// The unmerged MTZ with the spots' own hkl (M/ISYM 0); switch_to_asu_hkl then moves them to the
// asymmetric unit and sets ISYM, as the MTZ conventions for unmerged data require.
gemmi::Mtz unmerged_mtz(const ReflectionSetInfo& info, const gemmi::SpaceGroup* sg,
                        std::size_t count, const UnmergedRowSource& rows) {
  gemmi::Mtz mtz = laue_mtz(info, sg, "Velno unmerged intensities");
  mtz.history.push_back("I, SIGI corrected as the unmerged HKL file, not extinction-corrected");
  add_columns(mtz, {{"M/ISYM", 'Y'}, {"BATCH", 'B'}, {"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"MULT", 'I'},
                    {"XDET", 'R'}, {"YDET", 'R'}});
  add_batches(mtz, info);
  std::vector<float> data;
  data.reserve(count * 11);
  rows([&](const UnmergedReflection& r) {
    data.insert(data.end(), {f(r.hkl[0]), f(r.hkl[1]), f(r.hkl[2]), 0.0f, f(r.file_number), f(r.intensity), f(r.esd),
                             f(r.wav), f(r.orders), f(r.xy[0]), f(r.xy[1])});
  });
  take_data(mtz, std::move(data));
  mtz.symops = sg->operations().sym_ops;
  mtz.indices_switched_to_original = true;
  return mtz;
}

// Sorts the unmerged rows by H, K, L and M/ISYM, as the header then says; the spots of one
// operator stay in the order of the unmerged HKL file.
void sort_by_hkl_and_isym(gemmi::Mtz& mtz) {
  const std::size_t width = mtz.columns.size();
  std::vector<std::size_t> order(static_cast<std::size_t>(mtz.nreflections));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto key = [&](std::size_t row) {
    const float* v = &mtz.data[row * width];
    return std::array<float, 4>{v[0], v[1], v[2], v[3]};
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<float> sorted;
  sorted.reserve(mtz.data.size());
  for (const std::size_t row : order) {
    sorted.insert(sorted.end(), mtz.data.begin() + static_cast<std::ptrdiff_t>(row * width),
                  mtz.data.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
  }
  mtz.data = std::move(sorted);
  mtz.sort_order = {{1, 2, 3, 4, 0}};
}

// A failed stream is left for its file's owner to find when it closes the file.
void write_mtz(const gemmi::Mtz& mtz, std::ostream& out) {
  mtz.write_to_stream([&](const void* bytes, std::size_t size, std::size_t count) {
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size * count));
    return count;
  });
}

// The PDBx reflection file of both MTZ files as gemmi's conversion writes it.
void write_mmcif(const ReflectionSetInfo& info, const gemmi::Mtz& merged, const gemmi::Mtz& unmerged,
                 std::ostream& out) {
  gemmi::MtzToCif to_cif;
  to_cif.entry_id = info.name;
  const std::string block = info.name + "_sf";
  to_cif.block_name = block.c_str();
  to_cif.write_cif(merged, &unmerged, nullptr, out);
}

// The rotation parts of the operations; with of_laue_class each improper one times -1, which
// leaves the proper rotations of the group's Laue class.
std::set<gemmi::Op::Rot> rotation_parts(const gemmi::GroupOps& ops, bool of_laue_class) {
  std::set<gemmi::Op::Rot> rotations;
  for (const gemmi::Op& op : ops.sym_ops) {
    rotations.insert(of_laue_class && op.det_rot() < 0 ? op.negated_rot() : op.rot);
  }
  return rotations;
}

// The space group with the number written in the MTZ header: the CCP4 number, or the
// International Tables number where CCP4 numbers no such setting (P 2 1 1, A 2 2 2), which
// readers that go by the name or the operations read as the same group.
gemmi::SpaceGroup with_a_number(const gemmi::SpaceGroup& sg) {
  gemmi::SpaceGroup numbered = sg;
  if (numbered.ccp4 == 0) numbered.ccp4 = numbered.number;
  return numbered;
}

}  // namespace

std::string tabulated_space_group(const std::string& hall_symbol) {
  const gemmi::SpaceGroup* sg = space_group_of(hall_symbol);
  return sg != nullptr ? sg->xhm() : "";
}

std::string tabulated_space_group_named(const std::string& name) {
  const gemmi::SpaceGroup* sg = gemmi::find_spacegroup_by_name(name);
  return sg != nullptr ? sg->xhm() : "";
}

std::string space_group_misfit(const std::string& name, const std::string& hall_symbol, bool friedel_pairs_merged) {
  const gemmi::SpaceGroup* sg = gemmi::find_spacegroup_by_name(name);
  if (sg == nullptr) return "no tabulated space group is named \"" + name + "\"";
  const gemmi::GroupOps named = sg->operations();
  gemmi::GroupOps rule;
  try {
    rule = gemmi::symops_from_hall(hall_symbol.c_str());
  } catch (const std::runtime_error&) {
    return "the merging rule's operations " + hall_symbol + " form no space group";
  }
  const std::string which = std::string(sg->xhm()) + " (" + std::to_string(sg->number) + ")";
  if (!named.has_same_centring(rule)) return which + " has another lattice centring";
  if (!friedel_pairs_merged && named.is_centrosymmetric()) {
    return which + " is centrosymmetric, and Friedel pairs are not merged";
  }
  if (rotation_parts(named, friedel_pairs_merged) != rotation_parts(rule, friedel_pairs_merged)) {
    return which + " has another point group";
  }
  return "";
}

void write_reflection_files(const ReflectionSetInfo& info, const std::vector<MergedReflection>& merged_rows,
                            std::size_t unmerged_count, const UnmergedRowSource& unmerged_rows,
                            const ReflectionFileStreams& out) {
  const gemmi::SpaceGroup* tabulated = info.space_group.empty() ? space_group_of(info.hall_symbol)
                                                                : gemmi::find_spacegroup_by_name(info.space_group);
  if (tabulated == nullptr) throw std::runtime_error("no tabulated space group has the operations of " + info.hall_symbol);
  const gemmi::SpaceGroup numbered = with_a_number(*tabulated);
  const gemmi::SpaceGroup* sg = &numbered;
  gemmi::Mtz merged = merged_mtz(info, sg, merged_rows);
  gemmi::Mtz unmerged = unmerged_mtz(info, sg, unmerged_count, unmerged_rows);
  merged.source_path = info.base_name + "mrg.mtz";
  unmerged.source_path = info.base_name + "wav.mtz";
  write_mmcif(info, merged, unmerged, *out.mmcif);
  unmerged.switch_to_asu_hkl();
  sort_by_hkl_and_isym(unmerged);
  write_mtz(merged, *out.merged_mtz);
  write_mtz(unmerged, *out.unmerged_mtz);
}

}  // namespace velno
