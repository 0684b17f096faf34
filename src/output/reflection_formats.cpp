// MTZ and mmCIF texts through gemmi.
#include "src/output/reflection_formats.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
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
#include <gemmi/version.hpp>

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

// Index of the dispersion (delta lambda / lambda) among a batch header's reals.
constexpr std::size_t kBatchDispersion = 87;

// A wavelength with three decimals at any width.
std::string wavelength_text(double wav) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", wav);
  return text;
}

// Gives the MTZ its rows of column values without a second copy of them.
void take_data(gemmi::Mtz& mtz, std::vector<float>&& data) {
  mtz.nreflections = static_cast<int>(data.size() / mtz.columns.size());
  mtz.data = std::move(data);
}

// ---- Free set.

// The key shared by a reflection, its symmetry equivalents and its Friedel mate: the smaller of
// the asymmetric-unit indices of hkl and -hkl, so that all of them get one flag.
using FreeSetKey = std::array<int, 3>;

class FreeSetKeys {
 public:
  explicit FreeSetKeys(const gemmi::SpaceGroup* sg) : asu_(sg), ops_(sg->operations()) {}
  FreeSetKey operator()(const std::array<int, 3>& hkl) const {
    const FreeSetKey plus = asu_.to_asu(hkl, ops_).first;
    const FreeSetKey minus = asu_.to_asu({-hkl[0], -hkl[1], -hkl[2]}, ops_).first;
    return std::min(plus, minus);
  }

 private:
  gemmi::ReciprocalAsu asu_;
  gemmi::GroupOps ops_;
};

// A fixed pseudo-random number of the key (SplitMix64's finaliser), so that a rerun, and any data
// set of the same crystal form, gives each reflection the same flag.
std::uint64_t free_set_hash(const FreeSetKey& key, std::uint64_t salt) {
  std::uint64_t x = salt;
  for (const int index : key) x = (x ^ static_cast<std::uint32_t>(index + 4096)) * 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

double unit_interval(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

// The flag convention of the CCP4 tools: 0 marks the free set, 1..N-1 (N about 1/fraction) the
// working set, so that further test sets can be taken from it.
int seeded_free_flag(const FreeSetKey& key, double fraction) {
  if (unit_interval(free_set_hash(key, 1)) < fraction) return 0;
  const int work_flags = std::max(1, static_cast<int>(std::lround(1.0 / fraction)) - 1);
  return 1 + static_cast<int>(free_set_hash(key, 2) % static_cast<std::uint64_t>(work_flags));
}

gemmi::Mtz read_mtz(const std::string& path) {
  gemmi::Mtz mtz;
  mtz.read_file(path);
  return mtz;
}

// The flags of a reference MTZ by key, and which value marks its free set (gemmi's rule: 0
// unless more than half the reflections have it, then 1).
struct ReferenceFlags {
  std::map<FreeSetKey, int> flag_of;
  int free_value = 0, work_value = 1;
  double free_fraction = 0.0;
};

ReferenceFlags reference_flags(const std::string& path, const FreeSetKeys& key_of) {
  const gemmi::Mtz mtz = read_mtz(path);
  const gemmi::Mtz::Column* column = mtz.rfree_column();
  if (column == nullptr) throw std::runtime_error("free-set reference " + path + " has no FreeR_flag column");
  ReferenceFlags ref;
  std::map<int, int> count_of_value;
  for (int row = 0; row < mtz.nreflections; ++row) {
    const float flag = (*column)[row];
    if (std::isnan(flag)) continue;
    const float* hkl = &mtz.data[static_cast<std::size_t>(row) * mtz.columns.size()];
    const int value = static_cast<int>(flag);
    ref.flag_of[key_of({static_cast<int>(hkl[0]), static_cast<int>(hkl[1]), static_cast<int>(hkl[2])})] = value;
    ++count_of_value[value];
  }
  if (ref.flag_of.empty()) throw std::runtime_error("free-set reference " + path + " has no flagged reflections");
  const int total = static_cast<int>(ref.flag_of.size());
  ref.free_value = count_of_value[0] < total / 2 ? 0 : 1;
  ref.work_value = ref.free_value == 0 ? 1 : 0;
  ref.free_fraction = static_cast<double>(count_of_value[ref.free_value]) / total;
  return ref;
}

// The FreeR_flag of every merged row and the log's account of them.
struct FreeFlags {
  std::vector<int> flags;
  std::string note;
};

std::string percent_text(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100.0 * fraction);
  return text;
}

FreeFlags seeded_free_flags(const std::vector<MergedReflection>& rows, const FreeSetKeys& key_of, double fraction) {
  FreeFlags out;
  int free_count = 0;
  for (const MergedReflection& r : rows) {
    out.flags.push_back(seeded_free_flag(key_of(r.hkl), fraction));
    free_count += out.flags.back() == 0 ? 1 : 0;
  }
  out.note = "FreeR_flag: free set (flag 0) of " + std::to_string(free_count) + " of " + std::to_string(rows.size()) +
             " reflections (" + percent_text(rows.empty() ? 0.0 : static_cast<double>(free_count) / rows.size()) +
             ", asked " + percent_text(fraction) + "), seeded by the indices";
  return out;
}

// Reflections the reference lacks get seeded flags at its free fraction in its convention.
FreeFlags copied_free_flags(const std::vector<MergedReflection>& rows, const FreeSetKeys& key_of,
                            const std::string& path) {
  const ReferenceFlags ref = reference_flags(path, key_of);
  FreeFlags out;
  int added = 0;
  for (const MergedReflection& r : rows) {
    const FreeSetKey key = key_of(r.hkl);
    const auto found = ref.flag_of.find(key);
    if (found != ref.flag_of.end()) {
      out.flags.push_back(found->second);
      continue;
    }
    ++added;
    out.flags.push_back(seeded_free_flag(key, ref.free_fraction) == 0 ? ref.free_value : ref.work_value);
  }
  out.note = "FreeR_flag copied from " + path + " (free set flag " + std::to_string(ref.free_value) + ") for " +
             std::to_string(rows.size() - static_cast<std::size_t>(added)) + " of " + std::to_string(rows.size()) +
             " reflections; " + std::to_string(added) + " new reflections flagged at its free fraction " +
             percent_text(ref.free_fraction);
  return out;
}

FreeFlags free_flags(const FreeSetChoice& choice, const gemmi::SpaceGroup* sg,
                     const std::vector<MergedReflection>& rows) {
  const FreeSetKeys key_of(sg);
  if (!choice.reference_mtz.empty()) return copied_free_flags(rows, key_of, choice.reference_mtz);
  if (choice.fraction > 0.0) return seeded_free_flags(rows, key_of, choice.fraction);
  return {};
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

// The reflections of the asymmetric unit, in order, with their mean intensities.
std::vector<MergedReflection> asu_reflections(const std::map<gemmi::Miller, FriedelPair>& pairs) {
  std::vector<MergedReflection> rows;
  rows.reserve(pairs.size());
  for (const auto& [hkl, pair] : pairs) {
    const Measurement mean = weighted_mean(pair.plus, pair.minus);
    rows.push_back({{hkl[0], hkl[1], hkl[2]}, mean.intensity, mean.esd, 0});
  }
  return rows;
}

// The merged MTZ of the reflections of the asymmetric unit, with the free set's flags in their order.
gemmi::Mtz merged_mtz(const ReflectionSetInfo& info, const gemmi::SpaceGroup* sg,
                      const std::map<gemmi::Miller, FriedelPair>& pairs, const FreeFlags& free) {
  gemmi::Mtz mtz = laue_mtz(info, sg, "Velno merged intensities");
  const bool apart = !info.friedel_pairs_merged;
  if (apart) {
    mtz.history.push_back("Friedel pairs not merged: a row per reflection of the asymmetric unit,");
    mtz.history.push_back("I(+), I(-) its Friedel mates, IMEAN their weighted mean; centric: I(+) only");
    add_columns(mtz, {{"IMEAN", 'J'}, {"SIGIMEAN", 'Q'}, {"I(+)", 'K'}, {"SIGI(+)", 'M'}, {"I(-)", 'K'}, {"SIGI(-)", 'M'}});
  } else {
    add_columns(mtz, {{"IMEAN", 'J'}, {"SIGIMEAN", 'Q'}});
  }
  const bool with_free_set = !free.flags.empty();
  if (with_free_set) {
    add_columns(mtz, {{"FreeR_flag", 'I'}});
    mtz.history.push_back(free.note);
  }
  std::vector<float> data;
  data.reserve(pairs.size() * mtz.columns.size());
  std::size_t row = 0;
  for (const auto& [hkl, pair] : pairs) {
    const Measurement mean = weighted_mean(pair.plus, pair.minus);
    data.insert(data.end(), {f(hkl[0]), f(hkl[1]), f(hkl[2]), f(mean.intensity), f(mean.esd)});
    if (apart) data.insert(data.end(), {f(pair.plus.intensity), f(pair.plus.esd), f(pair.minus.intensity), f(pair.minus.esd)});
    if (with_free_set) data.push_back(f(free.flags[row]));
    ++row;
  }
  take_data(mtz, std::move(data));
  mtz.sort_order = {{1, 2, 3, 0, 0}};
  return mtz;
}

// The shortest and the longest wavelength of the unmerged rows of each image, by file number.
using WavelengthRanges = std::unordered_map<int, std::pair<double, double>>;

void widen_range(WavelengthRanges& ranges, int file_number, double wav) {
  const auto [it, inserted] = ranges.try_emplace(file_number, wav, wav);
  if (!inserted) it->second = {std::min(it->second.first, wav), std::max(it->second.second, wav)};
}

// One batch header per image file, numbered by its file number, with the wavelength range of its
// rows: the shortest as the batch wavelength, the dispersion (longest - shortest) / shortest beside
// it and both in the title.  An image without rows takes the dataset wavelength.
void add_batches(gemmi::Mtz& mtz, const ReflectionSetInfo& info, const WavelengthRanges& ranges) {
  for (const int number : info.batch_numbers) {
    const auto found = ranges.find(number);
    const auto [lo, hi] = found != ranges.end() ? found->second : std::make_pair(info.wavelength, info.wavelength);
    gemmi::Mtz::Batch batch;
    batch.number = number;
    batch.title = "Laue image " + std::to_string(number) + ", wavelengths " + wavelength_text(lo) + " to " +
                  wavelength_text(hi) + " A";
    batch.set_cell(mtz.cell);
    batch.set_dataset_id(mtz.datasets.back().id);
    batch.set_wavelength(f(lo));
    batch.floats[kBatchDispersion] = f(lo > 0.0 ? (hi - lo) / lo : 0.0);
    mtz.batches.push_back(batch);
  }
}

// The unmerged MTZ with the spots' own hkl (M/ISYM 0); switch_to_asu_hkl then moves them to the
// asymmetric unit and sets ISYM, as the MTZ conventions for unmerged data require.
gemmi::Mtz unmerged_mtz(const ReflectionSetInfo& info, const gemmi::SpaceGroup* sg,
                        std::size_t count, const UnmergedRowSource& rows) {
  gemmi::Mtz mtz = laue_mtz(info, sg, "Velno unmerged intensities");
  mtz.history.push_back("I, SIGI with every correction of IMEAN, extinction included (EXTINCTION the");
  mtz.history.push_back("factor at IMEAN; the unmerged HKL file is not extinction-corrected)");
  add_columns(mtz, {{"M/ISYM", 'Y'}, {"BATCH", 'B'}, {"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"MULT", 'I'},
                    {"XDET", 'R'}, {"YDET", 'R'}, {"EXTINCTION", 'R'}, {"MINHARM", 'I'}, {"MAXHARM", 'I'},
                    {"OVERLAP", 'I'}});
  WavelengthRanges ranges;
  std::vector<float> data;
  data.reserve(count * 15);
  rows([&](const UnmergedReflection& r) {
    data.insert(data.end(), {f(r.hkl[0]), f(r.hkl[1]), f(r.hkl[2]), 0.0f, f(r.file_number), f(r.corrected_intensity),
                             f(r.corrected_esd), f(r.wav), f(r.orders), f(r.xy[0]), f(r.xy[1]), f(r.extinction),
                             f(r.lowest_harmonic), f(r.highest_harmonic), r.twin_overlap ? 1.0f : 0.0f});
    widen_range(ranges, r.file_number, r.wav);
  });
  add_batches(mtz, info, ranges);
  take_data(mtz, std::move(data));
  mtz.symops = sg->operations().sym_ops;
  mtz.indices_switched_to_original = true;
  return mtz;
}

// Puts row order[k] of the rows of `width` values in place k, for every k, one cycle of the
// permutation at a time with one row held aside: no second copy of the data.  Leaves order as
// 0, 1, 2, ...
void move_rows_into_order(std::vector<float>& data, std::size_t width, std::vector<std::uint32_t>& order) {
  const auto row = [&](std::size_t r) { return data.begin() + static_cast<std::ptrdiff_t>(r * width); };
  std::vector<float> held(width);
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    std::copy(row(start), row(start + 1), held.begin());
    std::size_t k = start;
    while (order[k] != start) {
      const std::size_t from = order[k];
      std::copy(row(from), row(from + 1), row(k));
      order[k] = static_cast<std::uint32_t>(k);
      k = from;
    }
    std::copy(held.begin(), held.end(), row(k));
    order[k] = static_cast<std::uint32_t>(k);
  }
}

// H, K, L (within +-1023) and M/ISYM (0..255) of an unmerged row packed into one integer of the
// same order; false when a value is not an integer of that range.
constexpr int kPackedIndexBits = 11;
constexpr int kPackedIsymBits = 8;

bool pack_row_key(const float* v, std::uint64_t& key) {
  key = 0;
  for (int i = 0; i < 4; ++i) {
    const int bits = i < 3 ? kPackedIndexBits : kPackedIsymBits;
    const float offset = i < 3 ? static_cast<float>(1 << (bits - 1)) : 0.0f;
    const float shifted = v[i] + offset;
    if (!(shifted >= 0.0f && shifted < static_cast<float>(1 << bits)) || shifted != std::floor(shifted)) return false;
    key = (key << bits) | static_cast<std::uint64_t>(shifted);
  }
  return true;
}

// The rows in ascending order of their packed keys, equal keys in row order: a least-significant-
// digit radix sort, which gives the order of a stable sort by the four values in time
// proportional to the rows.
std::vector<std::uint32_t> rows_by_packed_key(const std::vector<std::uint64_t>& keys) {
  constexpr int kDigitBits = 11;
  constexpr std::size_t kDigitValues = std::size_t{1} << kDigitBits;
  constexpr int kKeyBits = 3 * kPackedIndexBits + kPackedIsymBits;
  std::vector<std::uint32_t> order(keys.size()), next(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  for (int shift = 0; shift < kKeyBits; shift += kDigitBits) {
    std::vector<std::size_t> start(kDigitValues + 1, 0);
    for (const std::uint64_t key : keys) ++start[((key >> shift) & (kDigitValues - 1)) + 1];
    for (std::size_t d = 1; d <= kDigitValues; ++d) start[d] += start[d - 1];
    for (const std::uint32_t row : order) next[start[(keys[row] >> shift) & (kDigitValues - 1)]++] = row;
    order.swap(next);
  }
  return order;
}

// The rows in the order of a stable sort by H, K, L and M/ISYM (the store's indices are within
// +-999, so every row packs).
std::vector<std::uint32_t> rows_by_hkl_and_isym(const gemmi::Mtz& mtz) {
  const std::size_t width = mtz.columns.size();
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(mtz.nreflections));
  for (std::size_t row = 0; row < keys.size(); ++row) {
    if (!pack_row_key(&mtz.data[row * width], keys[row])) {
      throw std::runtime_error("an unmerged row has indices beyond +-1023 or M/ISYM beyond 255");
    }
  }
  return rows_by_packed_key(keys);
}

// Sorts the unmerged rows by H, K, L and M/ISYM, as the header then says; the spots of one
// operator stay in the order of the unmerged HKL file.
void sort_by_hkl_and_isym(gemmi::Mtz& mtz) {
  const std::size_t width = mtz.columns.size();
  std::vector<std::uint32_t> order = rows_by_hkl_and_isym(mtz);
  move_rows_into_order(mtz.data, width, order);
  mtz.sort_order = {{1, 2, 3, 4, 0}};
}

// A failed stream is left for its file's owner to find when it closes the file.  The rows, which
// gemmi hands over at once, go to the file a megabyte at a time: one write of a hundred megabytes
// to a new file takes the system several times longer than the same bytes in pieces.
void write_mtz(const gemmi::Mtz& mtz, std::ostream& out) {
  constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  mtz.write_to_stream([&](const void* bytes, std::size_t size, std::size_t count) {
    const char* text = static_cast<const char*>(bytes);
    for (std::size_t done = 0; done < size * count; done += kPieceBytes) {
      out.write(text + done, static_cast<std::streamsize>(std::min(kPieceBytes, size * count - done)));
    }
    return count;
  });
}

// ---- mmCIF.

// A CIF number of a statistic, "?" where it is unknown.
std::string cif_number(double v, int decimals) {
  if (!std::isfinite(v)) return "?";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The radiation of a Laue measurement, neutron or X-ray: the whole band of wavelengths at once.
void write_laue_radiation(const ReflectionSetInfo& info, std::ostream& out) {
  out << "\n_diffrn_radiation.diffrn_id 1\n"
         "_diffrn_radiation.wavelength_id 1\n"
         "_diffrn_radiation.pdbx_monochromatic_or_laue_m_l L\n"
         "_diffrn_radiation.pdbx_diffrn_protocol LAUE\n"
         "_diffrn_radiation.pdbx_scattering_type "
      << (info.xray ? "x-ray" : "neutron")
      << "\n_diffrn_radiation.pdbx_wavelength_list "
      << cif_number(info.laue_band[0], 3) << '-' << cif_number(info.laue_band[1], 3) << '\n';
}

void write_software(const ReflectionSetInfo& info, std::ostream& out) {
  out << "\nloop_\n_software.pdbx_ordinal\n_software.classification\n_software.name\n_software.version\n"
         "1 'data scaling' Velno "
      << info.software_version << "\n2 'data extraction' gemmi " GEMMI_VERSION "\n";
}

void write_overall_statistics(const ReflectionSetInfo& info, const MergingShell& s, std::ostream& out) {
  out << "\n_reflns.entry_id " << info.name << "\n_reflns.pdbx_ordinal 1\n_reflns.pdbx_diffrn_id 1\n"
      << "_reflns.d_resolution_low " << cif_number(s.d_low, 3) << "\n_reflns.d_resolution_high "
      << cif_number(s.d_high, 3) << "\n_reflns.number_obs " << s.unique << "\n_reflns.pdbx_redundancy "
      << cif_number(s.multiplicity, 2) << "\n_reflns.percent_possible_obs " << cif_number(100.0 * s.completeness, 1)
      << "\n_reflns.pdbx_netI_over_sigmaI " << cif_number(s.i_over_sigma, 2) << "\n_reflns.pdbx_Rmerge_I_obs "
      << cif_number(s.rmerge, 4) << "\n_reflns.pdbx_Rrim_I_all " << cif_number(s.rmeas, 4)
      << "\n_reflns.pdbx_Rpim_I_all " << cif_number(s.rpim, 4) << "\n_reflns.pdbx_CC_half "
      << cif_number(s.cc_half, 4) << '\n';
}

void write_shell_statistics(const MergingStatistics& m, std::ostream& out) {
  if (m.shells.empty()) return;
  out << "\nloop_\n_reflns_shell.pdbx_ordinal\n_reflns_shell.pdbx_diffrn_id\n_reflns_shell.d_res_low\n"
         "_reflns_shell.d_res_high\n_reflns_shell.number_measured_obs\n_reflns_shell.number_unique_obs\n"
         "_reflns_shell.pdbx_redundancy\n_reflns_shell.percent_possible_obs\n_reflns_shell.meanI_over_sigI_obs\n"
         "_reflns_shell.Rmerge_I_obs\n_reflns_shell.pdbx_Rrim_I_all\n_reflns_shell.pdbx_Rpim_I_all\n"
         "_reflns_shell.pdbx_CC_half\n";
  for (std::size_t i = 0; i < m.shells.size(); ++i) {
    const MergingShell& s = m.shells[i];
    out << i + 1 << " 1 " << cif_number(s.d_low, 3) << ' ' << cif_number(s.d_high, 3) << ' ' << s.observations << ' '
        << s.unique << ' ' << cif_number(s.multiplicity, 2) << ' ' << cif_number(100.0 * s.completeness, 1) << ' '
        << cif_number(s.i_over_sigma, 2) << ' ' << cif_number(s.rmerge, 4) << ' ' << cif_number(s.rmeas, 4) << ' '
        << cif_number(s.rpim, 4) << ' ' << cif_number(s.cc_half, 4) << '\n';
  }
}

// gemmi's columns of an unmerged block with each spot's wavelength before its image.
std::vector<std::string> unmerged_spec_with_wavelength() {
  std::vector<std::string> columns;
  for (const char** line = gemmi::MtzToCif::default_spec(false); *line != nullptr; ++line) {
    if (std::strncmp(*line, "$image", 6) == 0) columns.emplace_back("LAMBDA R wavelength");
    columns.emplace_back(*line);
  }
  return columns;
}

// ---- The unmerged block's rows in parallel chunks.

// A sweep of an unmerged MTZ as gemmi's conversion numbers them: a run of consecutive batch
// numbers of one dataset, its images counted from the hundred below its first batch number.
struct Sweep {
  int id = 0;
  int image_offset = 0;
};

std::unordered_map<int, Sweep> sweeps_by_batch(const gemmi::Mtz& mtz) {
  std::unordered_map<int, Sweep> sweeps;
  Sweep sweep;
  int previous_number = INT_MIN, previous_dataset = INT_MIN;
  for (const gemmi::Mtz::Batch& batch : mtz.batches) {
    const int dataset = batch.dataset_id();
    if (dataset != previous_dataset || batch.number != previous_number + 1) {
      previous_dataset = dataset;
      sweep = {sweep.id + 1, batch.number - batch.number % 100};
    }
    sweeps.emplace(batch.number, sweep);
    previous_number = batch.number;
  }
  return sweeps;
}

std::size_t column_index(const gemmi::Mtz& mtz, const char* label) {
  for (std::size_t i = 0; i < mtz.columns.size(); ++i) {
    if (mtz.columns[i].label == label) return i;
  }
  throw std::runtime_error(std::string("Column not found: ") + label);
}

// The columns of a row of the unmerged block (unmerged_spec_with_wavelength): the sweep, the row
// counter, H, K, L, I, SIGI, LAMBDA and the image.
struct UnmergedBlockColumns {
  std::size_t intensity, sigma, wavelength, batch;
};

char* put_integer(char* p, long long v) { return std::to_chars(p, p + 24, v).ptr; }

// A value as gemmi writes it: "?" when missing, else through its format.
char* put_value(char* p, float v, const char* format) {
  if (std::isnan(v)) {
    *p = '?';
    return p + 1;
  }
  return p + format_for_gemmi(p, 32, format, static_cast<double>(v));
}

// The text of rows first..last-1 of the unmerged block.
std::string unmerged_block_rows(const gemmi::Mtz& mtz, const UnmergedBlockColumns& c,
                                const std::unordered_map<int, Sweep>& sweeps, std::size_t first, std::size_t last) {
  constexpr std::size_t kTypicalRowBytes = 48;
  std::string text;
  text.reserve(kTypicalRowBytes * (last - first));
  const std::size_t width = mtz.columns.size();
  for (std::size_t i = first; i < last; ++i) {
    const float* row = &mtz.data[i * width];
    const int batch = static_cast<int>(row[c.batch]);
    const auto found = sweeps.find(batch);
    if (found == sweeps.end()) throw std::runtime_error("unexpected values in column BATCH");
    char line[9 * 33];  // nine fields of at most 32 characters and their separators
    char* p = line;
    p = put_integer(p, found->second.id);
    *p++ = ' ';
    p = put_integer(p, static_cast<long long>(i) + 1);
    for (const std::size_t index : {std::size_t{0}, std::size_t{1}, std::size_t{2}, c.intensity}) {
      *p++ = ' ';
      p = put_value(p, row[index], "%g");
    }
    *p++ = ' ';
    p = put_value(p, row[c.sigma], "%.5g");
    *p++ = ' ';
    p = put_value(p, row[c.wavelength], "%g");
    *p++ = ' ';
    p = put_integer(p, batch - found->second.image_offset);
    *p++ = '\n';
    text.append(line, p);
  }
  return text;
}

// The rows of the unmerged block as gemmi's writer gives them, formatted by run_chunks a chunk of
// rows at a time and written in their order, a bounded number of chunks held at once.
void write_unmerged_block_rows(const gemmi::Mtz& mtz, const ChunkRunner& run_chunks, std::ostream& out) {
  constexpr std::size_t kChunkRows = 8192;
  constexpr std::size_t kChunksHeld = 64;
  const UnmergedBlockColumns columns{column_index(mtz, "I"), column_index(mtz, "SIGI"), column_index(mtz, "LAMBDA"),
                                     column_index(mtz, "BATCH")};
  const std::unordered_map<int, Sweep> sweeps = sweeps_by_batch(mtz);
  const auto rows = static_cast<std::size_t>(mtz.nreflections);
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  for (std::size_t held_first = 0; held_first < chunks; held_first += kChunksHeld) {
    std::vector<std::string> texts(std::min(kChunksHeld, chunks - held_first));
    run_chunks(static_cast<int>(texts.size()), [&](int c) {
      const std::size_t first = (held_first + static_cast<std::size_t>(c)) * kChunkRows;
      texts[static_cast<std::size_t>(c)] =
          unmerged_block_rows(mtz, columns, sweeps, first, std::min(rows, first + kChunkRows));
    });
    for (const std::string& text : texts) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

// gemmi's unmerged block with its rows from run_chunks: gemmi writes the block up to its rows from
// the MTZ with its rows set aside.
void write_unmerged_block(gemmi::MtzToCif& cif, gemmi::Mtz& unmerged, const ChunkRunner& run_chunks,
                          std::ostream& out) {
  std::vector<float> rows = std::move(unmerged.data);
  const int count = unmerged.nreflections;
  unmerged.data.clear();
  unmerged.nreflections = 0;
  cif.write_cif(unmerged, nullptr, nullptr, out);
  unmerged.data = std::move(rows);
  unmerged.nreflections = count;
  write_unmerged_block_rows(unmerged, run_chunks, out);
}

// The PDBx reflection file of both MTZ files in two blocks, as gemmi's conversion for deposition
// writes them: the merged block "<name>_sf" with the Laue radiation, the software and the merging
// statistics after gemmi's items, then the unmerged block "<name>_sf_unmerged".
void write_mmcif(const ReflectionSetInfo& info, const gemmi::Mtz& merged, gemmi::Mtz& unmerged,
                 const ChunkRunner& run_chunks, std::ostream& out) {
  gemmi::MtzToCif merged_cif;
  merged_cif.entry_id = info.name;
  const std::string merged_block = info.name + "_sf";
  merged_cif.block_name = merged_block.c_str();
  merged_cif.write_cif(merged, nullptr, nullptr, out);
  write_laue_radiation(info, out);
  write_software(info, out);
  write_overall_statistics(info, info.merging.overall, out);
  write_shell_statistics(info.merging, out);
  out << '\n';

  gemmi::MtzToCif unmerged_cif;
  unmerged_cif.entry_id = info.name;
  const std::string unmerged_block = merged_block + "_unmerged";
  unmerged_cif.block_name = unmerged_block.c_str();
  unmerged_cif.spec_lines = unmerged_spec_with_wavelength();
  if (run_chunks) {
    write_unmerged_block(unmerged_cif, unmerged, run_chunks, out);
  } else {
    unmerged_cif.write_cif(unmerged, nullptr, nullptr, out);
  }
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

std::string free_set_reference_problem(const std::string& path) {
  try {
    const gemmi::Mtz mtz = read_mtz(path);
    return mtz.rfree_column() != nullptr ? "" : "has no FreeR_flag column";
  } catch (const std::exception&) {
    return "is not a readable MTZ file";
  }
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

std::string write_reflection_files(const ReflectionSetInfo& info, const std::vector<MergedReflection>& merged_rows,
                                   std::size_t unmerged_count, const UnmergedRowSource& unmerged_rows,
                                   const ReflectionFileStreams& out) {
  const gemmi::SpaceGroup* tabulated = info.space_group.empty() ? space_group_of(info.hall_symbol)
                                                                : gemmi::find_spacegroup_by_name(info.space_group);
  if (tabulated == nullptr) throw std::runtime_error("no tabulated space group has the operations of " + info.hall_symbol);
  const gemmi::SpaceGroup numbered = with_a_number(*tabulated);
  const gemmi::SpaceGroup* sg = &numbered;
  const std::map<gemmi::Miller, FriedelPair> pairs = rows_in_asu(sg, merged_rows);
  const FreeFlags free = free_flags(info.free_set, sg, asu_reflections(pairs));
  gemmi::Mtz merged = merged_mtz(info, sg, pairs, free);
  gemmi::Mtz unmerged = unmerged_mtz(info, sg, unmerged_count, unmerged_rows);
  merged.source_path = info.base_name + "mrg.mtz";
  unmerged.source_path = info.base_name + "wav.mtz";
  write_mmcif(info, merged, unmerged, out.run_chunks, *out.mmcif);
  unmerged.switch_to_asu_hkl();
  sort_by_hkl_and_isym(unmerged);
  write_mtz(merged, *out.merged_mtz);
  write_mtz(unmerged, *out.unmerged_mtz);
  return free.note;
}

}  // namespace velno
