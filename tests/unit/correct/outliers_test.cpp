/*
 * Exercises the outlier stage on twelve spots whose merged means and deviations can be worked out
 * by hand. The fixture loads the spots, flips the esd sign of the one rejected beforehand, merges,
 * and clears the captured screen and log text. The first tests call the selection and marking
 * steps directly; the later ones feed console answers to the whole stage and compare esds, screen,
 * log and the two list files. Throughout, a negative G.ISIG means the spot is left out of the
 * merge while its magnitude is kept, so rejecting and restoring are sign changes.
 */
#include "src/correct/outliers.hpp"

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/model/lsq.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_file;
using test::read_lines;

// (counts, esd) of one spot; a negative esd marks a spot rejected before the stage.
using Member = std::pair<double, double>;

// Four sequences whose spots share one model factor, so each merged value is the weighted mean
// of the counts and every deviation follows by hand:
//   1: 100 100 100 160, esd 10       mean 115: -1.5 -1.5 -1.5 +4.5
//   2: 100 130 70, esd 10            mean 100: 0 +3 -3 (a tie: the earlier spot wins)
//   3: 100 (esd 10) 160 (esd 20)     mean 112: -1.2 +2.4 (two valid spots)
//   4: 100, 400 rejected, 130        mean of the valid 115: -1.5 0 +1.5 (a tie, two valid)
const std::vector<std::vector<Member>> kSequences = {
    {{100, 10}, {100, 10}, {100, 10}, {160, 10}},
    {{100, 10}, {130, 10}, {70, 10}},
    {{100, 10}, {160, 20}},
    {{100, 10}, {400, -10}, {130, 10}},
};
// Must equal the total number of members in kSequences. Spots are numbered from 1 through all
// sequences: 1-4, 5-7, 8-9 and 10-12, so the spot rejected beforehand is number 11.
constexpr int kSpots = 12;

class OutlierTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = G.opt.LEXTI_CORR = false;
    G.IDATA_MODE = DATA_MODE_NORMAL;
    STORE_BASE_NAME("Si_");
    G.LPLAIN_NUMBERS = false;
    test::set_image_files(1, 7);
    test::set_spectrum(0.0, 10.0, {1.0, 1.0});
    test::SpotStoreBuilder store;
    for (const auto& members : kSequences) {
      for (std::size_t k = 0; k < members.size(); ++k) {
        // The sequence number becomes h and the position within the sequence becomes k, so a
        // listed "1 4 0" can be traced back to the fourth spot of sequence 1.
        const int iseq = store.open_sequence();
        store.add_spot({.hkl = {iseq, static_cast<int>(k) + 1, 0}, .counts = members[k].first,
                        .esd = std::fabs(members[k].second)});
      }
      store.close_sequence();
    }
    // Loading fills G.ISIG from the stored esds, which were passed as magnitudes, so the sign of a
    // rejected spot has to be put on afterwards.
    LOAD_LSQ_DATA(store.spot_count());
    int j = 0;
    for (const auto& members : kSequences) {
      for (const Member& m : members) {
        ++j;
        if (m.second < 0) G.ISIG[j] = -G.ISIG[j];
      }
    }
    // Merging has to follow the sign changes: sequence 4 then averages 100 and 130 to 115, without
    // the rejected 400.
    CALC_ALL_COUNTS_SEQ();
    // Drops whatever the setup printed, since several tests compare the complete screen or log
    // text.
    screen_.str("");
    log_.str("");
  }

  // Copies the esds without the unused element 0, so here spot j sits at index j - 1.
  std::vector<double> isig() const { return {G.ISIG.begin() + 1, G.ISIG.begin() + 1 + kSpots}; }

  // Runs the stage on the console answers.
  void run(const std::string& answers) {
    // The answers are consumed in order, one per line: cutoffs until a blank one ends the cycles,
    // then the reply to the exclude question if it is asked.
    set_console(answers);
    PROCESS_OUTLIERS();
  }

  test::TempDir dir_;
};

// h k l and the deviation shown by rejects-file entry lines.
std::vector<std::string> shown(const std::vector<std::string>& lines) {
  // Columns 40 to 51 hold h, k and l in four characters each, and the last ten hold the deviation,
  // as in "  4.5 esds". A line shorter than 40 characters makes substr throw.
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(line.substr(40, 12) + line.substr(line.size() - 10));
  return out;
}

// The same for the entries of a rejects file (after its three header lines).
std::vector<std::string> entries(const std::string& file) {
  const std::vector<std::string> lines = read_lines(file);
  return shown({lines.begin() + 3, lines.end()});
}

// The complete content of a list file without entries. Its three lines, the second one blank, are
// what entries() skips.
constexpr const char* kHeader =
    "Orvex Rejects File Version 2, Option 1\n\n"
    "Base-name                                  h   k   l   Comments ...\n";

// A sequence contributes its worst spot if that reaches the cutoff. With just two valid spots
// neither can be called the bad one, so the partner is picked too and gets the worst deviation
// with the opposite sign: spot 8 shows -2.4 although its own deviation is -1.2. Raising the cutoff
// drops sequence 4 (1.5) first, then sequence 3 (2.4), and at 4.6 sequence 1 (4.5) as well.
TEST_F(OutlierTest, RuleKeepsTheWorstSpotAndThePartnerOfTwoValidSpots) {
  const struct {
    double cutoff;
    std::vector<double> expected;  // spots 1..12
  } cases[] = {
      {0.0, {0, 0, 0, 4.5, 0, 3, 0, -2.4, 2.4, -1.5, 0, 1.5}},
      {2.0, {0, 0, 0, 4.5, 0, 3, 0, -2.4, 2.4, 0, 0, 0}},
      {2.9, {0, 0, 0, 4.5, 0, 3, 0, 0, 0, 0, 0, 0}},
      {4.6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<double> deviation;
    GET_OUTLIERS(deviation, c.cutoff);
    ASSERT_EQ(deviation.size(), static_cast<std::size_t>(kSpots) + 1);
    for (int j = 1; j <= kSpots; ++j) EXPECT_NEAR(deviation[j], c.expected[j - 1], 1e-9) << "cutoff " << c.cutoff << " spot " << j;
  }
}

TEST_F(OutlierTest, MarkingListsReportsRejectsAndMergesAgain) {
  std::vector<double> deviation;
  GET_OUTLIERS(deviation, 2.0);
  std::vector<int> suspect(5, 0);
  std::ostringstream list;
  MARK_OUTLIERS(deviation, suspect, list);

  EXPECT_NE(list.str().find("Si_007                                     1   4   0  ! wav= 1.00"), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(list.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(shown(lines), (std::vector<std::string>{"   1   4   0  4.5 esds", "   2   2   0  3.0 esds", "   3   1   0 -2.4 esds",
                                             "   3   2   0  2.4 esds"}));
  // Four picks, the two-spot sequence counted twice: mean 7.5/4, spread sqrt(40.77/4 - mean^2).
  EXPECT_EQ(screen_text(),
            "     4 groups with a worst outlier above cutoff\n"
            "   Ave=   1.9  Spread=   2.6  Min=  -2.4  Max=   4.5  (esds)\n");
  // Indexed by sequence number with slot 0 unused; -1 flags the sequences that lost a spot.
  // Sequence 4 stays 0 because its 1.5 is below the cutoff of 2.
  EXPECT_EQ(suspect, (std::vector<int>{0, -1, -1, -1, 0}));
  for (int j = 1; j <= kSpots; ++j) EXPECT_EQ(G.ISIG[j] < 0, j == 4 || j == 6 || j == 8 || j == 9 || j == 11) << j;
  EXPECT_NEAR(G.ISIG[8], -10.0, 1e-12);  // the magnitude survives
  // Without their outliers sequences 1 and 2 merge to 100 and 85.
  EXPECT_NEAR(G.ICALC[1], 100.0, 1e-9);
  EXPECT_NEAR(G.ICALC[5], 85.0, 1e-9);
}

// End of input, a blank line, zero and a negative number each end the stage at the first prompt.
// Unreadable text such as "x" brings the prompt back once more, and the blank line after it then
// skips.
TEST_F(OutlierTest, NoAcceptedCutoffChangesNothing) {
  const std::vector<double> before = isig();
  for (const char* answers : {"", "\n", "0\n", "-3\n", "    \n", "x\n\n"}) {
    screen_.str("");
    run(answers);
    const std::string prompt = "\n Cutoff (in esds) for rejecting outliers [RETURN = skip]: ";
    const std::string prompts = std::string(answers) == "x\n\n" ? prompt + prompt : prompt;
    // The range covers the picked spots rather than all deviations. The tie in sequence 2 goes to
    // +3, so its -3 does not appear and the minimum is the -2.4 of the partner in sequence 3.
    EXPECT_EQ(screen_text(), "\n Intensity outliers found   -2.4 to  +4.5 esds from merged values\n" + prompts + "\n")
        << answers;
    EXPECT_EQ(isig(), before) << answers;
  }
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(file_exists(BAD_LIST_FILE));
  EXPECT_FALSE(file_exists(SUSPECT_LIST_FILE));
}

// An accepted cutoff creates both files even when it picks nothing, unlike a skipped stage. The
// input ends after "50", which the next prompt treats like a blank line, and without outliers
// there is no exclude question.
TEST_F(OutlierTest, CutoffAboveEveryDeviationWritesEmptyLists) {
  const std::vector<double> before = isig();
  run("50\n");
  EXPECT_EQ(read_file(BAD_LIST_FILE), kHeader);
  EXPECT_EQ(read_file(SUSPECT_LIST_FILE), kHeader);
  const std::string screen = screen_text();
  EXPECT_NE(screen.find("[RETURN = skip]:      0 groups with a worst outlier above cutoff\n"), std::string::npos);
  EXPECT_NE(screen.find("\n\n Individual outliers written to \"velno_bad.lis\"\n"), std::string::npos);
  for (const char* absent : {"Ave=", "Total of", "Exclude"}) EXPECT_EQ(screen.find(absent), std::string::npos) << absent;
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(isig(), before);
}

// The answers are cutoff 4, cutoff 2, a blank line to end the cycles, and a blank reply to the
// exclude question, which counts as yes. Picks from both cycles accumulate in one list.
TEST_F(OutlierTest, TwoCyclesThenExclude) {
  run("4\n2\n\n\n");
  // Cycle 1 takes the 4.5 of sequence 1; cycle 2 the 3.0 of sequence 2 and both spots of sequence 3.
  EXPECT_EQ(entries(BAD_LIST_FILE), (std::vector<std::string>{"   1   4   0  4.5 esds", "   2   2   0  3.0 esds",
                                                              "   3   1   0 -2.4 esds", "   3   2   0  2.4 esds"}));
  // All spots of the three suspect sequences with a last survey: sequence 2 keeps 100 and 70.
  EXPECT_EQ(entries(SUSPECT_LIST_FILE),
            (std::vector<std::string>{"   1   1   0  0.0 esds", "   1   2   0  0.0 esds", "   1   3   0  0.0 esds",
                                      "   1   4   0  0.0 esds", "   2   1   0  1.5 esds", "   2   2   0  0.0 esds",
                                      "   2   3   0 -1.5 esds", "   3   1   0  0.0 esds", "   3   2   0  0.0 esds"}));
  const std::string screen = screen_text();
  // The second cycle picks 3.0, -2.4 and 2.4, giving mean 1.0 and spread sqrt(20.52/3 - 1) = 2.4.
  // The final totals count sequences instead of picks: three suspect groups with 4 + 3 + 2 = 9
  // spots.
  for (const char* expected :
       {"[RETURN = skip]:      1 groups with a worst outlier above cutoff\n   Ave=   4.5  Spread=   0.0  Min=   4.5  Max=   4.5  (esds)\n",
        "[RETURN = skip]:      3 groups with a worst outlier above cutoff\n"
        "   Ave=   1.0  Spread=   2.4  Min=  -2.4  Max=   3.0  (esds)\n",
        "\n Individual outliers written to \"velno_bad.lis\"\n"
        " Total of    3 suspect groups of equivalents with outliers\n"
        " All     9 reflections in these groups written to \"velno_sus.lis\"\n\n"
        " Merge statistics with outliers excluded:\n",
        " Exclude outliers from output data? [y/n]       4 outliers have been removed\n"}) {
    EXPECT_NE(screen.find(expected), std::string::npos) << expected << "\nin:\n" << screen;
  }
  // rfind with position 0 tests for a prefix, so the text is fixed up to "R =" while the merge
  // figures after it stay free.
  EXPECT_EQ(log_text().rfind("\n====== Analysis of intensity outliers ======\n\n"
                             "     4 outliers identified and written to \"velno_bad.lis\"\n"
                             "These outliers should be checked and added to \"velno_rej.dat\"\n"
                             "Outliers are part of    3 suspect groups of equivalents\n"
                             "All     9 reflections in these groups written to \"velno_sus.lis\"\n\n"
                             "Outliers have been removed from the data set\n\n"
                             "Merge statistics with outliers removed:\n  R =",
                             0),
            0u)
      << log_text();
  for (int j = 1; j <= kSpots; ++j) EXPECT_EQ(G.ISIG[j] < 0, j == 4 || j == 6 || j == 8 || j == 9 || j == 11) << j;
}

// One cycle at cutoff 2 rejects the same four spots, then "n" takes them back. The list of
// outliers is still written, and the log has no merge statistics for a reduced data set.
TEST_F(OutlierTest, AnswerNoRestoresEveryRejectedSpot) {
  run("2\n\nn\n");
  EXPECT_EQ(entries(BAD_LIST_FILE).size(), 4u);
  EXPECT_NE(screen_text().find("[y/n]       4 outliers will be included in final output\n"), std::string::npos);
  // Every spot the cycles rejected is back; the spot left out before the stage stays out.
  for (int j = 1; j <= kSpots; ++j) EXPECT_EQ(G.ISIG[j] < 0, j == 11) << j;
  EXPECT_NEAR(G.ICALC[1], 115.0, 1e-9);  // merged with its outlier again
  EXPECT_NE(log_text().find("\nOutliers have NOT been removed from the data set\n"), std::string::npos);
  EXPECT_EQ(log_text().find("Merge statistics with outliers removed"), std::string::npos);
}

}  // namespace
}  // namespace velno
