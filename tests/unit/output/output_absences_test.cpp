#include "src/output/output_absences.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/lsq.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

// A merged reflection of the test store: its indices, its merged intensity and the esds of its
// spots (a negative esd leaves the spot out).
struct Merged {
  Hkl hkl{};
  double intensity = 0.0;
  std::vector<double> spot_esds{2.0};
};

// Every spot lies at wavelength 1 and two-theta 90 with all corrections off and the nominal
// spectrum R(wav) = wav, so its factor is 1^4 / sin^2(45) = 2: a single spot of esd 2 gives a
// merged esd of 1, and intensity/esd is the intensity itself.
class AbsencesTest : public test::StoreTest {
 protected:
  void load(const std::vector<Merged>& reflections) {
    G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = G.opt.LEXTI_CORR = G.opt.LFILE_CORR = false;
    test::set_image_files(1, 1);
    test::set_spectrum(0.0, 1.0, {0.0, 1.0, 2.0, 3.0});
    test::SpotStoreBuilder store;
    for (const Merged& r : reflections) {
      for (double esd : r.spot_esds) store.add_spot({.hkl = r.hkl, .counts = r.intensity, .esd = std::abs(esd)});
      store.close_sequence();
    }
    LOAD_LSQ_DATA(store.spot_count());
    int spot = 0;
    for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
      const Merged& r = reflections[static_cast<std::size_t>(iseq - 1)];
      G.COUNTS_SEQ[iseq] = r.intensity;
      for (double esd : r.spot_esds) G.ISIG[++spot] = esd;
    }
    log_.str("");
  }

  // The verdict line of the log (the last line of the block).
  std::string verdict() const {
    const std::string log = log_text();
    const std::size_t start = log.rfind('\n', log.size() - 2);
    return log.substr(start + 1, log.size() - start - 2);
  }
};

TEST_F(AbsencesTest, ParityClassStatisticsFromHandBuiltStore) {
  load({
      {{0, 0, 2}, 10.0},
      {{2, 2, 0}, 20.0},
      {{6, 8, 0}, 30.0},                       // h^2 + k^2 + l^2 = 100 still counts
      {{11, 0, 0}, 500.0},                     // 121: too far out
      {{0, 1, 0}, 900.0, {-2.0, -2.0}},        // no valid spot, so no positive esd
      {{0, -3, 0}, 4.0},                       // parities of negative indices
      {{-1, 0, 1}, 3.0},
      {{1, 0, 0}, 7.0},                        // a single member: its own ratio
      {{1, 1, 1}, 5.0, {2.0, 2.0}},            // two spots: esd 1/sqrt(2), ratio 5 sqrt(2)
  });
  OUTPUT_SYSTEM_ABSENCES();
  // Means: eee (10 + 20 + 30) / 3; the tests are A 4, B 7, C 7, I 7.07, F 7 and 7.07 for the
  // halvings, so min 4 is not below max(2, 7.07 / 10).
  EXPECT_EQ(log_text(),
            "\n====== Search for odd/even systematic absences ======\n\n"
            "  hkl        eee   eeo   eoe   eoo   oee   oeo   ooe   ooo\n"
            "  Ave Ints  20.0   0.0   4.0   0.0   7.0   3.0   0.0   7.1 sig\n"
            "  Num Ave     3     0     1     0     1     1     0     1\n"
            "\n  No systematic absences found\n");
  EXPECT_EQ(screen_text(), "");
}

// One reflection per parity class (eee, eeo, ..., ooo) with the given intensity/esd; an empty
// entry leaves the class without reflections.
using ClassValues = std::array<std::optional<double>, 8>;

std::vector<Merged> one_per_class(const ClassValues& values) {
  std::vector<Merged> reflections;
  for (int c = 0; c < 8; ++c) {
    if (!values[static_cast<std::size_t>(c)]) continue;
    const auto index = [c](int bit) { return (c >> bit & 1) ? 1 : 2; };
    reflections.push_back({{index(2), index(1), index(0)}, *values[static_cast<std::size_t>(c)]});
  }
  return reflections;
}

struct VerdictCase {
  const char* name;
  ClassValues values;  // eee eeo eoe eoo oee oeo ooe ooo
  const char* verdict;
  bool on_screen;
  const char* shown_centring = "";  // the warning's centring that the primitive lattice lacks
};

// With a primitive lattice (the store's), a centring the absences show is warned of as well.
TEST_F(AbsencesTest, VerdictsByClassMeans) {
  const std::optional<double> none;
  const VerdictCase cases[] = {
      {"I classes weak", {50, 0.3, 0.3, 50, 0.3, 50, 50, 0.3},
       "Systematic absences are consistent with I centering", true, "I"},
      {"I classes negative beyond the threshold", {50, -1, -1, 50, -1, 50, 50, -1},
       "Systematic absences are consistent with I centering", true, "I"},
      {"F: every mixed class weak", {60, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 60},
       "Systematic absences are consistent with A centering B centering C centering F centering", true, "F"},
      {"C weak against max / 10", {100, 100, 3, 3, 3, 3, 100, 100},
       "Systematic absences are possibly consistent with C centering", true},
      {"C weak but not below max / 10", {20, 20, 2.5, 2.5, 2.5, 2.5, 20, 20}, "No systematic absences found",
       false},
      {"h odd weak, I just above the threshold", {30, 0.8, 0.8, 30, 0.4, 0.4, 0.4, 0.4},
       "Systematic absences are consistent with A halving", true},
      {"h odd weak, A and I within the threshold", {30, 0.65, 0.65, 30, 0.4, 0.4, 0.4, 0.4},
       "Systematic absences are consistent with A centering I centering A halving", true, "A or I"},
      {"C classes empty", {40, 40, none, none, none, none, 40, 40}, "HKLs appear to be generated using C centering",
       false, "C"},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    screen_.str("");
    load(one_per_class(c.values));
    OUTPUT_SYSTEM_ABSENCES();
    const std::string shown = c.shown_centring;
    const std::string warning = shown.empty() ? "" : "WARNING: Systematic absences show " + shown +
                                                         " centring, which the lattice in use (P) does not have: the "
                                                         "completeness and the files' space group assume P";
    EXPECT_EQ(verdict(), shown.empty() ? std::string("  ") + c.verdict : warning);
    EXPECT_NE(log_text().find("\n  " + std::string(c.verdict) + "\n"), std::string::npos);
    EXPECT_EQ(screen_text(), (c.on_screen ? std::string(" ") + c.verdict + "\n\n" : "") +
                                 (shown.empty() ? "" : " " + warning + "\n"));
  }
}

// A lattice that has the centring the absences show gets no warning; one without it does.
TEST_F(AbsencesTest, CentringWarningFollowsTheLatticeInUse) {
  const ClassValues c_weak = {40, 40, 0.2, 0.2, 0.2, 0.2, 40, 40};
  const ClassValues f_weak = {60, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 60};
  const struct {
    ClassValues values;
    int icentre;
    bool warned;
  } cases[] = {{c_weak, 4, false}, {c_weak, 6, false}, {c_weak, 5, true}, {c_weak, 2, true},
               {f_weak, 6, false}, {f_weak, 4, true}, {f_weak, 1, true}};
  for (const auto& c : cases) {
    reset_store();
    log_.str("");
    load(one_per_class(c.values));
    G.ICENTRE = c.icentre;
    OUTPUT_SYSTEM_ABSENCES();
    EXPECT_EQ(log_text().find("WARNING: Systematic absences show") != std::string::npos, c.warned) << c.icentre;
  }
}

}  // namespace
}  // namespace velno
