/*
 * Finds spots that deviate strongly from their sequence's merged intensity, rejects them in cycles
 * and lets the user keep or undo the rejection. Each cycle surveys the deviations, leaves nonzero
 * entries just for the spots to reject, lists those, turns their ISIG negative and merges again,
 * so the next cycle works on data without them. The deviation vector is the link between the
 * steps: an entry of 0 means the spot is not picked. After the last cycle the touched sequences
 * are written out whole, and the final decision either leaves the rejected spots out or restores
 * them before one more merge.
 */
#include "src/correct/outliers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "src/model/calc_counts.hpp"
#include "src/model/lsq.hpp"
#include "src/core/misc.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr const char* REJECT_LIST_FILE = "velno_rej.dat";
constexpr int CUTOFF_FIELD_WIDTH = 10;

// The sign of ISIG is the exclusion flag and its magnitude stays the esd, so a rejection can be
// undone without a saved copy.
bool is_valid_spot(int spot) { return G.ISIG[spot] >= 0.0; }

// Taking fabs first makes this repeatable: a spot that is already negative stays negative instead
// of flipping back to valid.
void reject_spot(int spot) { G.ISIG[spot] = -std::fabs(G.ISIG[spot]); }

// The outlier rule on one sequence whose deviation entries hold every spot's deviation.
void pick_worst_spot(std::vector<double>& deviation, int first, int last, double cutoff) {
  int worst = first;
  int valid = 0;
  std::array<int, 2> first_valid{};
  for (int j = first; j <= last; ++j) {
    // The counter moves on for valid spots alone and runs past 2, while just the first two indices
    // are stored; valid == 2 below therefore means exactly two.
    if (is_valid_spot(j) && ++valid <= 2) first_valid[static_cast<std::size_t>(valid - 1)] = j;
    // The comparison is strict, so of equal deviations the earlier spot wins.
    if (std::fabs(deviation[j]) > std::fabs(deviation[worst])) worst = j;
  }
  const double worst_deviation = deviation[worst];
  for (int j = first; j <= last; ++j) deviation[j] = 0.0;
  // A deviation equal to the cutoff still counts as an outlier. With a cutoff of 0 this never
  // returns, so each sequence keeps its worst spot. For example, three valid spots at 1.2, -6.5
  // and 3.0 with cutoff 5 become 0, -6.5 and 0; with cutoff 7 all three become 0.
  if (std::fabs(worst_deviation) < cutoff) return;
  deviation[worst] = worst_deviation;
  // With two valid spots nothing tells which one is wrong, so both are picked, the partner with
  // the opposite sign: 4 and -4 at cutoff 3 leave both entries nonzero.
  if (valid == 2) deviation[first_valid[0] == worst ? first_valid[1] : first_valid[0]] = -worst_deviation;
}

// Running sum, sum of squares and extremes of the listed deviations.
struct DeviationSums {
  int count = 0;
  double sum = 0.0, sum_squares = 0.0;
  // Starting values beyond the expected range, so that the first deviation added replaces both.
  double smallest = 1e6, largest = -1e6;

  void add(double d) {
    ++count;
    sum += d;
    sum_squares += d * d;
    smallest = std::min(smallest, d);
    largest = std::max(largest, d);
  }
};

// Mean and spread come from the running sums alone: deviations of 6 and -6 give a sum of 0 and
// squares of 72, hence a mean of 0 and a spread of sqrt(72 / 2) = 6.
void report_cycle(const DeviationSums& s) {
  screen_raw(fmt_count(s.count, 6) + " groups with a worst outlier above cutoff");
  if (s.count == 0) return;
  const double divisor = s.count < 2 ? 1.0 : s.count;
  const double mean = s.sum / divisor;
  // Rounding can make the difference slightly negative when the deviations are nearly equal; the
  // clamp keeps sqrt from returning NaN.
  const double spread = std::sqrt(std::max(0.0, s.sum_squares / divisor - mean * mean));
  screen_raw("   Ave=" + fmt_f(mean, 6, 1) + "  Spread=" + fmt_f(spread, 6, 1) + "  Min=" + fmt_f(s.smallest, 6, 1) +
             "  Max=" + fmt_f(s.largest, 6, 1) + "  (esds)");
}

// Entry 0 is skipped because spots are numbered from 1. After a survey with cutoff 0 the extremes
// are those of the sequences' picked spots.
void report_survey(const std::vector<double>& deviation) {
  double smallest = 1e6, largest = -1e6;
  for (std::size_t j = 1; j < deviation.size(); ++j) {
    smallest = std::min(smallest, deviation[j]);
    largest = std::max(largest, deviation[j]);
  }
  screen_line("Intensity outliers found " + fmt_f_signed(smallest, 6, 1) + " to" + fmt_f_signed(largest, 6, 1) +
              " esds from merged values");
}

// Asks for the next cutoff; false when the user ends the cycles (RETURN, a value <= 0 or the end
// of input).  A reply that is not a number repeats the question.
bool ask_cutoff(double& cutoff) {
  while (true) {
    screen_line("");
    screen_prompt("Cutoff (in esds) for rejecting outliers [RETURN = skip]: ");
    std::string reply;
    if (!console_read_line(reply) || reply.empty()) return false;
    if (read_fixed_field(reply, 1, CUTOFF_FIELD_WIDTH, 0, cutoff)) return cutoff > 0.0;
  }
}

// The next cutoff of the run: from the command line when it gave cutoffs (none in a batch run
// without them), else from the console.
bool next_cutoff(double& cutoff, std::size_t cycle) {
  const RunFlags& flags = G.FLAGS;
  if (!flags.cutoffs_given && !flags.batch) return ask_cutoff(cutoff);
  // Each command-line cutoff serves one cycle, in the order given; an empty list ends the cycles
  // before the first.
  if (cycle >= flags.outlier_cutoffs.size()) return false;
  cutoff = flags.outlier_cutoffs[cycle];
  screen_line("");
  screen_line("Cutoff (in esds) for rejecting outliers:" + fmt_f(cutoff, 8, 2));
  return true;
}

// Whether the outliers stay excluded: asked on the console unless the command line chose them.
bool exclude_outliers() {
  if (G.FLAGS.cutoffs_given || G.FLAGS.batch) return true;
  int answer = 1;
  ASK_YES_NO(answer, "Exclude outliers from output data?");
  return answer != 0;
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

struct SuspectList {
  int groups = 0;
  int lines = 0;
};

// Every spot of the suspect sequences, rejected ones included, with the deviations of a last
// survey of the current data.
SuspectList write_suspect_list(const std::vector<int>& suspect) {
  std::vector<double> deviation;
  // The rejections have been merged by now, so these deviations refer to the data without the
  // rejected spots. Cutoff 0 leaves a value on the picked spots of each sequence and 0 on its
  // other lines.
  GET_OUTLIERS(deviation, 0.0);
  AtomicFile file(SUSPECT_LIST_FILE);
  file.stream() << rejects_file_header();
  SuspectList list;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    if (suspect[iseq] == 0) continue;
    ++list.groups;
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      file.stream() << rejects_file_line(j, deviation[j]) << '\n';
      ++list.lines;
    }
  }
  file.commit();
  return list;
}

void log_outlier_analysis(const SuspectList& list, int rejected, bool exclude) {
  log_heading("Analysis of intensity outliers");
  log_line("");
  log_line(fmt_i(rejected, 6) + " outliers identified and written to " + quoted(BAD_LIST_FILE));
  log_line(std::string("These outliers should be checked and added to ") + quoted(REJECT_LIST_FILE));
  log_line("Outliers are part of " + fmt_count(list.groups, 4) + " suspect groups of equivalents");
  log_line("All " + fmt_count(list.lines, 5) + " reflections in these groups written to " + quoted(SUSPECT_LIST_FILE));
  log_line("");
  if (!exclude) {
    log_line("Outliers have NOT been removed from the data set");
    return;
  }
  log_line("Outliers have been removed from the data set");
  log_line("");
  log_line("Merge statistics with outliers removed:");
  LOG_LSQ_MERGE();
}

// The spots rejected in the cycles stay out or, when the user keeps them, become valid again;
// spots left out before the stage stay as they were.
void decide_exclusion(const SuspectList& list, const std::vector<int>& rejected_spots) {
  screen_line("Total of " + fmt_count(list.groups, 4) + " suspect groups of equivalents with outliers");
  screen_line("All " + fmt_count(list.lines, 5) + " reflections in these groups written to " +
              quoted(SUSPECT_LIST_FILE));
  screen_line("");
  screen_line("Merge statistics with outliers excluded:");
  // This must come before the question: the spots are still rejected here, so the user sees the
  // statistics of the exclusion being decided on.
  PRINT_LSQ_MERGE();
  screen_line("");
  const bool exclude = exclude_outliers();
  if (!exclude) {
    // Restoring from the list of this stage's rejections, not from every negative ISIG, is what
    // keeps earlier exclusions in place.
    for (int j : rejected_spots) G.ISIG[j] = std::fabs(G.ISIG[j]);
  }
  const int rejected = static_cast<int>(rejected_spots.size());
  G.NOUTLIERS_REMOVED = exclude ? rejected : 0;
  screen_line(fmt_i(rejected, 6) + (exclude ? " outliers have been removed" : " outliers will be included in final output"));
  // Spots may just have become valid again, so the merged intensities have to be rebuilt before
  // the log and later stages use them.
  CALC_ALL_COUNTS_SEQ();
  log_outlier_analysis(list, rejected, exclude);
}

}  // namespace

// Fills the vector afresh, indexed by spot number, with all deviations first and then reduces it
// sequence by sequence. It changes no ISIG, so it also serves as a pure survey when called with
// cutoff 0.
void GET_OUTLIERS(std::vector<double>& deviation, double cutoff) {
  deviation.assign(static_cast<std::size_t>(spots_in_sequences()) + 1, 0.0);
  for (int j = 1; j <= spots_in_sequences(); ++j) deviation[j] = normalised_deviation(j);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) pick_worst_spot(deviation, G.SEQ_FIRST[iseq], G.SEQ_LAST[iseq], cutoff);
}

// Takes the vector left by GET_OUTLIERS, where nonzero means picked. Marks in the suspect vector,
// indexed by sequence number, are added and never cleared here, so they accumulate over the
// cycles.
void MARK_OUTLIERS(const std::vector<double>& deviation, std::vector<int>& suspect, std::ostream& list) {
  DeviationSums sums;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      if (deviation[j] == 0.0) continue;
      list << rejects_file_line(j, deviation[j]) << '\n';
      sums.add(deviation[j]);
      suspect[iseq] = -1;
    }
  }
  report_cycle(sums);
  // All rejections of a cycle rest on the same survey; the merge follows once, after the last of
  // them.
  for (int j = 1; j <= spots_in_sequences(); ++j) {
    if (deviation[j] != 0.0) reject_spot(j);
  }
  CALC_ALL_COUNTS_SEQ();
}

// Runs the stage from the first survey to the final decision. It needs merged data, and the cycle
// order matters: survey at the cutoff, note the picked spots, then mark and merge, so that a lower
// second cutoff is judged against the merge the first one left.
void PROCESS_OUTLIERS() {
  screen_line("");
  std::vector<int> suspect(static_cast<std::size_t>(G.NSEQ) + 1, 0);
  std::vector<double> deviation;
  GET_OUTLIERS(deviation, 0.0);
  report_survey(deviation);

  std::optional<AtomicFile> bad_list;  // created at the first accepted cutoff
  std::vector<int> rejected_spots;
  double cutoff = 0.0;
  for (std::size_t cycle = 0; next_cutoff(cutoff, cycle); ++cycle) {
    if (!bad_list) {
      bad_list.emplace(BAD_LIST_FILE);
      bad_list->stream() << rejects_file_header();
    }
    GET_OUTLIERS(deviation, cutoff);
    for (int j = 1; j < static_cast<int>(deviation.size()); ++j) {
      // Collected over all cycles, since the vector is overwritten by the next survey and the
      // final decision needs the complete list.
      if (deviation[j] != 0.0) rejected_spots.push_back(j);
    }
    MARK_OUTLIERS(deviation, suspect, bad_list->stream());
  }
  screen_line("");
  // No cutoff was accepted, so nothing was rejected and neither list file is created.
  if (!bad_list) return;
  bad_list->commit();
  screen_line("");
  screen_line("Individual outliers written to " + quoted(BAD_LIST_FILE));

  const SuspectList list = write_suspect_list(suspect);
  // If the cutoffs picked nothing there is no decision to make: the question, the log section and
  // the update of NOUTLIERS_REMOVED are all passed over, though both list files have been written.
  if (list.groups > 0) decide_exclusion(list, rejected_spots);
}

}  // namespace velno
