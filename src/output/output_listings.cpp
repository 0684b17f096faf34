// The verbose listings of the final output: the merge detail of every sequence ("velno_mrg.lis")
// and the detector efficiency model over detector height and wavelength ("velno_eff.lis").
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/model/lsq.hpp"
#include "src/output/output_results.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// The value limited to lo..hi and then rounded (limiting first keeps huge values representable).
long long limited_round(double value, double lo, double hi) { return round_half_away(std::clamp(value, lo, hi)); }

// A percentage limited to at most 99.
std::string percent_field(double value, int width) { return fmt_i(limited_round(value, -1e9, 99.0), width); }

// One valid spot of a sequence: observed next to calculated counts and the factors applied.
std::string merge_spot_line(int spot, double counts_seq, double raw_multiplier) {
  const auto j = static_cast<std::size_t>(spot);
  const double obs = G.IOBS[j], calc = G.ICALC[j], sig = G.ISIG[j];
  // The floor of 0.1 keeps both percentages finite when the calculated count is zero or negative.
  // With obs 12, calc 10 and sig 0.5 the line shows a difference of 20, a sigma of 5 % and a
  // deviation of 4.0 sigma; only that last figure does not use the floor.
  const double calc_floor = std::max(0.1, calc);
  const double wav = G.WAV[j], tth = G.TTH[j];
  // The extinction term takes the merged intensity of the whole sequence, not this spot's own
  // counts, so within a sequence it varies only with wavelength and angle.
  const double exti = reported_extinction_correction(CALC_EXTI_FACTOR(counts_seq, wav, tth));
  // The limits follow the field widths: 9999999 and -999999 both fill seven characters, and a
  // longer number would not fit its column. The multiplier scales only the three count columns;
  // the ratios use the stored counts, where it would cancel apart from the floor.
  return hkl_fields(G.HKL[j]) + fmt_i(limited_round(raw_multiplier * calc, -999999.0, 9999999.0), 7) +
         fmt_i(limited_round(raw_multiplier * obs, -999999.0, 9999999.0), 7) +
         fmt_i(limited_round(raw_multiplier * sig, -1e9, 99999.0), 5) +
         fmt_i(limited_round(100.0 * (obs - calc) / calc_floor, -99.0, 99.0), 4) + "(" +
         percent_field(100.0 * sig / calc_floor, 2) + ")%" + fmt_f(std::clamp((obs - calc) / sig, -9.9, 9.9), 5, 1) +
         fmt_i(G.FILE_NUMBER[static_cast<std::size_t>(G.IFILE[j])], 5) + fmt_f(wav, 6, 3) + fmt_f(tth, 6, 1) + " " +
         fmt_i(round_half_away(G.XY[j][0]), 5) + fmt_i(round_half_away(G.XY[j][1]), 5) +
         fmt_f(CALC_EFFIC_FACTOR(spot), 7, 3) + fmt_f(CALC_ABS_FACTOR(wav, tth), 6, 3) + fmt_f(exti, 6, 3);
}

// The merged result of a sequence, with its own merge statistics when it has two valid spots or more.
std::string merge_summary_line(int iseq, double esd, int valid_spots, double corrected_multiplier) {
  const auto s = static_cast<std::size_t>(iseq);
  // The first spot stands for the sequence. Its indices are mapped to the representative
  // reflection here, while the spot lines above keep their own measured indices.
  const Hkl hkl = CALC_EQUIV_HKL(G.HKL[static_cast<std::size_t>(G.SEQ_FIRST[s])]);
  // These wide limits only keep the rounded value representable as an integer; unlike those of the
  // spot lines they are not tied to the field widths.
  std::string line = hkl_fields(hkl) + "  Corrected Intensity =" +
                     fmt_i(limited_round(corrected_multiplier * G.COUNTS_SEQ[s], -1e15, 1e15), 6) +
                     fmt_i(limited_round(corrected_multiplier * esd, -1e15, 1e15), 4);
  // A single spot has no partner to disagree with, so the line ends after intensity and esd.
  if (valid_spots < 2) return line;
  // Passing the same number as first and last sequence restricts the statistics to this one. The
  // -1.0 is the cut that the run summary also uses for its "all" statistics.
  const MergeStats m = CALC_LSQ_MERGE_SEQ(iseq, iseq, -1.0);
  return line + "  wR2 =" + percent_field(m.WR2, 3) + " (" + percent_field(m.WR2_EXP, 2) + ")%" + "  R =" +
         percent_field(m.R, 3) + " (" + percent_field(m.R_EXP, 2) + ")%" + "  GOOF =" + fmt_f(m.GOOF, 4, 1);
}

int valid_spots_of(int iseq) {
  const auto s = static_cast<std::size_t>(iseq);
  int count = 0;
  // Both ends of the range are included. A negative ISIG marks a spot that does not count, while a
  // sigma of exactly zero still does.
  for (int spot = G.SEQ_FIRST[s]; spot <= G.SEQ_LAST[s]; ++spot)
    if (G.ISIG[static_cast<std::size_t>(spot)] >= 0.0) ++count;
  return count;
}

// ---- Efficiency tables: columns at 21 detector heights, rows at 21 wavelengths.

constexpr int EFFIC_COLUMNS = 21;
constexpr int EFFIC_ROWS = 21;

// Multiplying before the integer division keeps the steps even: with NUMY 2000, column 3 is at 3 *
// 2000 / 20 = 300 and the last column, 20, at NUMY itself.
int column_height(int i) { return i * G.NUMY / (EFFIC_COLUMNS - 1); }
// The rows run from 0.80 to 1.80, since the last k is 20.
double row_wavelength(int k) { return 0.80 + 0.05 * k; }

void write_height_labels(std::ostream& out, bool with_wavelength_column) {
  // Six blanks cover the wavelength that starts each table row, so the eight-character labels stay
  // above their eight-character values.
  if (with_wavelength_column) out << "      ";
  for (int i = 0; i < EFFIC_COLUMNS; ++i) out << fmt_i(100 * i, 8);
  out << '\n';
}

// A titled table of value(wavelength, Y) with its height labels.
template <class Value>
void write_effic_table(std::ostream& out, const char* title, Value&& value) {
  out << title << "\n\n";
  write_height_labels(out, true);
  // Testing the stream ends the table as soon as a write fails, instead of evaluating the model
  // for the remaining rows.
  for (int k = 0; k < EFFIC_ROWS && out; ++k) {
    const double wav = row_wavelength(k);
    out << fmt_f(wav, 6, 2);
    for (int i = 0; i < EFFIC_COLUMNS; ++i) out << fmt_f(value(wav, column_height(i)), 8, 4);
    out << '\n';
  }
}

// The polynomial depends on Y alone, so one row is enough and the labels are written without the
// wavelength column.
void write_polynomial_table(std::ostream& out) {
  out << "\nPolynomial efficiency correction versus Y\n\n";
  write_height_labels(out, false);
  for (int i = 0; i < EFFIC_COLUMNS; ++i)
    out << fmt_f(CALC_EFFIC_POLY(column_height(i), G.EFF_COEF.data(), G.opt.IEFF_OPT), 8, 4);
  out << '\n';
}

}  // namespace

void OUTPUT_MERGE_INFO(const std::string& file_name, double raw_multiplier, double corrected_multiplier) {
  // The esds of all sequences are worked out once, before the loop, and are then looked up by
  // sequence number, which starts at 1.
  const std::vector<double> esd = sequence_esds();
  log_line("");
  log_line("Details of intensity merge written to " + file_name);
  AtomicFile file(file_name);
  std::ostream& out = file.stream();
  out << "   h   k   l   Calc   Obs   Sig   Difference   File  Wav  TTH   Xpix Ypix  Effic  Abs  Exti\n\n";
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    // The count is used twice: a sequence without a valid spot gets no block at all, and the
    // summary line needs it to decide whether merge statistics make sense.
    const int valid = valid_spots_of(iseq);
    if (valid == 0) continue;
    const auto s = static_cast<std::size_t>(iseq);
    out << '\n';
    for (int spot = G.SEQ_FIRST[s]; spot <= G.SEQ_LAST[s]; ++spot)
      if (G.ISIG[static_cast<std::size_t>(spot)] >= 0.0) out << merge_spot_line(spot, G.COUNTS_SEQ[s], raw_multiplier) << '\n';
    out << merge_summary_line(iseq, esd[s], valid, corrected_multiplier) << '\n';
  }
  file.commit();
  log_line("  Raw intensities multiplied by" + fmt_f(raw_multiplier, 6, 2));
  log_line("  Corrected intensities multiplied by" + fmt_f(corrected_multiplier, 6, 2));
}

void OUTPUT_EFFIC_FILE(const std::string& file_name) {
  // OUTPUT_FINAL_RESULTS tests the same option before its call; the test here keeps the rule for
  // other callers too.
  if (G.opt.IVERBOSE == 0) return;
  log_line("Efficiency corrections written to " + file_name);
  AtomicFile file(file_name);
  std::ostream& out = file.stream();
  // The total is the product of the fixed and the refined part, which are listed separately below,
  // so a total can be checked by multiplying the matching entries.
  write_effic_table(out, "Total efficiency correction versus Y & wavelength",
                    [](double wav, int y) { return CALC_EFFIC_FIXED(wav, y) * CALC_EFFIC_REFINE(y); });
  out << '\n';
  // The refined part ignores the wavelength, so the rows of this table repeat the same values; the
  // layout is kept equal to the others for comparison.
  write_effic_table(out, "Refined efficiency correction versus Y & wavelength",
                    [](double, int y) { return CALC_EFFIC_REFINE(y); });
  if (G.opt.IEFF_OPT != 0) write_polynomial_table(out);
  out << '\n';
  write_effic_table(out, "Fixed efficiency correction versus Y & wavelength",
                    [](double wav, int y) { return CALC_EFFIC_FIXED(wav, y); });
  out << '\n';
  write_effic_table(out, "Unnormalized IP efficiency versus Y & wavelength",
                    [](double wav, int y) { return CALC_IP_EFFIC(wav, y); });
  file.commit();
}

}  // namespace velno
