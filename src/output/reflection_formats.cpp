// MTZ and mmCIF texts through gemmi.
#include "src/output/reflection_formats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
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

gemmi::Mtz merged_mtz(const ReflectionSetInfo& info, const gemmi::SpaceGroup* sg,
                      const std::vector<MergedReflection>& rows) {
  gemmi::Mtz mtz = laue_mtz(info, sg, "Velno merged intensities");
  if (!info.friedel_pairs_merged) {
    mtz.history.push_back("Friedel pairs not merged: rows as the merge wrote them, a pair's two");
    mtz.history.push_back("intensities in separate rows of the Laue class's unique set");
  }
  add_columns(mtz, {{"IMEAN", 'J'}, {"SIGIMEAN", 'Q'}});
  std::vector<float> data;
  data.reserve(rows.size() * 5);
  for (const MergedReflection& r : rows) {
    data.insert(data.end(), {f(r.hkl[0]), f(r.hkl[1]), f(r.hkl[2]), f(r.intensity), f(r.esd)});
  }
  take_data(mtz, std::move(data));
  return mtz;
}

// The shortest and the longest wavelength of the unmerged rows of each image, by file number.
using WavelengthRanges = std::map<int, std::pair<double, double>>;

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

}  // namespace

std::string tabulated_space_group(const std::string& hall_symbol) {
  const gemmi::SpaceGroup* sg = space_group_of(hall_symbol);
  return sg != nullptr ? sg->xhm() : "";
}

void write_reflection_files(const ReflectionSetInfo& info, const std::vector<MergedReflection>& merged_rows,
                            std::size_t unmerged_count, const UnmergedRowSource& unmerged_rows,
                            const ReflectionFileStreams& out) {
  const gemmi::SpaceGroup* sg = space_group_of(info.hall_symbol);
  if (sg == nullptr) throw std::runtime_error("no tabulated space group has the operations of " + info.hall_symbol);
  gemmi::Mtz merged = merged_mtz(info, sg, merged_rows);
  gemmi::Mtz unmerged = unmerged_mtz(info, sg, unmerged_count, unmerged_rows);
  merged.source_path = info.base_name + "mrg.mtz";
  unmerged.source_path = info.base_name + "wav.mtz";
  write_mmcif(info, merged, unmerged, *out.mmcif);
  unmerged.switch_to_asu_hkl();
  write_mtz(merged, *out.merged_mtz);
  write_mtz(unmerged, *out.unmerged_mtz);
}

}  // namespace velno
