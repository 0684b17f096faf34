// The MTZ, mmCIF and JSON files of whole simulated runs, read back by independent readers
// (gemmi's and cctbx's Python modules and Python's json module) and compared with the run's
// HKL files, its intensity files and its log.
#include <filesystem>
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

// Each test simulates a data set in its own directory, runs velno on it there, and then compares
// the files that velno leaves behind. Most comparisons are done by the Python scripts, which take
// file names or switches as arguments and work by relative path. A checking script exits nonzero
// when it finds a fault and prints tab-separated facts that the test searches for. What a test can
// see without parsing, such as a log phrase or an absent file, it checks directly. The order is
// fixed: simulation, velno, readers.
constexpr const char* PYTHON = test::SYSTEM_PYTHON;

// Checks the MTZ and mmCIF files of base name argv[1] (Friedel pairs merged when argv[2] is 1,
// CELL_MULT argv[3]) against the HKL and intensity files of the directory; prints "FAIL: ..."
// for each fault.
constexpr const char* REFLECTION_CHECK_SCRIPT = R"PY(import glob, math, re, sys
import gemmi
import numpy

base, friedel, cell_mult = sys.argv[1], sys.argv[2] == "1", float(sys.argv[3])
faults = []
def check(ok, text):
    if not ok:
        faults.append(text)

def hkl_file(name, wide):
    rows = []
    for line in open(name):
        h, k, l = int(line[0:4]), int(line[4:8]), int(line[8:12])
        i, s = float(line[12:20]), float(line[20:28])
        rows.append((h, k, l, i, s, float(line[32:40])) if wide else (h, k, l, i, s))
    return rows

merged_hkl = hkl_file(base + "mrg.hkl", False)
unmerged_hkl = hkl_file(base + "wav.hkl", True)
check(len(merged_hkl) > 100 and len(unmerged_hkl) > len(merged_hkl), "too few reflections for the test")

# Merged MTZ: one row per reflection of gemmi's asymmetric unit in H, K, L order, the merged
# HKL file's rows within its rounding: IMEAN of a Friedel-merged row; without Friedel merging
# I(+) and I(-) the mates (a centric reflection in I(+) only) and IMEAN their weighted mean.
mrg = gemmi.read_mtz_file(base + "mrg.mtz")
sg = mrg.spacegroup
ops = sg.operations()
asu = gemmi.ReciprocalAsu(sg)
anomalous = [] if friedel else ["I(+)", "SIGI(+)", "I(-)", "SIGI(-)"]
check([c.label for c in mrg.columns] == ["H", "K", "L", "IMEAN", "SIGIMEAN"] + anomalous, "merged columns")
check(list(mrg.sort_order) == [1, 2, 3, 0, 0], "merged sort order %s" % list(mrg.sort_order))
expected = {}
for ref in merged_hkl:
    hkl, isym = asu.to_asu(list(ref[:3]), ops)
    plus = friedel or isym % 2 == 1 or ops.is_reflection_centric(hkl)
    check((tuple(hkl), plus) not in expected, "two merged rows of %s" % (ref[:3],))
    expected[(tuple(hkl), plus)] = ref[3:5]
def near(a, b):
    return abs(a[0] - b[0]) <= 0.05 + 1e-3 * abs(b[0]) and abs(a[1] - b[1]) <= 0.05 + 1e-3 * abs(b[1])
def weighted(p, m):
    if p is None or m is None:
        return p or m
    wp, wm = 1 / p[1] ** 2, 1 / m[1] ** 2
    return ((wp * p[0] + wm * m[0]) / (wp + wm), (wp + wm) ** -0.5)
merged_rows = numpy.array(mrg, copy=False)
keys = [tuple(int(v) for v in r[:3]) for r in merged_rows]
check(keys == sorted(set(keys)) and len(keys) == len(set(h for h, _ in expected)), "merged rows not one per sorted hkl")
for row, hkl in zip(merged_rows, keys):
    check(asu.is_in(list(hkl)), "merged hkl %s outside the asymmetric unit" % (hkl,))
    plus, minus = expected.get((hkl, True)), expected.get((hkl, False))
    if friedel:
        check(near(row[3:5], plus), "merged IMEAN %s vs %s" % (row, plus))
        continue
    for values, ref in ((row[5:7], plus), (row[7:9], minus)):
        check(numpy.isnan(values[0]) if ref is None else near(values, ref), "I(+)/I(-) %s vs %s %s" % (row, plus, minus))
    # IMEAN from the file's own I(+) and I(-), free of the HKL file's rounding.
    mates = [tuple(v) for v in (row[5:7], row[7:9]) if not numpy.isnan(v[0])]
    mean = weighted(*mates) if len(mates) == 2 else mates[0]
    check(abs(row[3] - mean[0]) <= 1e-4 * abs(mean[0]) + 1e-3 and abs(row[4] - mean[1]) <= 1e-4 * mean[1], "IMEAN %s" % row)
check(len(mrg.datasets) == 2 and mrg.datasets[1].wavelength > 0, "merged dataset")
friedel_history = any("Friedel pairs not merged" in h for h in mrg.history)
check(friedel_history != friedel, "Friedel history line")
print("spacegroup\t" + mrg.spacegroup.xhm())
print("space group number\t%d" % int(open(base + "mrg.mtz", "rb").read().split(b"SYMINF")[1].split()[3]))

# Unmerged MTZ: the lines of the unmerged HKL file, sorted by hkl in the asymmetric unit and ISYM,
# each spot's own hkl back from ISYM.
wav = gemmi.read_mtz_file(base + "wav.mtz")
labels = [c.label for c in wav.columns]
check(labels == ["H", "K", "L", "M/ISYM", "BATCH", "I", "SIGI", "LAMBDA", "MULT", "XDET", "YDET", "EXTINCTION",
                 "MINHARM", "MAXHARM", "OVERLAP"], "columns %s" % labels)
check([c.type for c in wav.columns] == list("HHHYBJQRIRRRIII"), "column types")
check(any(h.startswith("DWAVEL: the shortest wavelength written") for h in wav.history), "dataset wavelength history")
check(wav.nreflections == len(unmerged_hkl), "unmerged rows %d, HKL lines %d" % (wav.nreflections, len(unmerged_hkl)))
check(wav.spacegroup.xhm() == sg.xhm(), "unmerged space group")
check(list(wav.sort_order) == [1, 2, 3, 4, 0], "unmerged sort order %s" % list(wav.sort_order))
asu_rows = numpy.array(wav, copy=True)
for r in asu_rows:
    check(asu.is_in([int(r[0]), int(r[1]), int(r[2])]), "hkl %s outside the asymmetric unit" % r[:3])
sort_keys = [tuple(int(v) for v in r[:4]) for r in asu_rows]
check(sort_keys == sorted(sort_keys), "unmerged rows not sorted by H, K, L, M/ISYM")
wav.switch_to_original_hkl()
# Spots of the intensity files by file number and hkl: wavelength (times CELL_MULT, as Velno
# takes it), orders, x and y as read.
spots = {}
for name in glob.glob("*.int"):
    number = int(re.search(r"(\d+)\.int$", name).group(1))
    for line in open(name).readlines()[3:]:
        key = (number, int(line[0:4]), int(line[4:8]), int(line[8:12]))
        spots.setdefault(key, []).append((float(line[12:19]) * cell_mult, int(line[19:22]), float(line[22:30]),
                                          float(line[30:37])))
batches = sorted(b.number for b in wav.batches)
check(batches == sorted(set(int(k[0]) for k in spots)), "batches %s" % batches)
# Each batch: its shortest wavelength and the dispersion (longest - shortest) / shortest of its rows.
lambdas = {}
for r in asu_rows:
    lambdas.setdefault(int(r[4]), []).append(float(r[7]))
for b in wav.batches:
    lo, hi = min(lambdas[b.number]), max(lambdas[b.number])
    check(abs(b.floats[86] - lo) < 1e-6 and abs(b.floats[86] * (1 + b.floats[87]) - hi) < 1e-5,
          "batch %d wavelengths %s, %s for %s to %s" % (b.number, b.floats[86], b.floats[87], lo, hi))
    check(b.title.endswith("wavelengths %.3f to %.3f A" % (lo, hi)), "batch title " + b.title)
def by_spot(hkl, wav, i):
    return (hkl, round(wav, 3), i)
original_rows = sorted(numpy.array(wav, copy=False), key=lambda r: by_spot(tuple(int(v) for v in r[:3]), r[7], r[5]))
for row, ref in zip(original_rows, sorted(unmerged_hkl, key=lambda r: by_spot(r[:3], r[5], r[3]))):
    hkl = tuple(int(v) for v in row[:3])
    check(hkl == ref[:3], "unmerged hkl %s vs %s" % (hkl, ref[:3]))
    check(abs(row[5] - ref[3]) <= 0.05 + 1e-3 and abs(row[6] - ref[4]) <= 0.05 + 1e-3, "unmerged I %s vs %s" % (row, ref))
    check(abs(row[7] - ref[5]) <= 0.0005 + 1e-6, "LAMBDA %s vs %s" % (row[7], ref[5]))
    # The simulator labels a spot by the lowest order of its ray in its band, which holds Velno's.
    g = math.gcd(math.gcd(*hkl[:2]), hkl[2])
    check(int(row[12]) == g and int(row[13]) >= g, "harmonic range %s of %s" % (row[12:14], hkl))
    read = [s for s in spots.get((int(row[4]),) + hkl, []) if abs(s[0] - row[7]) < 0.0006]
    check(len(read) >= 1 and any(s[1] == int(row[8]) and abs(s[2] - row[9]) < 0.051 and abs(s[3] - row[10]) < 0.051
                                 for s in read), "no spot %s of file %d read as %s" % (hkl, int(row[4]), row[7:]))

print("multiple orders\t%d" % sum(1 for r in asu_rows if r[8] > 1))

# Merging by ISYM gives the merge's groups.  Without Friedel pairs merged, the parity of ISYM
# tells I(+) from I(-), except for centric reflections, whose Friedel mate is a rotation equivalent.
groups = set()
for r in asu_rows:
    hkl = (int(r[0]), int(r[1]), int(r[2]))
    groups.add((hkl, friedel or int(r[3]) % 2 == 1 or ops.is_reflection_centric(list(hkl))))
check(groups == set(expected), "%d groups by ISYM, %d merged" % (len(groups), len(expected)))

# mmCIF: the merged and unmerged loops (a block each), the cell, the symmetry and the wavelength.
block, unmerged_block = gemmi.cif.read(base + "sf.cif")
refln = block.find("_refln.", ["index_h", "index_k", "index_l", "intensity_meas", "intensity_sigma"])
check(len(refln) == len(merged_rows), "_refln rows %d" % len(refln))
for row, ref in zip(refln, merged_rows):
    check(tuple(int(row[i]) for i in range(3)) == tuple(int(v) for v in ref[:3]), "_refln hkl")
    check(abs(float(row[3]) - ref[3]) <= 0.05 + 1e-3 * abs(ref[3]), "_refln I %s vs %s" % (row[3], ref[3]))
diffrn = unmerged_block.find("_diffrn_refln.", ["index_h", "index_k", "index_l", "intensity_net"])
check(len(diffrn) == len(unmerged_hkl), "_diffrn_refln rows %d" % len(diffrn))
for row, ref in zip(diffrn, unmerged_hkl):
    check(tuple(int(row[i]) for i in range(3)) == ref[:3], "_diffrn_refln hkl")
check(block.find_value("_symmetry.space_group_name_H-M").strip("'") == sg.hm, "mmCIF space group")
wavelengths = block.find("_diffrn_radiation_wavelength.", ["wavelength"])
check(len(wavelengths) == 1 and abs(float(wavelengths[0][0]) - min(r[5] for r in unmerged_hkl)) < 0.0006, "mmCIF wavelength")
print("cell\t" + " ".join(block.find_value("_cell." + t) for t in
                          ["length_a", "length_b", "length_c", "angle_alpha", "angle_beta", "angle_gamma"]))

for f in faults[:20]:
    print("FAIL: " + f)
sys.exit(1 if faults else 0)
)PY";

// Opens both MTZ files with cctbx and prints for each: rows, batches, space group and labels.
constexpr const char* CCTBX_SCRIPT = R"PY(import sys
import iotbx.mtz
for name in sys.argv[1:]:
    m = iotbx.mtz.object(file_name=name)
    print("\t".join([name, str(m.n_reflections()), str(m.n_batches()),
                     m.space_group().type().lookup_symbol(), " ".join(m.column_labels())]))
)PY";

// Compares the summary with the log: every parameter of the final refinement, the last merge
// statistics and the shell table, at the log's decimals; prints "FAIL: ..." for each fault.
constexpr const char* SUMMARY_CHECK_SCRIPT = R"PY(import json, re, sys
summary = json.load(open("velno_summary.json"))
log = open("velno.lis").read()
faults = []
def check(ok, text):
    if not ok:
        faults.append(text)
def near(a, b, decimals):
    return a is not None and abs(a - b) <= 0.5 * 10 ** -decimals + 1e-9

stages = summary["refinements"]
check([s["stage"] for s in stages] == ["preliminary", "full", "final"], "stages")
check(all(s["outcome_text"] == "converged" and s["iterations"] > 0 and s["weighted_sum_of_squares"] > 0 for s in stages),
      "stage outcomes")
final = {p["name"]: p for p in stages[2]["parameters"]}
section = log.split("====== Final refinement of parameters ======")[1].split("======")[0]
lines = section.splitlines()

# The scale and spline tables: a label row, a value row and an esd row ("fixed" when not refined).
# name(key, n) names the n-th entry (from 1) of the table.
def table(label, name):
    checked = 0
    n = 0
    for row, line in enumerate(lines):
        if not line.startswith(label):
            continue
        keys = line.split()[2 if label == "File #" else 1:]
        values = lines[row + 1].split()[1:]
        esds = lines[row + 2].split()[1:]
        for k, v, e in zip(keys, values, esds):
            n += 1
            entry = name(k, n)
            p = final.get(entry)
            if e == "fixed":
                check(p is None, "%s is fixed in the log" % entry)
                continue
            check(p is not None and near(p["value"], float(v), 3) and near(p["esd"], float(e), 3),
                  "%s: %s vs %s(%s)" % (entry, p, v, e))
            checked += 1
    return checked
images = summary["data_set"]["images"]
files = table("File #", lambda k, n: "FILE_SCALE(%d)" % (images.index(int(k)) + 1))
points = table("Wav ", lambda k, n: "WAV_SPLINE(%d)" % n)
effic = re.findall(r"^ +(-?\d+\.\d+)\( *(\d+\.\d+)\)$", section.split("Efficiency parameters:")[1], re.M)
for i, (v, e) in enumerate(effic):
    p = final.get("EFF_COEF(%d)" % (i + 1))
    check(p is not None and near(p["value"], float(v), 4) and near(p["esd"], float(e), 4), "EFF_COEF %d" % (i + 1))
check(files + points + len(effic) == len(final), "%d of %d parameters in the log" % (files + points + len(effic), len(final)))
print("parameters\t%d" % len(final))

# The last merge statistics of the log: the corrected data, no outliers removed.
merge = re.findall(r"R = +(\d+\.\d) +\( *(\d+\.\d)\)%  wR2 = +(\d+\.\d) +\( *(\d+\.\d)\)%  GOOF = +(\d+\.\d)  \((.*?)reflns",
                   log)
for values, which in zip(merge[-2:], ["above_4_sigma", "all"]):
    m = summary["merge_statistics"][which]
    for key, v in zip(["R_percent", "R_expected_percent", "wR2_percent", "wR2_expected_percent", "GOOF"], values):
        check(near(m[key], float(v), 1), "%s %s: %s vs %s" % (which, key, m[key], v))
    check(m["reflections"] == int(values[5].split()[-1]), "%s reflections" % which)

# The last summary of the refined corrections.
spreads = re.findall(r"^  (\S.*?) +min= *(-?\d+\.\d)%  max= *(-?\d+\.\d)%  ave= *(-?\d+\.\d)%  st\.dev\.= *(-?\d+\.\d)%$",
                     log, re.M)[-5:]
check([c["correction"] for c in summary["correction_summary"]] == [s[0] for s in spreads], "corrections")
for c, s in zip(summary["correction_summary"], spreads):
    for key, v in zip(["min_percent", "max_percent", "mean_percent", "sd_percent"], s[1:]):
        check(near(c[key], float(v), 1), "%s %s: %s vs %s" % (c["correction"], key, c[key], v))

# The shell table.
rows = re.findall(r"^ *(\d+|Overall) +(\d+\.\d\d) +(\d+\.\d\d) +(\d+) +(\d+) +(\d+\.\d) +(\d+\.\d) +(\d+\.\d) +(\d+\.\d) +(\d+\.\d) +(\d+\.\d) +(\d\.\d\d\d)$",
                  log, re.M)
shells = summary["shell_statistics"]["shells"] + [summary["shell_statistics"]["overall"]]
check(len(rows) == len(shells), "%d shell rows, %d in the summary" % (len(rows), len(shells)))
keys = [("d_max", 2), ("d_min", 2), ("observations", 0), ("unique", 0), ("multiplicity", 1), ("completeness_percent", 1),
        ("mean_I_over_sigma", 1), ("Rmerge_percent", 1), ("Rmeas_percent", 1), ("Rpim_percent", 1), ("CC_half", 3)]
for row, shell in zip(rows, shells):
    for (key, decimals), text in zip(keys, row[1:]):
        check(near(shell[key], float(text), decimals), "shell %s %s: %s vs %s" % (row[0], key, shell[key], text))
print("shells\t%d" % len(rows))

check(summary["outliers_removed"] == 0, "outliers removed")
check(summary["warnings"] == [l.strip() for l in log.splitlines() if "WARNING:" in l], "warnings")
for f in faults[:20]:
    print("FAIL: " + f)
sys.exit(1 if faults else 0)
)PY";

// Merges the unmerged MTZ of base name argv[1] with gemmi and compares the means with the merged
// MTZ; checks the extinction factors against the unmerged HKL file, which is not corrected for
// them.  Prints the worst differences and "FAIL: ..." for each fault.
constexpr const char* GEMMI_MERGE_SCRIPT = R"PY(import sys
import gemmi
import numpy

base = sys.argv[1]
faults = []
def check(ok, text):
    if not ok:
        faults.append(text)

mrg = gemmi.read_mtz_file(base + "mrg.mtz")
wav = gemmi.read_mtz_file(base + "wav.mtz")
merged = gemmi.Intensities()
merged.read_mtz(mrg, gemmi.DataType.Mean)
unmerged = gemmi.Intensities()
unmerged.read_mtz(wav, gemmi.DataType.Unmerged)
unmerged.merge_in_place(gemmi.DataType.Mean)
asu = gemmi.ReciprocalAsu(mrg.spacegroup)
ops = mrg.spacegroup.operations()
want = {tuple(asu.to_asu(list(h), ops)[0]): (v, s)
        for h, v, s in zip(merged.miller_array, merged.value_array, merged.sigma_array)}
got = {tuple(h): (v, s) for h, v, s in zip(unmerged.miller_array, unmerged.value_array, unmerged.sigma_array)}
check(want.keys() == got.keys(), "%d merged reflections, %d merged by gemmi" % (len(want), len(got)))
common = [h for h in want if h in got]
worst_i = max(abs(got[h][0] - want[h][0]) / max(abs(want[h][0]), 1.0) for h in common)
worst_s = max(abs(got[h][1] - want[h][1]) / want[h][1] for h in common)
print("worst IMEAN %.1e SIGIMEAN %.1e" % (worst_i, worst_s))
check(worst_i < 1e-5 and worst_s < 1e-5, "gemmi's merge differs")

# The HKL file's intensity is the MTZ's times the extinction factor, to within the spot's residual
# times the change of the factor's slope; for strong rows that is well below 2 %.
rows = numpy.array(wav, copy=False)
labels = [c.label for c in wav.columns]
extinction = rows[:, labels.index("EXTINCTION")]
print("extinction %.3f to %.3f" % (extinction.min(), extinction.max()))
check(extinction.min() < 0.5 and extinction.max() <= 1.0, "extinction factors")
# Rows and HKL lines are paired by the spot's own hkl and wavelength (the MTZ is sorted); a row
# matches when one HKL line of its key does.
wav.switch_to_original_hkl()
rows = numpy.array(wav, copy=False)
def spot_key(h, k, l, wavelength):
    return (int(h), int(k), int(l), round(float(wavelength), 3))
hkl = {}
lines = open(base + "wav.hkl").read().splitlines()
for line in lines:
    hkl.setdefault(spot_key(line[0:4], line[4:8], line[8:12], line[32:40]), []).append(float(line[12:20]))
check(len(lines) == len(rows), "rows")
strong = [(hkl.get(spot_key(*row[0:3], row[7]), []), row[5] * row[11]) for row in rows if row[5] > 20 * row[6]]
check(len(strong) > 100, "strong rows")
check(all(any(abs(a - b) < 0.02 * b for a in candidates) for candidates, b in strong), "HKL file vs I * EXTINCTION")
for f in faults:
    print("FAIL: " + f)
sys.exit(1 if faults else 0)
)PY";

// Twinned data: OVERLAP marks the rows of the overlapped spots (ITWIN 12 in the intensity files),
// and the overlapped spots left out of the merge (batch 12 in the HKL file) are not rows.
constexpr const char* TWIN_OVERLAP_SCRIPT = R"PY(import glob, re, sys
import gemmi
import numpy

wav = gemmi.read_mtz_file("sim_wav.mtz")
wav.switch_to_original_hkl()
rows = numpy.array(wav, copy=False)
labels = [c.label for c in wav.columns]
overlap = labels.index("OVERLAP")
itwin = {}
for name in glob.glob("*.int"):
    number = int(re.search(r"(\d+)\.int$", name).group(1))
    for line in open(name).readlines()[3:]:
        f = line.split()
        itwin.setdefault((number, int(f[0]), int(f[1]), int(f[2])), []).append((float(f[4]), int(f[3])))
faults = 0
for r in rows:
    key = (int(r[4]), int(r[0]), int(r[1]), int(r[2]))
    codes = {code for w, code in itwin.get(key, []) if abs(w - r[7]) < 0.0006}
    if (12 not in codes) if r[overlap] == 1 else not (codes - {12}):
        faults += 1
hkl_lines = open("sim_wav.hkl").read().splitlines()
held_out = sum(1 for line in hkl_lines if int(line[28:32]) == 12)
print("rows\t%d\toverlap\t%d\theld out\t%d\tfaults\t%d" % (len(rows), int(rows[:, overlap].sum()), held_out, faults))
print("history\t" + "|".join(wav.history))
sys.exit(1 if faults or len(rows) != len(hkl_lines) - held_out else 0)
)PY";

// The completeness of velno.cif and of the shell table's overall row against cctbx's count of the
// reflections down to the smallest cell d-spacing of the merged ones (Friedel pairs merged when
// argv[1] is 1).
constexpr const char* COMPLETENESS_SCRIPT = R"PY(import re, sys
import iotbx.mtz
from cctbx import miller
friedel = sys.argv[1] == "1"
symmetry = iotbx.mtz.object(file_name="sim_mrg.mtz").crystals()[0].crystal_symmetry()
hkls = [(int(l[0:4]), int(l[4:8]), int(l[8:12])) for l in open("sim_mrg.hkl")]
d_min = min(symmetry.unit_cell().d(h) for h in hkls)
possible = miller.build_set(symmetry, anomalous_flag=not friedel, d_min=d_min * (1 - 1e-9)).size()
cif = float(re.search(r"^_diffrn_measured_fraction_theta_max +(\S+)$", open("velno.cif").read(), re.M).group(1))
shell = float(re.findall(r"^Overall +\S+ +\S+ +\d+ +\d+ +\S+ +(\S+) ", open("velno.lis").read(), re.M)[-1])
print("possible\t%d\tmeasured\t%d\tcif\t%.3f\tshells\t%.1f" % (possible, len(hkls), cif, shell))
ok = abs(cif - len(hkls) / possible) < 0.0005 + 1e-9 and abs(shell - 100.0 * len(hkls) / possible) < 0.05 + 1e-9
sys.exit(0 if ok else 1)
)PY";

// GoogleTest builds a new fixture object for every TEST_F, so no test sees another's files. The
// scripts depend on that: they use fixed names such as sim_wav.hkl and collect intensity files
// with a glob for *.int, which must find those of one simulation only.
class PipelineFilesTest : public ::testing::Test {
 protected:
  // The result is void because GoogleTest's ASSERT macros can only be used in functions that
  // return nothing. A failed ASSERT leaves this helper alone; the test that called it carries on
  // with its next statement.
  void simulate(const std::vector<std::string>& extra) {
    // The fixed seed keeps the data the same from run to run. The 10 images come back as the batch
    // count expected from cctbx, and the reflection script needs more than 100 merged rows, so
    // changes to these numbers reach into the tests below.
    std::vector<std::string> args{"--seed", "11", "--images", "10", "--spots", "400"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The simulator runs in the test's directory so that velno, started there later without any
    // file names, finds its input.
    const test::ProcessResult sim = run_process(test::simulate_binary(), args, dir_.path());
    ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  }
  // Runs velno with the menu and the outlier cutoff left with RETURN.
  void run_velno() {
    // The last argument is the program's standard input, one newline for each of the two
    // questions. If velno asked a further question, the input would have to grow here and in the
    // tests that start velno themselves.
    const test::ProcessResult run = run_process(test::velno_binary(), {}, dir_.path(), "\n\n");
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  }
  // Stores the script in the test's directory and runs it there. The script name goes first, so
  // the first entry of args is sys.argv[1]. Python searches the script's own directory first when
  // importing, so a script must not be named after a module it needs: a gemmi.py here would hide
  // the real gemmi. The result is returned unchecked, leaving the caller to judge the exit status
  // and search the output.
  test::ProcessResult python(const char* script_name, const char* script, const std::vector<std::string>& args) {
    write_file(dir_.path() / script_name, script);
    std::vector<std::string> all{script_name};
    all.insert(all.end(), args.begin(), args.end());
    return run_process(PYTHON, all, dir_.path());
  }
  // Working directory of every process a test starts, and the place where the scripts are stored.
  TempDir dir_;
};

// The plain case, with Friedel pairs merged and the space group left to velno. Two separate MTZ
// readers have to agree with the HKL files, so a file that merely suits one library's reading does
// not pass.
TEST_F(PipelineFilesTest, OrthorhombicFilesReadBackAsTheHklFiles) {
  // Down to WAV_LO = 0.5 the spots with two superposed orders above 1 Angstrom are kept.
  simulate({"--opt", "WAV_LO=0.5", "--dmin", "0.6"});
  // Must follow the simulation and precede the readers, since the HKL, MTZ, mmCIF and log files
  // compared below all come from this run.
  run_velno();
  // The arguments are the base name, Friedel pairs merged, and a wavelength factor of 1. With
  // pairs merged the script files each HKL row under its asymmetric unit hkl alone, so a second
  // row with the same hkl is a fault. Merged values may differ by 0.05 plus a thousandth of the
  // value: an intensity of 200 by 0.25.
  const test::ProcessResult check = python("check_reflections.py", REFLECTION_CHECK_SCRIPT, {"sim_", "1", "1"});
  // The script lists at most 20 faults but exits with 1 for any number of them. An uncaught Python
  // exception also gives a nonzero status, with its traceback on standard error, which is why both
  // streams go into the message.
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  // The tab and the newline enclose the whole name, so a longer symbol such as P 2 2 21 would not
  // match.
  EXPECT_NE(check.out.find("spacegroup\tP 2 2 2\n"), std::string::npos) << check.out;
  // The script takes this number from the raw bytes of the file's SYMINF record instead of from
  // gemmi, so it tests what was stored and not what a library derives from the operations.
  EXPECT_NE(check.out.find("space group number\t16\n"), std::string::npos) << check.out;
  // The script counts the rows with MULT above 1, and a count of zero would leave the checks on
  // higher orders without a case. The low wavelength limit provides them: a ray with its first
  // order at 1.2 Angstrom has its second at 0.6, still above 0.5.
  EXPECT_EQ(check.out.find("multiple orders\t0\n"), std::string::npos) << check.out;
  // Without a named space group the log has to say that P 2 2 2 stands for the merging point
  // group, so that a reader does not take it for the crystal's own group. The test with
  // --space-group expects the other wording.
  test::expect_in_order(read_file(dir_.path() / "velno.lis"),
                        {"(space group P 2 2 2) written", "Space group: the merging point group"});

  // One call opens both files, and the script prints one line per file in the order of the
  // arguments.
  const test::ProcessResult cctbx = python("open_with_cctbx.py", CCTBX_SCRIPT, {"sim_mrg.mtz", "sim_wav.mtz"});
  // Asserted and not just expected, because the remaining checks only search this output and would
  // add nothing after a failed start.
  ASSERT_EQ(cctbx.exit_status, 0) << cctbx.err;
  // The line count of an HKL file serves as the expected row count. For the merged file this works
  // because Friedel pairs are merged; with the mates apart, I(+) and I(-) are two HKL lines but a
  // single MTZ row.
  const std::string merged_lines = std::to_string(test::read_lines(dir_.path() / "sim_mrg.hkl").size());
  const std::string unmerged_lines = std::to_string(test::read_lines(dir_.path() / "sim_wav.hkl").size());
  // The whole line is compared: rows, batches, symbol and labels. A merged file has no batches,
  // hence the 0, and with Friedel pairs merged there are no I(+) and I(-) columns.
  EXPECT_NE(cctbx.out.find("sim_mrg.mtz\t" + merged_lines + "\t0\tP 2 2 2\tH K L IMEAN SIGIMEAN\n"), std::string::npos)
      << cctbx.out;
  // cctbx names the M/ISYM column M_ISYM.
  EXPECT_NE(cctbx.out.find("sim_wav.mtz\t" + unmerged_lines +
                           "\t10\tP 2 2 2\tH K L M_ISYM BATCH I SIGI LAMBDA MULT XDET YDET EXTINCTION MINHARM "
                           "MAXHARM OVERLAP\n"),
            std::string::npos)
      << cctbx.out;
}

// Here the parity of ISYM matters: odd means I(+), even I(-). Centric reflections are the
// exception and stand in I(+) only. With the 2-fold along b these are the h0l, as the rotation
// takes h0l to -h0-l, which is also the Friedel mate.
TEST_F(PipelineFilesTest, FriedelPairsApartKeepTheirOwnGroups) {
  // Monoclinic with C centring, b unique, Friedel pairs not merged: I(+) and I(-) apart; the
  // cell lengths and wavelengths multiplied by CELL_MULT.
  simulate({"--class", "10", "--centring", "C", "--friedel", "0", "--cell", "11.3,9.6,7.9,90,104.5,90", "--opt",
            "CELL_MULT=1.01"});
  run_velno();
  // The 0 makes the script expect I(+) and I(-) columns and recompute IMEAN from them with weights
  // 1/sigma squared: 100 with sigma 1 and 110 with sigma 2 give 102 with sigma 0.894. The 1.01
  // scales the wavelengths read from the intensity files, so 1.000 there is looked for as 1.010 in
  // LAMBDA.
  const test::ProcessResult check = python("check_reflections.py", REFLECTION_CHECK_SCRIPT, {"sim_", "0", "1.01"});
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  // The full symbol names all three axes, so it also shows that b was kept as the unique axis.
  EXPECT_NE(check.out.find("spacegroup\tC 1 2 1\n"), std::string::npos) << check.out;
  // The lengths are the simulated ones times 1.01, for example 11.3 to 11.4130 and 7.9 to 7.9790,
  // while the angles stay as they were. The values come from the mmCIF file, so they show that the
  // factor has reached it.
  EXPECT_NE(check.out.find("cell\t11.4130 9.6960 7.9790 90.0000 104.5000 90.0000\n"), std::string::npos) << check.out;
  // With 0 cctbx counts Friedel mates as separate possible reflections, in line with the HKL file,
  // where each mate has its own line. The resolution limit is lowered by one part in 1e9 so that
  // rounding does not drop the reflection lying exactly on it. If 900 of 1000 were measured,
  // velno.cif should say 0.900 and the shell table 90.0.
  const test::ProcessResult completeness = python("completeness.py", COMPLETENESS_SCRIPT, {"0"});
  EXPECT_EQ(completeness.exit_status, 0) << completeness.out << completeness.err;
  // gemmi's own merge of the unmerged file gives the merged file's I(+) and I(-).
  const test::ProcessResult validate = run_process("/usr/bin/gemmi", {"mtz2cif", "--validate", "sim_mrg.mtz",
                                                                      "sim_wav.mtz", "check.cif"}, dir_.path());
  // This phrase shows that gemmi treated the merged file as separate I(+) and I(-), so the match
  // required next concerns the mates and not only their mean.
  EXPECT_NE(validate.err.find("merged I+/I-"), std::string::npos) << validate.out << validate.err;
  EXPECT_NE(validate.err.find("Intensities match."), std::string::npos) << validate.out << validate.err;
}

// The corrected intensities are in the MTZ files, while the unmerged HKL file keeps them
// uncorrected, so both relations are tested: unmerged to merged MTZ, and MTZ to HKL through the
// EXTINCTION column.
TEST_F(PipelineFilesTest, ExtinctionCorrectedRowsMergeToTheMergedFile) {
  // Strong extinction (the strongest spot corrected about 4x), refined with its true model.
  simulate({"--exti", "38", "--exti-opt", "3", "--opt", "LEXTI_CORR=T", "--opt", "IEXTI_OPT=3"});
  run_velno();
  // The script merges the unmerged rows with gemmi and allows a relative difference of 1e-5;
  // intensities below 1 in size are measured against 1, so that values near zero do not inflate
  // the ratio. Then it multiplies each strong row by its factor: 4000 with EXTINCTION 0.25 must
  // lie within 20 of 1000 in the HKL file. It also demands a factor below 0.5, which proves that
  // the correction was really at work.
  const test::ProcessResult merge = python("gemmi_merge.py", GEMMI_MERGE_SCRIPT, {"sim_"});
  EXPECT_EQ(merge.exit_status, 0) << merge.out << merge.err;
  // A second opinion from the gemmi program, which applies its own limits instead of the script's.
  // The check.cif it writes is a by-product that nothing reads.
  const test::ProcessResult validate =
      run_process("/usr/bin/gemmi", {"mtz2cif", "--validate", "sim_mrg.mtz", "sim_wav.mtz", "check.cif"}, dir_.path());
  // gemmi reports its check on standard error.
  EXPECT_EQ(validate.exit_status, 0) << validate.err;
  // Required besides the exit status, as it shows that the comparison was made and came out equal.
  EXPECT_NE(validate.err.find("Intensities match."), std::string::npos) << validate.out << validate.err;
}

// Covers the one case in these tests where the unmerged MTZ may have fewer rows than its HKL file
// has lines.
TEST_F(PipelineFilesTest, OverlappedTwinSpotsAreMarked) {
  simulate({"--mode", "twinned"});
  run_velno();
  // The script matches each row to the intensity files by file number, hkl and wavelength within
  // 0.0006. A row with OVERLAP 1 needs a matching spot of code 12, and any other row a matching
  // spot of a different code. The row count must equal the HKL lines less those of batch 12: 500
  // lines with 30 held out leave 470 rows.
  const test::ProcessResult check = python("twin_overlap.py", TWIN_OVERLAP_SCRIPT, {});
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  // At least one marked row is needed, since with none the check of the marked rows would pass
  // without testing anything.
  EXPECT_EQ(check.out.find("\toverlap\t0\t"), std::string::npos) << check.out;
  // The script joins the history lines with bars, so the leading bar ties the text to the start of
  // a line.
  EXPECT_NE(check.out.find("|OVERLAP 1: an overlapped twin spot"), std::string::npos) << check.out;
  // The counterpart of the modulated test: each note may appear only for the kind of data it
  // describes.
  EXPECT_EQ(check.out.find("Modulation satellites"), std::string::npos) << check.out;
}

// Satellites go to HKL files of their own, so somebody who has only the MTZ file must learn from
// its history that they exist and where.
TEST_F(PipelineFilesTest, HistorySaysWhereTheSatellitesAre) {
  simulate({"--mode", "modulated"});
  run_velno();
  // The file is binary, but its history is stored as plain text, so searching the raw bytes is
  // enough and no reader is needed.
  const std::string mtz = read_file(dir_.path() / "sim_wav.mtz");
  // The sentence and the two file names are searched for separately, so the test does not fix how
  // they are spread over the history lines.
  for (const char* text : {"Modulation satellites are not in these files but in their own:", "sim_sat_mrg.hkl",
                           "sim_sat_wav.hkl"})
    EXPECT_NE(mtz.find(text), std::string::npos) << text;
  // These data are not twinned, so the explanation of the overlap mark must be absent.
  EXPECT_EQ(mtz.find("OVERLAP 1"), std::string::npos);
}

// P 21 21 21 and P 2 2 2 share the point group and the primitive lattice and differ only in the
// screw axes. The same reflections are therefore equivalent in both, and the name can change
// without changing the merge.
TEST_F(PipelineFilesTest, NamedSpaceGroupIsWrittenWhenItFitsTheMergingRule) {
  simulate({"--opt", "LEXTI_CORR=F"});
  // Started directly because run_velno passes no options; the two newlines answer the same
  // questions as there.
  const test::ProcessResult run =
      run_process(test::velno_binary(), {"--space-group", "P 21 21 21"}, dir_.path(), "\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  // The arguments are those of the P 2 2 2 case. The script takes the symmetry from the merged MTZ
  // itself and requires the unmerged MTZ and the mmCIF file to name the same group, so it needs no
  // word of the option.
  const test::ProcessResult check = python("check_reflections.py", REFLECTION_CHECK_SCRIPT, {"sim_", "1", "1"});
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("spacegroup\tP 21 21 21\n"), std::string::npos) << check.out;
  // P 2 2 2 has number 16, so 19 shows that the stored number follows the name given.
  EXPECT_NE(check.out.find("space group number\t19\n"), std::string::npos) << check.out;
  const std::string log = read_file(dir_.path() / "velno.lis");
  // The log must credit the option as the source of the name, in place of the merging point group
  // it mentions otherwise.
  test::expect_in_order(log, {"(space group P 21 21 21) written", "Space group: the crystal's, as named by --space-group"});
  // cctbx works out its symbol from the stored operations, so this shows that the screw
  // translations were written and not just the name.
  const test::ProcessResult cctbx = python("open_with_cctbx.py", CCTBX_SCRIPT, {"sim_mrg.mtz"});
  EXPECT_NE(cctbx.out.find("\tP 21 21 21\t"), std::string::npos) << cctbx.out << cctbx.err;
}

// A wrong name has to stop the run, not fall back to the merging point group with a warning.
TEST_F(PipelineFilesTest, NamedSpaceGroupThatDoesNotFitIsRefused) {
  // One simulation serves all the names, because a refused run leaves its input in place and
  // writes no merged file.
  simulate({});
  // The names fail in different ways: P 1 21 1 has too few rotations, I 2 2 2 has the right
  // rotations but the wrong centring, and P 21 21 22 is not the symbol of any space group. All
  // have to end in the same message.
  for (const char* name : {"P 1 21 1", "I 2 2 2", "P 21 21 22"}) {
    const test::ProcessResult run = run_process(test::velno_binary(), {"--space-group", name}, dir_.path(), "\n\n");
    EXPECT_NE(run.exit_status, 0) << name;
    // The streams are joined so that the test does not depend on which of them carries the error.
    const std::string said = run.out + run.err;
    // The message must repeat the name as it was typed, in quotes, so that a user can spot a slip.
    EXPECT_NE(said.find(std::string("ERROR: --space-group \"") + name + "\" does not fit the merging rule"),
              std::string::npos)
        << said;
    // The refusal must come before the merged data are written. As the names share a directory, a
    // file left by one of them would also fail this check for those after it.
    EXPECT_FALSE(fs::exists(dir_.path() / "sim_mrg.hkl")) << name;
  }
}

// The summary holds unrounded numbers and the log rounded ones, so they are compared to half a
// unit of the log's last decimal: 1.2344 agrees with a printed 1.234, but 1.2350 does not.
TEST_F(PipelineFilesTest, SummaryNumbersAreTheLogs) {
  simulate({"--opt", "LEXTI_CORR=F"});
  run_velno();
  // The script also counts: the refined entries found in the log must add up to the parameters of
  // the final stage, and entries marked fixed must be missing from the summary. A file scale is
  // numbered by the image's place in the list, so with images 1, 3 and 4 the last is
  // FILE_SCALE(3). Where the log repeats a table of statistics, the last one counts.
  const test::ProcessResult check = python("check_summary.py", SUMMARY_CHECK_SCRIPT, {});
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  // The count includes the row marked Overall, so it stands for ten resolution shells.
  EXPECT_NE(check.out.find("shells\t11\n"), std::string::npos) << check.out;
  // Every file of the run up to the summary, the summary last.
  const std::string summary = read_file(dir_.path() / "velno_summary.json");
  // The closing quote after each name keeps it from matching a longer one. The summary lists
  // itself as well, so the list has to be complete before the file is written.
  test::expect_in_order(summary, {"\"files_written\": [", "\"sim_mrg.hkl\"", "\"sim_wav.hkl\"", "\"velno.cif\"",
                                  "\"sim_mrg.mtz\"", "\"sim_wav.mtz\"", "\"sim_sf.cif\"", "\"velno_summary.json\""});
}

// Here b and c are equal, as a 4-fold along a requires, so the data are sound and only the table
// of space groups has no entry for the setting.
TEST_F(PipelineFilesTest, RuleWithoutATabulatedSpaceGroupWarnsAndWritesNoMtz) {
  // A 4-fold along a has no tabulated setting: the run goes on and says so.
  simulate({"--class", "2", "--cell", "7.5,10.4,10.4,90,90,90"});
  // Started directly because the output is needed below, and run_velno does not hand it back.
  const test::ProcessResult run = run_process(test::velno_binary(), {}, dir_.path(), "\n\n");
  // The missing files are no error, so the status must still be 0.
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  // Kept as one string because it is looked for twice, on standard output and in the summary. It
  // names the operations and the merging rule, which tells the user what could not be matched.
  const std::string warning =
      "WARNING: MTZ and mmCIF files not written: no tabulated space group has the operations of P 4x "
      "(merging rule Tetragonal(a axis) + Friedels, P centring)";
  EXPECT_NE(run.out.find(warning), std::string::npos) << run.out;
  // The three files are left out together, since each of them has to state a space group.
  for (const char* name : {"sim_mrg.mtz", "sim_wav.mtz", "sim_sf.cif"}) EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
  const std::string summary = read_file(dir_.path() / "velno_summary.json");
  // With the quotes around it the warning must be a complete JSON string, neither cut short nor
  // joined to other text.
  EXPECT_NE(summary.find("\"" + warning + "\""), std::string::npos);
  // The summary must not list files that were not written. The warning itself does not disturb
  // this search, as it has MTZ in capitals and without a dot.
  EXPECT_EQ(summary.find(".mtz"), std::string::npos);
}

}  // namespace
}  // namespace velno
