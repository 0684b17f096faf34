#include "src/output/output_pipeline.hpp"

#include <cmath>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/model/calc_counts.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/core/text_io.hpp"
#include "src/model/symm.hpp"
#include "src/output/merge_shells.hpp"
#include "src/output/reflection_formats.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

// The space group of each merging rule, from the tables of space groups: the rule's rotations
// with the lattice centring.
TEST_F(StoreTest, SpaceGroupOfTheMergingRule) {
  const struct {
    int itype, ifriedel, icentre;
    const char *hall, *name;
  } cases[] = {
      {5, 1, 1, "P 2 2", "P 2 2 2"},     // mmm
      {5, 0, 6, "F 2 2", "F 2 2 2"},     // 222, Friedel pairs apart: the same rotations
      {4, 1, 5, "I 4", "I 4"},           // 4/m with I centring
      {6, 1, 1, "P 6", "P 6"},           // 6/m
      {12, 1, 1, "P 1", "P 1"},          // -1
      {1, 0, 6, "F 2 2 3", "F 2 3"},     // cubic
      {10, 0, 4, "C 2y", "C 1 2 1"},     // monoclinic, b unique
      {11, 1, 1, "P 2", "P 1 1 2"},      // monoclinic, c unique
      {9, 1, 1, "P 2x", "P 2 1 1"},      // monoclinic, a unique
      {7, 1, 7, "R 3", "R 3:H"},         // trigonal on hexagonal axes, R centring
      {8, 1, 7, "P 3*", "R 3:R"},        // rhombohedral axes: the R lattice is primitive there
      {2, 1, 1, "P 4x", ""},             // a 4-fold along a has no tabulated setting
      {11, 0, 4, "C 2", "C 1 1 2"},      // c unique with C centring
      {3, 1, 5, "I 4y", ""},             // nor along b
  };
  for (const auto& c : cases) {
    G.opt.ITYPE = c.itype;
    G.opt.IFRIEDEL = c.ifriedel;
    G.ICENTRE = c.icentre;
    EXPECT_EQ(merging_rule_hall_symbol(), c.hall) << c.itype << " " << c.icentre;
    EXPECT_EQ(merging_space_group_name(), c.name) << c.itype << " " << c.icentre;
  }
}

// A named space group is taken only when it fits the merging rule: the same lattice centring
// and, with Friedel pairs merged, the same Laue class; without, the same rotations.
TEST_F(StoreTest, NamedSpaceGroupMustFitTheMergingRule) {
  const struct {
    int itype, ifriedel, icentre;
    const char* name;
    const char* misfit;  // empty: accepted
  } cases[] = {
      {5, 1, 1, "P 21 21 21", ""},
      {5, 0, 1, "P 21 21 21", ""},
      {5, 1, 1, "P m m 2", ""},                                    // mmm is its Laue class
      {5, 0, 1, "P m m 2", "P m m 2 (25) has another point group"},  // mm2 is not 222
      {5, 1, 1, "P b c a", ""},
      {5, 0, 1, "P b c a", "P b c a (61) is centrosymmetric, and Friedel pairs are not merged"},
      {5, 1, 5, "P 21 21 21", "P 21 21 21 (19) has another lattice centring"},
      {5, 1, 1, "P 1 21 1", "P 1 21 1 (4) has another point group"},
      {10, 1, 4, "C 1 2/c 1", ""},
      {10, 1, 4, "P 21/c", "P 1 21/c 1 (14) has another lattice centring"},
      {9, 1, 1, "P 21 1 1", ""},
      {11, 1, 1, "P 1 21 1", "P 1 21 1 (4) has another point group"},  // b unique, the rule c unique
      {7, 1, 7, "R 32", "R 3 2:H (155) has another point group"},
      {7, 1, 7, "R 3", ""},
      {5, 1, 1, "P 21 21 22", "no tabulated space group is named \"P 21 21 22\""},
  };
  for (const auto& c : cases) {
    G.opt.ITYPE = c.itype;
    G.opt.IFRIEDEL = c.ifriedel;
    G.ICENTRE = c.icentre;
    EXPECT_EQ(space_group_misfit(c.name, merging_rule_hall_symbol(), c.ifriedel == 1), c.misfit) << c.name;
  }
  G.opt.ITYPE = 5;
  G.opt.IFRIEDEL = 0;
  G.ICENTRE = 1;
  G.FLAGS.space_group = "P b c a";
  EXPECT_STOP(CHECK_SPACE_GROUP_CHOICE(),
              "ERROR: --space-group \"P b c a\" does not fit the merging rule " + trim_right(GET_CELL_TYPE(40)) +
                  " with P centring: P b c a (61) is centrosymmetric, and Friedel pairs are not merged");
  G.FLAGS.space_group = "P 21 21 21";
  CHECK_SPACE_GROUP_CHOICE();
}

// Checks the merged MTZ file argv[1] of every reflection of the box |h|, |k|, |l| <= argv[2]:
// rows sorted, one per reflection of gemmi's reciprocal asymmetric unit, each of them there, and
// without Friedel merging (argv[3] 0) I(-) given for exactly the acentric ones.
constexpr const char* ASU_CHECK_SCRIPT = R"PY(import sys
import gemmi, numpy
mtz = gemmi.read_mtz_file(sys.argv[1])
n, friedel = int(sys.argv[2]), sys.argv[3] == "1"
ops = mtz.spacegroup.operations()
asu = gemmi.ReciprocalAsu(mtz.spacegroup)
box = set(tuple(asu.to_asu([h, k, l], ops)[0]) for h in range(-n, n + 1) for k in range(-n, n + 1)
          for l in range(-n, n + 1) if (h, k, l) != (0, 0, 0))
rows = numpy.array(mtz, copy=False)
hkl = [tuple(int(v) for v in r[:3]) for r in rows]
faults = []
if hkl != sorted(box):
    faults.append("rows %d, asymmetric unit %d, outside %s" % (len(hkl), len(box), [h for h in hkl if h not in box][:5]))
if not friedel:
    minus = set(h for h, r in zip(hkl, rows) if not numpy.isnan(r[7]))
    acentric = set(h for h in box if not ops.is_reflection_centric(list(h)))
    if minus != acentric:
        faults.append("I(-) of %d rows, %d acentric" % (len(minus), len(acentric)))
print(mtz.spacegroup.xhm() + ": " + ("; ".join(faults) if faults else "ok"))
)PY";

// The merged rows of every merging rule with a tabulated space group, from Velno's own
// representatives of every reflection in a box, land in gemmi's asymmetric unit.
TEST_F(StoreTest, MergedRowsAreTheAsymmetricUnitOfEveryRule) {
  const test::TempDir dir;
  test::write_file(dir.path() / "check_asu.py", ASU_CHECK_SCRIPT);
  const int n = 4;
  for (int itype = 1; itype <= 12; ++itype) {
    for (const int ifriedel : {1, 0}) {
      G.opt.ITYPE = itype;
      G.opt.IFRIEDEL = ifriedel;
      G.ICENTRE = itype == 7 || itype == 8 ? 7 : 1;
      if (merging_space_group_name().empty()) continue;
      std::set<Hkl> representatives;
      for (int h = -n; h <= n; ++h)
        for (int k = -n; k <= n; ++k)
          for (int l = -n; l <= n; ++l)
            if (h != 0 || k != 0 || l != 0) representatives.insert(CALC_EQUIV_HKL({h, k, l}));
      std::vector<MergedReflection> rows;
      for (const Hkl& hkl : representatives) rows.push_back({hkl, 100.0 + hkl[0], 1.0 + 0.1 * std::abs(hkl[1]), 0});
      ReflectionSetInfo info;
      info.hall_symbol = merging_rule_hall_symbol();
      info.cell = itype == 8 ? std::array<double, 6>{6, 6, 6, 80, 80, 80} : std::array<double, 6>{6, 6, 6, 90, 90, 90};
      if (itype == 6 || itype == 7) info.cell = {6, 6, 8, 90, 90, 120};
      info.name = "asu";
      info.batch_numbers = {1};
      info.friedel_pairs_merged = ifriedel == 1;
      std::ostringstream unmerged, mmcif;
      {
        std::ofstream merged(dir.path() / "asu_mrg.mtz", std::ios::binary);
        write_reflection_files(info, rows, 0, [](const auto&) {}, {&merged, &unmerged, &mmcif, {}});
      }
      const test::ProcessResult check =
          test::run_process(test::SYSTEM_PYTHON, {"check_asu.py", "asu_mrg.mtz", std::to_string(n), std::to_string(ifriedel)},
                            dir.path());
      EXPECT_EQ(check.exit_status, 0) << check.err;
      EXPECT_EQ(check.out, merging_space_group_name() + ": ok\n") << itype << " Friedel " << ifriedel;
    }
  }
}

// A store of two sequences, one of them a single spot, before any refinement, outlier analysis
// or absence search.
class SummaryStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test::set_lorentz_only_model();
    test::set_image_files(2, 7);
    G.opt.ITYPE = 5;
    G.opt.IFRIEDEL = 1;
    G.CELL = {0.0, 10.0, 12.0, 8.0, 90.0, 90.0, 90.0};
    test::SpotStoreBuilder spots;
    spots.add_spot({{1, 2, 3}, 1, 400.0, 20.0});
    spots.add_spot({{-1, 2, 3}, 2, 420.0, 20.0});
    spots.close_sequence();
    spots.add_spot({{0, 0, 2}, 1, 100.0, 10.0});
    spots.close_sequence();
    for (int j = 1; j <= spots.spot_count(); ++j) {
      G.IOBS[j] = G.COUNTS[j];
      G.ISIG[j] = G.DCOUNTS[j];
    }
    PREPARE_FIXED_SPOT_FACTORS(spots.spot_count());
    CALC_ALL_COUNTS_SEQ();
  }
};

// The names and values of the options file velno.opt as the program writes it: key lines of
// comma-separated names, each followed by a line of their values ("dummy" holds no option).
std::vector<std::pair<std::string, std::string>> options_file_entries() {
  CREATE_OPTIONS_FILE();
  std::ifstream in(OPTIONS_FILE_NAME);
  std::vector<std::pair<std::string, std::string>> entries;
  std::string keys;
  std::string values;
  std::getline(in, keys);  // the version: its key line and its value
  std::getline(in, values);
  while (std::getline(in, keys) && std::getline(in, values)) {
    std::replace(keys.begin(), keys.end(), ',', ' ');
    std::replace(keys.begin(), keys.end(), ':', ' ');
    std::istringstream names(keys);
    std::istringstream numbers(values);
    std::string name;
    std::string value;
    while (names >> name && numbers >> value) {
      if (name != "dummy") entries.emplace_back(name, value);
    }
  }
  return entries;
}

// The summary's options are every option of the options file, with the values the run took: a
// refined uR is reported under the refinements, not as the option.
TEST_F(SummaryStoreTest, EveryOptionAsTheRunTookItAndNullForWhatIsNotKnown) {
  test::TempDir dir;
  G.opt.WAV_GAMMA = 123.5;
  G.opt.IVERBOSE = 1;
  G.opt.IHARM_OPT = HARM_METHOD_DECONVOLVE;
  G.opt.UR_LIN = 0.1;
  G.opt.DMIN = 0.7;  // a command-line setting, not in the options file
  KEEP_RUN_OPTIONS();
  const auto entries = options_file_entries();
  G.opt.UR_LIN = 0.1385;  // as an absorption refinement leaves it
  const nlohmann::json summary = nlohmann::json::parse(run_summary_text(shell_tables_of_store()));
  const nlohmann::json& options = summary.at("options");
  ASSERT_GE(entries.size(), 38u);
  for (const auto& [name, value] : entries) {
    ASSERT_TRUE(options.contains(name)) << name;
    if (value == "T" || value == "F") {
      EXPECT_EQ(options.at(name), value == "T") << name;
    } else {
      EXPECT_NEAR(options.at(name).get<double>(), std::stod(value), 1e-5) << name;
    }
  }
  EXPECT_EQ(options.at("UR_LIN"), 0.1);
  EXPECT_EQ(options.at("IHARM_OPT"), HARM_METHOD_DECONVOLVE);
  EXPECT_EQ(options.at("DMIN"), 0.7);
  EXPECT_TRUE(summary.at("data_set").at("run_mode").is_null());  // no run mode chosen
  EXPECT_EQ(summary.at("data_set").at("images"), nlohmann::json::parse("[7, 8]"));
  EXPECT_EQ(summary.at("data_set").at("merging_rule"), "Orthorhombic + Friedels");
  EXPECT_TRUE(summary.at("refinements").empty());
  EXPECT_TRUE(summary.at("systematic_absences").is_null());
  EXPECT_EQ(summary.at("outliers_removed"), 0);
  // A single reflection measured twice and one measured once: no CC1/2 of one pair.
  const nlohmann::json& overall = summary.at("shell_statistics").at("overall");
  EXPECT_EQ(overall.at("observations"), 3);
  EXPECT_EQ(overall.at("unique"), 2);
  EXPECT_TRUE(overall.at("CC_half").is_null()) << overall;
  EXPECT_TRUE(summary.at("shell_statistics").at("satellites").is_null());
  EXPECT_EQ(summary.at("files_written"), nlohmann::json::parse("[\"velno.opt\", \"velno_summary.json\"]"));
}

// Modulated data with the single spot a satellite: the satellites' table stands apart.
TEST_F(SummaryStoreTest, SatellitesHaveAShellTableOfTheirOwn) {
  G.IDATA_MODE = DATA_MODE_MODULATED;
  G.ITWIN[1] = G.ITWIN[2] = 1;
  G.ITWIN[3] = 2;
  const nlohmann::json shells = nlohmann::json::parse(run_summary_text(shell_tables_of_store())).at("shell_statistics");
  EXPECT_EQ(shells.at("overall").at("observations"), 2);
  EXPECT_EQ(shells.at("overall").at("unique"), 1);
  EXPECT_EQ(shells.at("shells").size(), 1u);
  const nlohmann::json& satellites = shells.at("satellites");
  EXPECT_EQ(satellites.at("overall").at("observations"), 1);
  EXPECT_EQ(satellites.at("overall").at("unique"), 1);
  EXPECT_TRUE(satellites.at("overall").at("completeness_percent").is_null());
  EXPECT_EQ(satellites.at("shells").size(), 1u);
}

TEST_F(SummaryStoreTest, NamesThatAreNotUtf8StillGiveASummary) {
  STORE_BASE_NAME("caf\xe9_");
  const nlohmann::json summary = nlohmann::json::parse(run_summary_text(shell_tables_of_store()));
  EXPECT_EQ(summary.at("data_set").at("name"), "caf\xef\xbf\xbd_");
}

}  // namespace
}  // namespace velno
