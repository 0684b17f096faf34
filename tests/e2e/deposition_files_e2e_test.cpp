// The deposition form of the reflection files of whole simulated runs: the two mmCIF blocks and
// the free set of the merged MTZ, read back by gemmi (its Python module and its command-line
// converter) and compared with the MTZ files, the intensity files and the run summary.
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_process;
using test::TempDir;
using test::write_file;

// The Python scripts below run under this interpreter, so it must be able to import gemmi, and
// numpy for two of them. No test looks for the modules first: a missing one shows up as a failed
// exit status of the script, not as a skipped test.
constexpr const char* PYTHON = test::SYSTEM_PYTHON;
// Used both to find out whether the command-line converter is installed and to run it from C++.
// The check script starts plain "gemmi" by PATH lookup instead, so changing this path does not
// change which program the script runs.
constexpr const char* GEMMI = "/usr/bin/gemmi";

// Checks "sim_sf.cif" against "sim_mrg.mtz", "sim_wav.mtz", the .int files and
// "velno_summary.json"; with argv[1] "cli" also converts each block back with `gemmi cif2mtz`.
// Prints "FAIL: ..." for each fault.
constexpr const char* MMCIF_CHECK_SCRIPT = R"PY(import json, subprocess, sys
import gemmi
import numpy

faults = []
def check(ok, what):
    if not ok:
        faults.append(what)
def near(a, b, decimals):
    return abs(a - b) <= 0.51 * 10 ** -decimals

mrg = gemmi.read_mtz_file("sim_mrg.mtz")
wav = gemmi.read_mtz_file("sim_wav.mtz")
wav.switch_to_original_hkl()
m = numpy.array(mrg, copy=False)
w = numpy.array(wav, copy=False)
mcol = {c.label: i for i, c in enumerate(mrg.columns)}
wcol = {c.label: i for i, c in enumerate(wav.columns)}
summary = json.load(open("velno_summary.json"))

doc = gemmi.cif.read("sim_sf.cif")
check([b.name for b in doc] == ["sim_sf", "sim_sf_unmerged"], "blocks %s" % [b.name for b in doc])
merged, unmerged = doc[0], doc[1]
check(len(merged.find_values("_diffrn_refln.index_h")) == 0, "unmerged rows in the merged block")
check(len(unmerged.find_values("_refln.index_h")) == 0, "merged rows in the unmerged block")

refln = merged.find("_refln.", ["index_h", "index_k", "index_l", "intensity_meas", "status"])
check(len(refln) == len(m), "_refln rows %d of %d" % (len(refln), len(m)))
for row, ref in zip(refln, m):
    check([int(row[i]) for i in range(3)] == [int(v) for v in ref[:3]], "_refln hkl")
    check(abs(float(row[3]) - ref[mcol["IMEAN"]]) <= 1e-4 * abs(ref[mcol["IMEAN"]]) + 1e-3, "_refln I")
    check(row[4] == ("f" if ref[mcol["FreeR_flag"]] == 0 else "o"), "_refln status")

diffrn = unmerged.find("_diffrn_refln.", ["index_h", "index_k", "index_l", "intensity_net", "wavelength",
                                          "pdbx_image_id"])
check(len(diffrn) == len(w), "_diffrn_refln rows %d of %d" % (len(diffrn), len(w)))
# The unmerged MTZ is sorted by its asymmetric-unit indices, the loop keeps the spots' order: the
# two hold the same spots by own hkl, wavelength and image.
def spot(h, k, l, wavelength, image):
    return (int(h), int(k), int(l), round(float(wavelength), 3), int(image))
check(sorted(spot(r[0], r[1], r[2], r[4], r[5]) for r in diffrn) ==
      sorted(spot(*r[0:3], r[wcol["LAMBDA"]], r[wcol["BATCH"]]) for r in w), "_diffrn_refln hkl, wavelength, image")
check(sorted(set(int(r[5]) for r in diffrn)) == sorted(b.number for b in wav.batches), "images")

lo, hi = w[:, wcol["LAMBDA"]].min(), w[:, wcol["LAMBDA"]].max()
expected = {"pdbx_monochromatic_or_laue_m_l": "L", "pdbx_diffrn_protocol": "LAUE",
            "pdbx_scattering_type": "neutron", "pdbx_wavelength_list": "%.3f-%.3f" % (lo, hi)}
for tag, value in expected.items():
    check(merged.find_value("_diffrn_radiation." + tag) == value,
          "%s %s" % (tag, merged.find_value("_diffrn_radiation." + tag)))
software = [tuple(r) for r in merged.find("_software.", ["classification", "name", "version"])]
check(("'data scaling'", "Velno", summary["version"]) in software, "software %s" % software)

def compare(values, shell, what):
    for key, text, decimals, scale in [("d_max", values[0], 3, 1), ("d_min", values[1], 3, 1),
                                       ("unique", values[2], 0, 1), ("multiplicity", values[3], 2, 1),
                                       ("completeness_percent", values[4], 1, 1),
                                       ("mean_I_over_sigma", values[5], 2, 1), ("Rmerge_percent", values[6], 4, 100),
                                       ("Rpim_percent", values[7], 4, 100), ("CC_half", values[8], 4, 1)]:
        check(near(shell[key] / scale, float(text), decimals), "%s %s: %s vs %s" % (what, key, text, shell[key]))
stats = summary["shell_statistics"]
overall = [merged.find_value("_reflns." + t) for t in
           ["d_resolution_low", "d_resolution_high", "number_obs", "pdbx_redundancy", "percent_possible_obs",
            "pdbx_netI_over_sigmaI", "pdbx_Rmerge_I_obs", "pdbx_Rpim_I_all", "pdbx_CC_half"]]
compare(overall, stats["overall"], "overall")
shells = merged.find("_reflns_shell.", ["d_res_low", "d_res_high", "number_unique_obs", "pdbx_redundancy",
                                         "percent_possible_obs", "meanI_over_sigI_obs", "Rmerge_I_obs",
                                         "pdbx_Rpim_I_all", "pdbx_CC_half"])
check(len(shells) == len(stats["shells"]) > 1, "%d shells" % len(shells))
for n, (row, shell) in enumerate(zip(shells, stats["shells"])):
    compare(list(row), shell, "shell %d" % (n + 1))

if sys.argv[1:] == ["cli"]:
    # gemmi's converter gives back each MTZ from its own block.
    subprocess.run(["gemmi", "cif2mtz", "-b", "sim_sf", "sim_sf.cif", "back_mrg.mtz"], check=True)
    subprocess.run(["gemmi", "cif2mtz", "-u", "-b", "sim_sf_unmerged", "sim_sf.cif", "back_wav.mtz"], check=True)
    back_m = gemmi.read_mtz_file("back_mrg.mtz")
    check(back_m.batches == [] or len(back_m.batches) == 0, "merged block converted as unmerged")
    bm = numpy.array(back_m, copy=False)
    bcol = {c.label: i for i, c in enumerate(back_m.columns)}
    check(len(bm) == len(m), "merged back %d of %d" % (len(bm), len(m)))
    if len(bm) == len(m):
        check((bm[:, :3] == m[:, :3]).all(), "merged back hkl")
        check(numpy.allclose(bm[:, bcol["IMEAN"]], m[:, mcol["IMEAN"]], rtol=1e-4, atol=1e-3), "merged back IMEAN")
        check(((bm[:, bcol["FreeR_flag"]] == 0) == (m[:, mcol["FreeR_flag"]] == 0)).all(), "merged back free set")
    back_w = gemmi.read_mtz_file("back_wav.mtz")
    back_w.switch_to_original_hkl()
    bw = numpy.array(back_w, copy=False)
    bcol = {c.label: i for i, c in enumerate(back_w.columns)}
    check(len(bw) == len(w) and len(back_w.batches) > 0, "unmerged back %d of %d" % (len(bw), len(w)))
    if len(bw) == len(w):
        # The same rows in another order: the MTZ is sorted, the loop (and so its conversion) is not.
        def rows_by_spot(a, col):
            keys = numpy.lexsort((a[:, col["I"]], a[:, col["BATCH"]], a[:, 2], a[:, 1], a[:, 0]))
            return a[keys]
        bs, ws = rows_by_spot(bw, bcol), rows_by_spot(w, wcol)
        check((bs[:, :3] == ws[:, :3]).all(), "unmerged back hkl")
        check(numpy.allclose(bs[:, bcol["I"]], ws[:, wcol["I"]], rtol=1e-4, atol=1e-3), "unmerged back I")

for f in faults[:20]:
    print("FAIL: " + f)
sys.exit(1 if faults else 0)
)PY";

// Prints the merged reflections of argv[1] with their FreeR_flag, one "h k l flag" line each.
constexpr const char* FLAGS_SCRIPT = R"PY(import sys
import gemmi
mtz = gemmi.read_mtz_file(sys.argv[1])
flags = mtz.column_with_label("FreeR_flag")
for (h, k, l), flag in zip(mtz.make_miller_array(), flags):
    print(h, k, l, int(flag))
)PY";

// Writes "reference.mtz": the merged reflections of argv[1] in another equivalent setting
// (h, -k, -l: a 2-fold of P 2 2 2), every tenth left out, flag 1 (the free set, as Phenix marks
// it) on reflections with h + 2k + 3l divisible by 7, else 0.
constexpr const char* REFERENCE_SCRIPT = R"PY(import sys
import gemmi
import numpy
mtz = gemmi.read_mtz_file(sys.argv[1])
mtz.add_column("FreeR_flag", "I")
data = numpy.array(mtz, copy=True)
data = data[numpy.arange(len(data)) % 10 != 3]
h, k, l = data[:, 0], data[:, 1], data[:, 2]
data[:, 1], data[:, 2] = -k, -l
data[:, -1] = ((h + 2 * k + 3 * l) % 7 == 0).astype(float)
mtz.set_data(data)
mtz.write_to_file("reference.mtz")
)PY";

// Holds no state: each test makes its own TempDir and passes it to these static helpers. The
// directory is what links the steps. simulate fills it first, velno or run_velno then works in it,
// and the Python scripts read the results there by bare file name, so the helpers have to be
// called in that order.
class DepositionFilesTest : public ::testing::Test {
 protected:
  // The seed is the only thing that varies between data sets; image and spot counts are fixed. The
  // function returns void because ASSERT_EQ needs that. A fatal failure leaves only this helper,
  // and the calling test goes on and will report further failures, so the first message is the one
  // to read.
  static void simulate(const TempDir& dir, const std::string& seed) {
    const test::ProcessResult sim = run_process(
        test::simulate_binary(), {"--seed", seed, "--images", "10", "--spots", "400", "--opt", "LEXTI_CORR=F"},
        dir.path());
    ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    // The suite input file stays for the next run.
    write_file(dir.path() / "___orvex_delete_files.in", "F\n");
  }
  // Gives back the exit status and output unchecked, which lets a test expect a refusal. Runs that
  // must succeed go through run_velno, unless the test wants the result itself. The flags follow
  // "--batch" in the order given.
  static test::ProcessResult velno(const TempDir& dir, const std::vector<std::string>& flags) {
    std::vector<std::string> args{"--batch"};
    args.insert(args.end(), flags.begin(), flags.end());
    return run_process(test::velno_binary(), args, dir.path());
  }
  static void run_velno(const TempDir& dir, const std::vector<std::string>& flags) {
    const test::ProcessResult run = velno(dir, flags);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  }
  // The script is written into the run directory and started there by its relative name. That name
  // becomes sys.argv[0], so args begin at sys.argv[1], where the scripts look for their argument.
  static test::ProcessResult python(const TempDir& dir, const char* name, const char* script,
                                    const std::vector<std::string>& args) {
    write_file(dir.path() / name, script);
    std::vector<std::string> all{name};
    all.insert(all.end(), args.begin(), args.end());
    return run_process(PYTHON, all, dir.path());
  }
  // hkl text -> flag of a merged MTZ.
  static std::map<std::string, int> flags_of(const TempDir& dir, const std::string& mtz) {
    const test::ProcessResult out = python(dir, "flags.py", FLAGS_SCRIPT, {mtz});
    // A non-fatal check, because ASSERT cannot be used in a function that returns a value. After a
    // failure the map holds only what was printed, possibly nothing, so callers that loop over it
    // also need a check on its size or on a count.
    EXPECT_EQ(out.exit_status, 0) << out.err;
    std::map<std::string, int> flags;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      // The last space separates the flag from the indices: "1 -2 3 0" gives the key "1 -2 3" and
      // the flag 0. Keys are thus three integers joined by single spaces, the form in which the
      // reference test rebuilds them for its lookup.
      const std::size_t last = line.rfind(' ');
      flags[line.substr(0, last)] = std::stoi(line.substr(last + 1));
    }
    return flags;
  }
  static bool have_gemmi_program() { return fs::exists(GEMMI); }
};

TEST_F(DepositionFilesTest, MmcifBlocksReadBackAsTheMtzFiles) {
  TempDir dir;
  simulate(dir, "11");
  // The free set is needed here: the check script reads the FreeR_flag column of the merged MTZ to
  // judge the status values in the mmCIF file.
  run_velno(dir, {"--free-set", "0.05"});
  // The script only compares its argument with "cli"; any other word, such as "module", leaves out
  // the conversions back to MTZ and keeps the other comparisons.
  const test::ProcessResult check =
      python(dir, "check_mmcif.py", MMCIF_CHECK_SCRIPT, {have_gemmi_program() ? "cli" : "module"});
  // Comes before the skip so that the comparisons made through the Python module still count on a
  // machine without the converter.
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  if (!have_gemmi_program()) GTEST_SKIP() << "no " << GEMMI << " for cif2mtz and the deposition check";
  // gemmi's deposition check of the pair: intensities match and the merged file has a free set.
  const test::ProcessResult depo =
      run_process(GEMMI, {"mtz2cif", "--depo", "--validate", "sim_mrg.mtz", "sim_wav.mtz", "depo.cif"}, dir.path());
  EXPECT_EQ(depo.exit_status, 0) << depo.out << depo.err;
  // The exit status alone would not show that the intensities were compared, so gemmi's own
  // message is looked for as well. It is expected on the error stream, and the test depends on its
  // exact wording.
  EXPECT_NE(depo.err.find("Intensities match."), std::string::npos) << depo.err;
}

// Two runs with the same seed must agree in both reflections and flags; a run with another seed
// must agree wherever it shares an hkl with the first. The second part shows that a flag does not
// depend on which other reflections were measured.
TEST_F(DepositionFilesTest, SeededFreeSetHasItsFractionAndTheSameFlagsInEveryDataSet) {
  TempDir first, rerun, other;
  simulate(first, "11");
  simulate(rerun, "11");
  simulate(other, "12");
  // Passes the fraction joined with "=", while the other tests pass it as a separate argument, so
  // both spellings are exercised.
  for (const TempDir* dir : {&first, &rerun, &other}) run_velno(*dir, {"--free-set=0.1"});
  const std::map<std::string, int> flags = flags_of(first, "sim_mrg.mtz");
  // Fatal because the statistics below mean little for a small or empty map. At 500 reflections 50
  // free ones are expected, with a tolerance of about 27.
  ASSERT_GT(flags.size(), 500u);
  int free = 0;
  for (const auto& [hkl, flag] : flags) {
    // A fraction of 0.1 gives ten flag values, 0 to 9, of which 0 marks the free set.
    EXPECT_TRUE(flag >= 0 && flag <= 9) << hkl << " flag " << flag;
    free += flag == 0 ? 1 : 0;
  }
  // Binomial: n p = 0.1 n within 4 standard deviations.
  const double n = static_cast<double>(flags.size());
  // The variance is n p (1 - p) = 0.09 n. For 1000 reflections this accepts 100 free ones within 4
  // * 9.49, or about 38.
  EXPECT_NEAR(free, 0.1 * n, 4.0 * std::sqrt(0.09 * n)) << free << " free of " << n;
  // Map equality compares the hkl keys too, so a reflection missing from either run fails as well
  // as a changed flag.
  EXPECT_EQ(flags_of(rerun, "sim_mrg.mtz"), flags);
  // Another data set of the crystal form: its reflections in common have the same flags.
  int common = 0;
  for (const auto& [hkl, flag] : flags_of(other, "sim_mrg.mtz")) {
    const auto found = flags.find(hkl);
    if (found == flags.end()) continue;
    ++common;
    EXPECT_EQ(flag, found->second) << hkl;
  }
  // Without this the loop could pass with no shared reflection at all.
  EXPECT_GT(common, 100);
}

// The reference is made from the program's own merged file, moved to an equivalent setting, so a
// copy by literal hkl would not give the expected flags. The first run has to come without a
// free-set option, since the script adds the FreeR_flag column itself.
TEST_F(DepositionFilesTest, FreeSetCopiedFromAReferenceKeepsItsFlagsByEquivalence) {
  TempDir dir;
  simulate(dir, "11");
  run_velno(dir, {});
  const test::ProcessResult made = python(dir, "reference.py", REFERENCE_SCRIPT, {"sim_mrg.mtz"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  // Moves the first run's output away, so the sim_mrg.mtz read below can only come from the second
  // run.
  fs::rename(dir.path() / "sim_mrg.mtz", dir.path() / "without_flags.mtz");
  const test::ProcessResult run = velno(dir, {"--free-set-from", "reference.mtz"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  const std::map<std::string, int> reference = flags_of(dir, "reference.mtz");
  const std::map<std::string, int> copied = flags_of(dir, "sim_mrg.mtz");
  int found_in_reference = 0;
  for (const auto& [hkl, flag] : copied) {
    int h = 0, k = 0, l = 0;
    std::istringstream(hkl) >> h >> k >> l;
    // Applies the script's change of setting: "2 3 -1" is looked up as "2 -3 1". The indices are
    // negated as integers, so a zero stays "0" and never becomes "-0", which would miss its key.
    const auto ref = reference.find(std::to_string(h) + " " + std::to_string(-k) + " " + std::to_string(-l));
    // Checked before the lookup, so it also covers reflections that the reference lacks; for those
    // the value itself is not compared.
    EXPECT_TRUE(flag == 0 || flag == 1) << hkl;
    if (ref == reference.end()) continue;
    ++found_in_reference;
    EXPECT_EQ(flag, ref->second) << hkl;
  }
  // The sign change is one to one, so equal counts mean that each reference reflection was met
  // exactly once.
  EXPECT_EQ(found_in_reference, static_cast<int>(reference.size()));
  // Makes sure that some reflections really had no counterpart. The script drops rows 3, 13, 23
  // and so on, so 100 rows would leave 90.
  EXPECT_GT(copied.size(), reference.size());
  const std::string log = read_file(dir.path() / "velno.lis");
  // The log must name the flag value taken as free, here 1 and not 0, and both counts, which are
  // built from the files just read.
  EXPECT_NE(log.find("FreeR_flag copied from reference.mtz (free set flag 1) for " +
                     std::to_string(reference.size()) + " of " + std::to_string(copied.size()) + " reflections"),
            std::string::npos)
      << log;
}

TEST_F(DepositionFilesTest, ReferenceWithoutFreeSetOrBothFreeSetFlagsAreRefused) {
  TempDir dir;
  simulate(dir, "11");
  // Run without a free-set option to provide the inputs of the cases: a merged MTZ with no
  // FreeR_flag column and an .hkl file that is not an MTZ.
  run_velno(dir, {});
  // The cases cover a readable MTZ without flags, a file of another format, and a directory. "."
  // does exist, yet it must be reported as not found.
  const struct {
    std::vector<std::string> flags;
    const char* error;
  } cases[] = {
      {{"--free-set-from", "sim_mrg.mtz"}, " ERROR: Free-set reference file \"sim_mrg.mtz\" has no FreeR_flag column\n"},
      {{"--free-set-from", "sim_mrg.hkl"}, " ERROR: Free-set reference file \"sim_mrg.hkl\" is not a readable MTZ file\n"},
      {{"--free-set-from", "."}, " ERROR: Unable to find free-set reference file \".\"\n"},
  };
  for (const auto& c : cases) {
    const test::ProcessResult run = velno(dir, c.flags);
    EXPECT_EQ(run.exit_status, 1) << c.error;
    // Only the start of the error stream is compared, so the message has to come first but other
    // text may follow it.
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
  // Gives sim_mrg.mtz a FreeR_flag column, so that the refusal below is due to the two options
  // together and not to an unusable reference.
  run_velno(dir, {"--free-set", "0.05"});
  const test::ProcessResult both = velno(dir, {"--free-set", "0.05", "--free-set-from", "sim_mrg.mtz"});
  EXPECT_EQ(both.exit_status, 1);
  EXPECT_TRUE(both.err.starts_with(" ERROR: --free-set and --free-set-from exclude each other\n")) << both.err;
}

}  // namespace
}  // namespace velno
