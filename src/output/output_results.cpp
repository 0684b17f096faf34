// The final output stage: the merged and unmerged reflection files, the verbose per-spot listing
// and the refined wavelength calibration file.
#include "src/output/output_results.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/core/misc.hpp"
#include "src/correct/correct_data.hpp"
#include "src/correct/harm_corr.hpp"
#include "src/output/merge_shells.hpp"
#include "src/output/output_pipeline.hpp"
#include "src/input/read_files.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr const char* WAV_CALIB_FILE = "velno_wav.dat";
constexpr const char* WAV_CALIB_HEADER = "===VELNO WAVELENGTH CALIBRATION FILE===";
// A fitted spectrum can drop to zero or below at the ends of its range. This floor keeps the
// written value positive and still visible with six decimals, as 0.000100.
constexpr double MIN_WRITTEN_SPECTRUM = 0.0001;

// The nominal spectrum of the calibration file (its third column), or the calibration values
// themselves when the file does not carry it.
std::vector<double> read_nominal_spectrum() {
  const auto n = static_cast<std::size_t>(G.NWAV_CALIB);
  std::vector<double> nominal(n + 1, 0.0);
  std::ifstream in(WAV_CALIB_FILE);
  bool complete = static_cast<bool>(in);
  if (complete) {
    FreeFormatReader reader(in);
    std::string header;
    for (int line = 1; line <= 3 && complete; ++line) complete = reader.read_line(header);
    for (std::size_t i = 1; i <= n && complete; ++i) {
      double wav = 0.0, value = 0.0;
      complete = reader.read_values(wav, value, nominal[i]) == ReadStatus::ok;
    }
  }
  // A run without a calibration file has said so and derived its nominal spectrum, the table itself.
  if (!complete && file_exists(WAV_CALIB_FILE)) log_line("WARNING: Nominal wavelength distribution data is missing");
  if (!complete) {
    for (std::size_t i = 1; i <= n; ++i) nominal[i] = G.WAV_CALIB[i];
  }
  return nominal;
}

// Mean wavelength of the calibration grid weighted by spectrum(i) / wav(i)^2.
template <class Spectrum>
double weighted_mean_wavelength(Spectrum&& spectrum) {
  // With spectrum 1 at wavelengths 1.0 and 2.0 the weights are 1 and 0.25, and the mean is (1.0 +
  // 0.5) / 1.25 = 1.2. A constant factor in the spectrum cancels, so spectra on different scales
  // can be compared.
  double sum_wav = 0.0, sum_weight = 0.0;
  for (int i = 1; i <= G.NWAV_CALIB; ++i) {
    const double wav = G.WAV_CALIB_START + (i - 1) * G.WAV_CALIB_STEP;
    const double weight = spectrum(i, wav) / (wav * wav);
    sum_wav += wav * weight;
    sum_weight += weight;
  }
  return sum_wav / sum_weight;
}

void log_wavelength_shifts(const std::vector<double>& nominal) {
  // All three means use the same grid and weighting and differ only in the spectrum: the refined
  // curve, the calibration this run started from and the nominal one. Their ratios therefore show
  // a shift along the wavelength axis.
  const double mean_new = weighted_mean_wavelength([](int, double wav) { return CALC_WAV_SCALE(wav); });
  const double mean_cur = weighted_mean_wavelength([](int i, double) { return G.WAV_CALIB[static_cast<std::size_t>(i)]; });
  const double mean_nom = weighted_mean_wavelength([&](int i, double) { return nominal[static_cast<std::size_t>(i)]; });
  log_line("");
  log_line("Wav. distribution shifted by" + fmt_f_signed(100.0 * (mean_new / mean_cur - 1.0), 6, 1) +
           "% (this refinement)");
  log_line("Wav. distribution shifted by" + fmt_f_signed(100.0 * (mean_new / mean_nom - 1.0), 6, 1) +
           "% (compared to original)");
  // The multiplier in use is divided by the shift of this refinement: means of 1.212 and 1.200
  // give a shift of +1.0 %, and a multiplier of 1.000 then gives 0.990. The value is only
  // reported; the option itself is not changed.
  log_line("Possible cell length multiplier =" + fmt_f(G.opt.CELL_MULT / (mean_new / mean_cur), 7, 3));
}

// The heading of a reflection file's report in the log and the number of lines written.
void log_reflection_file(const std::string& heading, int count, const std::string& file_name) {
  log_line("");
  log_line(heading);
  log_line(fmt_count(count, 6) + " intensities written to " + file_name);
}

// A multiplier below 0.01 would show as 0.00 in the fixed-point field: it is written in the 1.00E-04 form.
void log_multiplier(double multiplier) {
  const std::string value = multiplier >= 0.01 ? fmt_f(multiplier, 6, 2) : " " + fmt_es(multiplier, 8, 2);
  log_line("  Intensities multiplied by" + value);
}

// The corrected-intensity multiplier lowered by powers of ten until every value of the merged and
// unmerged reflection files fits its field; esd holds the sequence esds.
double multiplier_fitting_reflection_files(double multiplier, const std::vector<double>& esd);

}  // namespace

std::vector<double> sequence_esds() {
  // Element 0 is unused, since sequences are numbered from 1. Callers recognise a sequence without
  // a valid spot by its negative esd.
  std::vector<double> esd(static_cast<std::size_t>(G.NSEQ) + 1, 0.0);
  CALC_ALL_DCOUNTS_SEQ(esd);
  return esd;
}

// The result is a power of ten from 0.001 to 1000. For a smallest esd of 0.02 and a largest
// intensity of 5000 it rises to 100, where the esd is 2.0, then falls back to 10, because 500000
// is too large. The upper limit comes last and so wins over the wish for visible esds.
double best_scale(double smallest_esd, double largest_intensity) {
  double multiplier = smallest_esd < 0.3 ? 10.0 : 1.0;
  for (int raise = 1; raise <= 2 && smallest_esd * multiplier < 0.3; ++raise) multiplier *= 10.0;
  // From 100000.0 on, a value with one decimal takes all eight characters of its field in the HKL
  // files and leaves no blank before it.
  for (int lower = 1; lower <= 3 && largest_intensity * multiplier >= 100000.0; ++lower) multiplier /= 10.0;
  return multiplier;
}

void CALC_BEST_SCALES(double& raw_multiplier, double& corrected_multiplier) {
  double smallest_esd = 1e9, largest = -1e9;
  for (int spot = 1; spot <= spots_in_sequences(); ++spot) {
    const auto j = static_cast<std::size_t>(spot);
    if (G.ISIG[j] < 0.0) continue;
    smallest_esd = std::min(smallest_esd, G.ISIG[j]);
    largest = std::max({largest, G.IOBS[j], G.ICALC[j]});
  }
  raw_multiplier = best_scale(smallest_esd, largest);

  // Sequences without a valid spot (esd -1) are never written, so they do not set the scale.
  const std::vector<double> esd = sequence_esds();
  smallest_esd = 1e9;
  largest = -1e9;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const auto s = static_cast<std::size_t>(iseq);
    if (G.COUNTS_SEQ[s] < 0.0 || esd[s] < 0.0) continue;
    smallest_esd = std::min(smallest_esd, esd[s]);
    largest = std::max(largest, G.COUNTS_SEQ[s]);
  }
  corrected_multiplier = multiplier_fitting_reflection_files(best_scale(smallest_esd, largest), esd);
}

std::string output_base_name() {
  // The base always ends in an underscore so that callers can append "mrg.hkl" directly: "abc" and
  // "abc_" both lead to "abc_mrg.hkl".
  std::string base = trim_right(MAKE_FILE_NAME(-1, ""));
  if (base.empty() || base.back() != '_') base += '_';
  return base;
}

std::vector<MergedReflection> merged_reflections(double multiplier, bool satellites) {
  const std::vector<double> esd = sequence_esds();
  std::vector<MergedReflection> rows;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const auto s = static_cast<std::size_t>(iseq);
    const int first = G.SEQ_FIRST[s];
    // The first spot decides whether the whole sequence counts as a satellite, so a call returns
    // either main reflections or satellites, never both.
    if (esd[s] < 0.0 || is_satellite(first) != satellites) continue;
    const Hkl& own = G.HKL[static_cast<std::size_t>(first)];
    // Main reflections are written under their representative indices with m set to 0. Satellites
    // keep the indices of their first spot, with its ITWIN value as m.
    rows.push_back({satellites ? own : CALC_EQUIV_HKL(own), multiplier * G.COUNTS_SEQ[s], multiplier * esd[s],
                    satellites ? G.ITWIN[static_cast<std::size_t>(first)] : 0});
  }
  return rows;
}

namespace {

// Which spots a list of unmerged rows holds: the valid ones, and the overlapped twin spots left out
// of the merge where the list carries them.
enum class HeldOutOverlaps { left_out, included };

// A spot of the unmerged files: valid (or a held-out overlap where included), and a satellite
// exactly in the satellite files.
bool is_unmerged_row(int spot, bool satellites, HeldOutOverlaps held_out = HeldOutOverlaps::left_out) {
  const bool valid = G.ISIG[static_cast<std::size_t>(spot)] >= 0.0 ||
                     (held_out == HeldOutOverlaps::included && is_held_out_overlap(spot));
  return valid && is_satellite(spot) == satellites;
}

// The sequence that a spot of the sequences belongs to.
int sequence_of_spot(int spot) {
  const auto first = G.SEQ_FIRST.begin() + 1, last = G.SEQ_FIRST.begin() + 1 + G.NSEQ;
  return static_cast<int>(std::upper_bound(first, last, spot) - G.SEQ_FIRST.begin()) - 1;
}

// The intensity and esd of a spot's line in the unmerged files before the multiplier: its counts
// and esd over its whole correction factor without extinction.
struct CorrectedCounts {
  double intensity = 0.0, esd = 0.0, factor = 0.0;
};

CorrectedCounts corrected_counts(int spot) {
  const auto j = static_cast<std::size_t>(spot);
  // A spot's esd in the file is its own with the share of a group-wide correction it carries.
  const double esd = std::hypot(G.ISIG[j], G.ISIG_SHARED[j]);
  // At zero intensity the derivative is the spot's whole correction factor without extinction.
  double icalc = 0.0, factor = 0.0;
  DERIV_COUNTS_SEQ(icalc, factor, 0.0, spot);
  return {G.IOBS[j] / factor, esd / factor, factor};
}

// What a spot's line of the unmerged HKL files holds: its hkl (and m), intensity and esd from its
// corrected counts, wavelength and whether it is an overlap held out of the merge.
UnmergedReflection unmerged_line(int spot, double multiplier, bool satellites, const CorrectedCounts& counts) {
  const auto j = static_cast<std::size_t>(spot);
  UnmergedReflection r;
  r.hkl = G.HKL[j];
  r.intensity = multiplier * counts.intensity;
  r.esd = multiplier * counts.esd;
  r.wav = G.WAV[j];
  r.m = satellites ? G.ITWIN[j] : 0;
  r.held_out_overlap = is_held_out_overlap(spot);
  return r;
}

UnmergedReflection unmerged_row(int spot, double multiplier, bool satellites) {
  const auto j = static_cast<std::size_t>(spot);
  const CorrectedCounts counts = corrected_counts(spot);
  const double factor = counts.factor;
  double icalc = 0.0;
  const double merged = G.COUNTS_SEQ[static_cast<std::size_t>(sequence_of_spot(spot))];
  const LinearisedIntensity corrected = linearised_spot_intensity(spot, merged);
  UnmergedReflection r = unmerged_line(spot, multiplier, satellites, counts);
  r.corrected_intensity = multiplier * corrected.intensity;
  // The corrected rows carry the weights of the merge, the spot's own esd, so that a merge of them
  // gives the merged intensity; the share of a group-wide correction is in the merged esd alone.
  r.corrected_esd = multiplier * std::fabs(G.ISIG[j]) / corrected.slope;
  // The counts at I are I times the factor times the extinction factor.
  double slope = 0.0;
  DERIV_COUNTS_SEQ(icalc, slope, merged, spot);
  r.extinction = merged > 0.0 ? icalc / (merged * factor) : 1.0;
  r.file_number = G.FILE_NUMBER[static_cast<std::size_t>(G.IFILE[j])];
  r.orders = G.IMULT[j];
  r.xy = G.XY[j];
  r.twin_overlap = is_twin_overlap(spot);
  const HarmonicRange harmonics = harmonic_range(G.HKL[j], G.WAV[j], G.opt.WAV_LO, G.opt.WAV_HI);
  r.lowest_harmonic = harmonics.lowest;
  r.highest_harmonic = harmonics.highest;
  return r;
}

// The range of the values the reflection files write at multiplier 1.
struct WrittenRange {
  double lowest = 0.0, highest = 0.0;
  void add(double v) {
    if (!std::isfinite(v)) return;
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
};

bool fits_reflection_field(double v) { return fmt_f(v, 8, 1).find('*') == std::string::npos; }

// The merged lines (every sequence with a valid spot) and the unmerged ones (every valid spot and,
// in the main file, the overlapped twin spots held out of the merge), satellites included.
WrittenRange reflection_file_values(const std::vector<double>& esd) {
  WrittenRange range;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const auto s = static_cast<std::size_t>(iseq);
    if (esd[s] < 0.0) continue;
    range.add(G.COUNTS_SEQ[s]);
    range.add(esd[s]);
  }
  // The spots' range by chunks on parallel threads: the lowest and highest value are those of
  // any order of the spots.
  constexpr int kChunkSpots = 4096;
  const int n = spots_in_sequences();
  std::vector<WrittenRange> of_chunk(static_cast<std::size_t>((n + kChunkSpots - 1) / kChunkSpots));
  for_each_index_in_parallel(0, static_cast<int>(of_chunk.size()) - 1, 1, [&](int c) {
    for (int spot = c * kChunkSpots + 1; spot <= std::min(n, (c + 1) * kChunkSpots); ++spot) {
      if (!is_unmerged_row(spot, is_satellite(spot), HeldOutOverlaps::included)) continue;
      const CorrectedCounts counts = corrected_counts(spot);
      of_chunk[static_cast<std::size_t>(c)].add(counts.intensity);
      of_chunk[static_cast<std::size_t>(c)].add(counts.esd);
    }
  });
  for (const WrittenRange& chunk : of_chunk) {
    range.add(chunk.lowest);
    range.add(chunk.highest);
  }
  return range;
}

// The fixed rule keeps ordinary data readable; data far stronger than it foresees (a negative
// value needs one column more) take further powers of ten, because a field of asterisks loses the
// reflection.
double multiplier_fitting_reflection_files(double multiplier, const std::vector<double>& esd) {
  const WrittenRange range = reflection_file_values(esd);
  while (!fits_reflection_field(range.highest * multiplier) || !fits_reflection_field(range.lowest * multiplier)) {
    multiplier /= 10.0;
  }
  return multiplier;
}

}  // namespace

// The rows of a block of spots are worked out on parallel threads, then given to each in order.
void for_each_unmerged_reflection(double multiplier, bool satellites,
                                  const std::function<void(const UnmergedReflection&)>& each) {
  constexpr int kBlockSpots = 16384;
  const int n = spots_in_sequences();
  std::vector<UnmergedReflection> rows(static_cast<std::size_t>(std::min(n, kBlockSpots)));
  std::vector<char> taken(rows.size());
  for (int first = 1; first <= n; first += kBlockSpots) {
    const int count = std::min(kBlockSpots, n - first + 1);
    for_each_index_in_parallel(0, count - 1, 1024, [&](int i) {
      taken[i] = is_unmerged_row(first + i, satellites) ? 1 : 0;
      if (taken[i] != 0) rows[i] = unmerged_row(first + i, multiplier, satellites);
    });
    for (int i = 0; i < count; ++i) {
      if (taken[i] != 0) each(rows[i]);
    }
  }
}

UnmergedExtent unmerged_extent(bool satellites) {
  UnmergedExtent extent;
  for (int spot = 1; spot <= spots_in_sequences(); ++spot) {
    if (!is_unmerged_row(spot, satellites)) continue;
    const double wav = G.WAV[static_cast<std::size_t>(spot)];
    // The first accepted row sets both limits, so the initial values of the structure cannot
    // distort them. If no row is accepted, those initial values are returned with rows at its
    // initial value.
    extent.shortest_wav = extent.rows == 0 ? wav : std::min(extent.shortest_wav, wav);
    extent.longest_wav = extent.rows == 0 ? wav : std::max(extent.longest_wav, wav);
    ++extent.rows;
  }
  return extent;
}

namespace {

// The indices of a written reflection: h, k, l, and for a satellite its satellite number as m.
std::string index_fields(const std::array<int, 3>& hkl, int m, bool satellites) {
  return hkl_fields(hkl) + (satellites ? fmt_i(m, 4) : "");
}

// The merged lines of the main reflections (representative hkl) or of the satellites (own hkl
// and m); returns the number written.
int write_merged_lines(std::ostream& out, double multiplier, bool satellites) {
  int count = 0;
  for (const MergedReflection& r : merged_reflections(multiplier, satellites)) {
    out << index_fields(r.hkl, r.m, satellites) << fmt_f(r.intensity, 8, 1) << fmt_f(r.esd, 8, 1) << '\n';
    ++count;
  }
  return count;
}

// The batch number of an unmerged line: 1, or the overlap code 12 for an overlapped twin spot left
// out of the merge, whose counts hold a second reflection that the file cannot name.
int unmerged_batch(const UnmergedReflection& r) { return r.held_out_overlap ? 12 : 1; }

std::string unmerged_line_text(const UnmergedReflection& r, bool satellites) {
  return index_fields(r.hkl, r.m, satellites) + fmt_f(r.intensity, 8, 1) + fmt_f(r.esd, 8, 1) +
         fmt_i(unmerged_batch(r), 4) + fmt_f(r.wav, 8, 3) + '\n';
}

// Writes the lines of the spots first..first+count-1 that the file holds, made on parallel threads
// a chunk of spots at a time and written in their order (a chunk's text at a time: the system
// takes a new file's pages several times faster in pieces than in writes of megabytes); returns
// their number.
int write_unmerged_lines_of_spots(std::ostream& out, int first, int count, double multiplier, bool satellites,
                                  HeldOutOverlaps held_out) {
  constexpr int kChunkSpots = 1024;
  const int chunks = (count + kChunkSpots - 1) / kChunkSpots;
  std::vector<std::string> texts(static_cast<std::size_t>(chunks));
  std::vector<int> lines(static_cast<std::size_t>(chunks), 0);
  for_each_index_in_parallel(0, chunks - 1, 1, [&](int c) {
    const int last = std::min(first + count, first + (c + 1) * kChunkSpots) - 1;
    for (int spot = first + c * kChunkSpots; spot <= last; ++spot) {
      if (!is_unmerged_row(spot, satellites, held_out)) continue;
      texts[c] += unmerged_line_text(unmerged_line(spot, multiplier, satellites, corrected_counts(spot)), satellites);
      ++lines[c];
    }
  });
  int written = 0;
  for (int c = 0; c < chunks; ++c) {
    out << texts[c];
    written += lines[c];
  }
  return written;
}

// The unmerged lines of the main reflections or of the satellites; returns the number written.
// The main reflections' file also holds the overlapped twin spots left out of the merge.
int write_unmerged_lines(std::ostream& out, double multiplier, bool satellites) {
  constexpr int kBlockSpots = 65536;
  const HeldOutOverlaps held_out = satellites ? HeldOutOverlaps::left_out : HeldOutOverlaps::included;
  const int n = spots_in_sequences();
  int count = 0;
  for (int first = 1; first <= n; first += kBlockSpots) {
    count += write_unmerged_lines_of_spots(out, first, std::min(kBlockSpots, n - first + 1), multiplier, satellites,
                                           held_out);
  }
  return count;
}

}  // namespace

void OUTPUT_MERGED_INTS(const std::string& file_name, double multiplier) {
  AtomicFile file(file_name);
  const int count = write_merged_lines(file.stream(), multiplier, false);
  // The commit comes before the messages, so screen and log report the count only for a finished
  // file.
  file.commit();
  screen_line(fmt_count(count, 6) + " merged intensities written to " + file_name);
  log_reflection_file("Output fully corrected merged intensities (SHELX HKL 4 format)", count, file_name);
  log_multiplier(multiplier);
}

void OUTPUT_UNMERGED_INTS(const std::string& file_name, double multiplier) {
  AtomicFile file(file_name);
  const int count = write_unmerged_lines(file.stream(), multiplier, false);
  file.commit();
  screen_line(fmt_count(count, 6) + " unmerged intensities written to " + file_name);
  log_reflection_file("Output unmerged intensities with wavelength (SHELX HKL 5 format)", count, file_name);
  log_line("  (intensities are not extinction corrected)");
  const long long held_out = std::count(G.HELD_OUT_OVERLAP.begin(), G.HELD_OUT_OVERLAP.end(), 1);
  if (held_out > 0) {
    log_line("  (" + std::to_string(held_out) + " overlapped twin spots left out of the merge have batch number 12)");
  }
  log_multiplier(multiplier);
}

void OUTPUT_SATELLITE_INTS(const std::string& merged_name, const std::string& unmerged_name, double multiplier) {
  AtomicFile merged(merged_name);
  const int nmerged = write_merged_lines(merged.stream(), multiplier, true);
  // The merged file is committed before the unmerged one is begun, so a failure in the second does
  // not take back the first.
  merged.commit();
  screen_line(fmt_i(nmerged, 6) + " merged satellite intensities written to " + merged_name);
  log_reflection_file("Output merged satellite intensities (h, k, l, m with m the satellite number)", nmerged,
                      merged_name);
  log_multiplier(multiplier);
  AtomicFile unmerged(unmerged_name);
  const int nunmerged = write_unmerged_lines(unmerged.stream(), multiplier, true);
  unmerged.commit();
  screen_line(fmt_i(nunmerged, 6) + " unmerged satellite intensities written to " + unmerged_name);
  log_reflection_file("Output unmerged satellite intensities with wavelength (h, k, l, m)", nunmerged, unmerged_name);
  log_line("  (intensities are not extinction corrected)");
  log_multiplier(multiplier);
}

void OUTPUT_VERBOSE_INTS(const std::string& file_name) {
  log_line("Extended intensity information written to " + file_name);
  AtomicFile file(file_name);
  std::ostream& out = file.stream();
  // X-ray data polarised by the beam list the polarisation factor in a column of its own.
  const bool polarised = G.opt.LPOLAR_CORR;
  out << "   H   K   L  Counts & esd    Wav    TTH    X      Y   File  Factor  Loren  Scale  Wav   Eff   Ext   Abs"
      << (polarised ? "   Pol" : "") << "\n\n";
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const auto s = static_cast<std::size_t>(iseq);
    for (int spot = G.SEQ_FIRST[s]; spot <= G.SEQ_LAST[s]; ++spot) {
      const auto j = static_cast<std::size_t>(spot);
      const double wav = G.WAV[j], tth = G.TTH[j];
      const double lorentz = CALC_LORENTZ(wav, tth);
      const double scale = CALC_FILE_SCALE(G.IFILE[j]);
      const double wav_factor = CALC_WAV_SCALE(wav);
      const double effic = CALC_EFFIC_FACTOR(spot);
      const double exti = model_extinction_correction(CALC_EXTI_FACTOR(G.COUNTS_SEQ[s], wav, tth));
      const double absorption = CALC_ABS_FACTOR(wav, tth);
      const double polar = CALC_POLAR_FACTOR(tth, G.XY[j][0], G.XY[j][1]);
      const double factor = scale * lorentz * wav_factor * effic * absorption * exti * polar;
      out << hkl_fields(G.HKL[j]) << fmt_i(round_half_away(G.IOBS[j]), 7) << fmt_i(round_half_away(G.ISIG[j]), 7)
          << fmt_f(wav, 8, 3) << fmt_f(tth, 7, 2) << fmt_f(G.XY[j][0], 7, 1) << fmt_f(G.XY[j][1], 7, 1)
          << fmt_i(G.FILE_NUMBER[static_cast<std::size_t>(G.IFILE[j])], 4) << fmt_f(factor, 9, 3)
          << fmt_f(lorentz, 7, 1) << fmt_f(scale, 6, 3) << fmt_f(wav_factor, 6, 3) << fmt_f(effic, 6, 3)
          << fmt_f(exti, 6, 3) << fmt_f(absorption, 6, 3) << (polarised ? fmt_f(polar, 6, 3) : "") << '\n';
    }
  }
  file.commit();
}

void OUTPUT_WAV_DATA(const std::string& file_name) {
  if (!G.opt.LWAV_CORR) {
    remove_with_run_files(file_name);  // no refined spectrum: an earlier run's file would mislead
    return;
  }
  show_writing_progress(file_name);
  log_line("");
  log_line("Writing new wavelength correction file to " + file_name);
  const std::vector<double> nominal = read_nominal_spectrum();

  AtomicFile file(file_name);
  std::ostream& out = file.stream();
  out << WAV_CALIB_HEADER << '\n';
  out << "Instrument: " << pad_right(G.INSTRUMENT_KNOWN ? instrument_name() : "unknown", 9)
      << " Calibration date: " << pad_right(G.EXPT_DATE.empty() ? "unknown" : G.EXPT_DATE.substr(0, 10), 10) << '\n';
  out << (G.opt.IWAV_OPT == 1 ? "Comments: Generated by VELNO using quad-spline method"
                              : "Comments: Generated by VELNO using spline & non-param method")
      << '\n';
  for (int i = 1; i <= G.NWAV_CALIB; ++i) {
    const double wav = G.WAV_CALIB_START + (i - 1) * G.WAV_CALIB_STEP;
    out << fmt_f(wav, 6, 3) << fmt_f(std::max(CALC_WAV_SCALE(wav), MIN_WRITTEN_SPECTRUM), 9, 6)
        << fmt_f(nominal[static_cast<std::size_t>(i)], 9, 6) << '\n';
  }
  file.commit();
  log_wavelength_shifts(nominal);
}

void OUTPUT_FINAL_RESULTS() {
  log_heading("Output of final results");
  double raw_multiplier = 1.0, corrected_multiplier = 1.0;
  CALC_BEST_SCALES(raw_multiplier, corrected_multiplier);
  const std::string base = output_base_name();
  show_writing_progress(base + "mrg.hkl");
  OUTPUT_MERGED_INTS(base + "mrg.hkl", corrected_multiplier);
  show_writing_progress(base + "wav.hkl");
  OUTPUT_UNMERGED_INTS(base + "wav.hkl", corrected_multiplier);
  if (G.IDATA_MODE == DATA_MODE_MODULATED) {
    show_writing_progress(base + "sat_mrg.hkl and " + base + "sat_wav.hkl");
    OUTPUT_SATELLITE_INTS(base + "sat_mrg.hkl", base + "sat_wav.hkl", corrected_multiplier);
  }
  OUTPUT_WAV_DATA("velno_wav.new");
  if (G.opt.IVERBOSE != 0) {
    show_writing_progress("velno_mrg.lis");
    OUTPUT_MERGE_INFO("velno_mrg.lis", raw_multiplier, corrected_multiplier);
    show_writing_progress("velno_all.int");
    OUTPUT_VERBOSE_INTS("velno_all.int");
    show_writing_progress("velno_eff.lis");
    OUTPUT_EFFIC_FILE("velno_eff.lis");
  }
  show_writing_progress("velno_jana.out");
  OUTPUT_JANA_FILE(1, base);
  show_writing_progress("velno.cif");
  OUTPUT_CIF_FILE();
  log_line("");
  log_line("velno.cif & velno_jana.out files created");
  OUTPUT_DEBUG_CALC();
  OUTPUT_DEBUG_SEQ();
  const ShellTables shells = shell_tables_of_store();
  OUTPUT_PIPELINE_FILES(base, corrected_multiplier, shells);
  OUTPUT_RUN_SUMMARY(shells);
}

}  // namespace velno
