// MTZ and mmCIF reflection files through gemmi and the JSON run summary.
#include "src/output/output_pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/correct/correct_data.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/model/lsq.hpp"
#include "src/output/merge_shells.hpp"
#include "src/core/misc.hpp"
#include "src/output/output_results.hpp"
#include "src/output/reflection_formats.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

using json = nlohmann::ordered_json;  // members in the order written

// Rotation part of the Hall symbol of each class's point group (ITYPE 1..12).
constexpr const char* ROTATIONS[] = {"2 2 3", "4x", "4y", "4", "2 2", "6", "3", "3*", "2x", "2y", "2", "1"};

// The trailing blanks are trimmed because the name is joined into sentences and messages as well
// as written on its own in the summary.
std::string merging_rule_name() { return trim_right(GET_CELL_TYPE(40)); }

// The data set's base name with letters, digits, '_', '-' and '.' only, for names inside files.
std::string plain_name(const std::string& text) {
  // Each other character gives one underscore, and those at the end are dropped again: "lyso (2) "
  // is trimmed, becomes "lyso__2_" and is returned as "lyso__2".
  std::string name;
  for (const char c : trim_right(text)) {
    // The cast is needed because std::isalnum is undefined for a negative char, which a byte above
    // 127 is where char is signed.
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ? c : '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  // An empty name, or one made up only of replaced characters, has nothing left after the
  // underscores are popped, so a fixed name stands in.
  return name.empty() ? "velno" : name;
}

// Completeness and the R values pass through as they are stored, as fractions; only the JSON
// summary turns them into percentages.
MergingShell merging_shell(const ShellStats& s) {
  // The values are matched to the members of MergingShell by position alone. Most are plain
  // numbers, so a changed order in either place could still compile and put a statistic under the
  // wrong heading.
  return {s.dmax, s.dmin, s.nobs, s.nuniq, s.multiplicity, s.completeness, s.mean_i_over_sigma,
          s.rmerge, s.rmeas, s.rpim, s.cc_half};
}

// The caller passes the main reflections' table, so satellites do not enter these statistics.
MergingStatistics merging_statistics(const MergeShells& m) {
  MergingStatistics stats;
  for (const ShellStats& s : m.shells) stats.shells.push_back(merging_shell(s));
  stats.overall = merging_shell(m.overall);
  return stats;
}

// A wavelength in Angstrom with three decimals, as wide as it needs.
std::string wavelength_text(double wav) { return trim(fmt_f(wav, 16, 3)); }

// What the history says about the Laue data: the wavelength range and how the dataset and batch
// wavelengths were chosen, the band of the harmonic range, the twin overlaps and the satellites.
std::vector<std::string> laue_history(const std::string& base_name, const UnmergedExtent& extent) {
  // The entries become consecutive history lines and some sentences run over two or more of them,
  // so their order matters. An MTZ history record holds 80 characters, which is the limit to keep
  // in mind when a text is extended.
  std::vector<std::string> lines{
      "Laue data: wavelengths " + wavelength_text(extent.shortest_wav) + " to " +
          wavelength_text(extent.longest_wav) + " A",
      "DWAVEL: the shortest wavelength written; each batch its shortest and range",
      "MINHARM, MAXHARM: orders of the primitive reflection within " + wavelength_text(G.opt.WAV_LO) + " to " +
          wavelength_text(G.opt.WAV_HI) + " A"};
  if (G.IDATA_MODE == DATA_MODE_TWINNED) {
    lines.push_back("OVERLAP 1: an overlapped twin spot, whose counts hold a reflection of each twin;");
    lines.push_back("those left out of the merge are in the unmerged HKL file only (batch 12)");
  }
  // The data mode has a single value, so a history holds either the twin lines or the satellite
  // lines, not both.
  if (G.IDATA_MODE == DATA_MODE_MODULATED) {
    lines.push_back("Modulation satellites are not in these files but in their own:");
    lines.push_back(base_name + "sat_mrg.hkl");
    lines.push_back(base_name + "sat_wav.hkl");
  }
  return lines;
}

// Where the files' space group comes from, for the log and the MTZ history.
std::string space_group_origin() {
  return G.FLAGS.space_group.empty()
             ? "Space group: the merging point group (--space-group names the crystal's)"
             : "Space group: the crystal's, as named by --space-group";
}

// The dataset wavelength is the shortest one written (as in the CIF file); the history gives the
// whole range.
ReflectionSetInfo reflection_set_info(const std::string& base_name, double multiplier, const UnmergedExtent& extent,
                                      const ShellTables& shells) {
  // Both limits come from the extent of the unmerged rows, not from the WAV_LO and WAV_HI options,
  // which the history quotes separately as the harmonic band.
  const double lo = extent.shortest_wav;
  const double hi = extent.longest_wav;
  ReflectionSetInfo info;
  // The Hall symbol is that of the merging rule even when the user named a space group; that name
  // travels separately in info.space_group, which stays empty when none was given.
  info.hall_symbol = merging_rule_hall_symbol();
  const double m = G.opt.CELL_MULT;
  // CELL_MULT scales the three lengths only, since a uniform scaling leaves the angles alone: a
  // length of 50.0 with a multiplier of 1.01 becomes 50.5.
  info.cell = {G.CELL[1] * m, G.CELL[2] * m, G.CELL[3] * m, G.CELL[4], G.CELL[5], G.CELL[6]};
  info.name = plain_name(G.BASE_NAME);
  info.base_name = base_name;
  // FILE_NUMBER is indexed from 1 and batch_numbers from 0, so image i has its batch number at
  // position i - 1.
  for (int i = 1; i <= G.NFILES; ++i) info.batch_numbers.push_back(G.FILE_NUMBER[static_cast<std::size_t>(i)]);
  info.wavelength = lo;
  // This assignment replaces the whole history, so it has to precede the push_back calls that
  // extend it.
  info.history = {"From Velno " VELNO_VERSION ", merging rule " + merging_rule_name()};
  for (std::string& line : laue_history(base_name, extent)) info.history.push_back(std::move(line));
  // No blank is written after "by" because the nine-character field supplies it: 1.5 is written as
  // four blanks and "1.500".
  info.history.push_back("Intensities multiplied by" + fmt_f(multiplier, 9, 3));
  info.friedel_pairs_merged = G.opt.IFRIEDEL == 1;
  info.laue_band = {lo, hi};
  info.xray = G.FLAGS.xray;
  info.software_version = VELNO_VERSION;
  info.merging = merging_statistics(shells.main);
  info.free_set = {G.FLAGS.free_set_fraction, G.FLAGS.free_set_reference};
  info.space_group = G.FLAGS.space_group;
  info.history.push_back(space_group_origin());
  return info;
}

// Handed to write_reflection_files as a callback, so that the writer can share out its work
// without knowing how threads are run here. The chunks are numbered from 0 and the upper bound is
// the last one: 4 chunks give the indices 0 to 3.
void run_chunks_on_threads(int chunks, const std::function<void(int)>& work) {
  for_each_index_in_parallel(0, chunks - 1, 1, work);
}

// The commit comes after the whole text has been passed to the stream, so an exception before it
// leaves the file uncommitted.
void write_text_file(const std::string& name, const std::string& text) {
  AtomicFile file(name);
  file.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  file.commit();
}

// Only warns, on the screen and in the log; the caller must return by itself, and the run goes on
// without these files.
void warn_no_pipeline_files(const std::string& reason) {
  both_line("");
  both_line("WARNING: MTZ and mmCIF files not written: " + reason);
}

// ---- Run summary.

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Any mode other than twinned or modulated is reported as normal.
const char* data_mode_name() {
  switch (G.IDATA_MODE) {
    case DATA_MODE_TWINNED: return "twinned";
    case DATA_MODE_MODULATED: return "modulated";
    default: return "normal";
  }
}

// An unknown mode gives a null pointer, which the caller must test before it makes a JSON string
// of it.
const char* run_mode_name() {
  switch (G.RUN_MODE) {
    case RUN_MODE_SUITE: return "suite";
    case RUN_MODE_INTERACTIVE: return "interactive";
    case RUN_MODE_MTZ: return "mtz";
    default: return nullptr;
  }
}

// Builds the arrays first and then the object. Unknown values are written as null rather than left
// out, so the same members are present in every summary; both branches of each choice are wrapped
// in json to give them a common type.
json data_set_json() {
  json images = json::array();
  for (int i = 1; i <= G.NFILES; ++i) images.push_back(G.FILE_NUMBER[static_cast<std::size_t>(i)]);
  // This is the stored cell without CELL_MULT, so its lengths differ from those in the MTZ and CIF
  // files whenever the multiplier is not 1.
  json cell = json::array();
  for (int i = 1; i <= 6; ++i) cell.push_back(G.CELL[static_cast<std::size_t>(i)]);
  const char* run_mode = run_mode_name();
  return {{"name", trim_right(G.BASE_NAME)},
          {"run_mode", run_mode ? json(run_mode) : json(nullptr)},
          {"data_mode", data_mode_name()},
          {"instrument", G.INSTRUMENT_KNOWN ? json(instrument_name()) : json(nullptr)},
          {"experiment_date", G.EXPT_DATE.empty() ? json(nullptr) : json(trim_right(G.EXPT_DATE))},
          {"images", images},
          {"cell", cell},
          {"centring", std::string(1, centring_letter())},
          {"merging_rule", merging_rule_name()},
          {"reflections", G.NSEQ}};
}

// Each table entry holds a pointer to a member of one of several types, and the visit writes the
// value with its own JSON type. The values come from G.RUN_OPTIONS, not from the G.opt used
// elsewhere here. An option missing from OPTION_FIELDS does not reach the summary.
json options_json() {
  json options = json::object();
  for (const OptionField& field : OPTION_FIELDS) {
    std::visit([&](auto member) { options[field.name] = G.RUN_OPTIONS.*member; }, field.member);
  }
  return options;
}

// Every code outside 0 to 3 reads as failed; the number itself is written beside the text, so the
// exact code is not lost.
const char* outcome_name(int outcome) {
  switch (outcome) {
    case 0: return "converged";
    case 1: return "stationary point";
    case 2: return "iteration limit";
    case 3: return "poor convergence";
    default: return "failed";
  }
}

// The refinements whose results the run kept, in order: a whole run has the preliminary, full and
// final one.
json refinements_json() {
  const std::vector<LsqRunRecord> records = kept_lsq_run_records();
  json stages = json::array();
  for (std::size_t n = 0; n < records.size(); ++n) {
    const LsqRunRecord& r = records[n];
    json parameters = json::array();
    for (std::size_t i = 0; i < r.parameters.size(); ++i) {
      // The labels and esds may be shorter than the parameters: with 5 parameters and 3 esds, the
      // last two get NAN, which number_or_null writes as null because JSON has no NaN. A missing
      // label becomes an empty name.
      parameters.push_back({{"name", i < r.labels.size() ? r.labels[i] : ""},
                            {"value", number_or_null(r.parameters[i])},
                            {"esd", number_or_null(i < r.esds.size() ? r.esds[i] : NAN)}});
    }
    // A record without a stage name is numbered by its position from 1, so an unnamed second
    // record is called "refinement 2".
    stages.push_back({{"stage", r.stage.empty() ? "refinement " + std::to_string(n + 1) : r.stage},
                      {"outcome", r.outcome},
                      {"outcome_text", outcome_name(r.outcome)},
                      {"iterations", r.iterations},
                      {"observations", r.nobs},
                      {"weighted_sum_of_squares", number_or_null(r.weighted_sum_of_squares)},
                      {"parameters", parameters}});
  }
  return stages;
}

// These statistics are written unscaled under their percent names, unlike the shell statistics,
// which are multiplied by 100.
json merge_json(const MergeStats& m) {
  return {{"R_percent", number_or_null(m.R)},        {"R_expected_percent", number_or_null(m.R_EXP)},
          {"wR2_percent", number_or_null(m.WR2)},    {"wR2_expected_percent", number_or_null(m.WR2_EXP)},
          {"GOOF", number_or_null(m.GOOF)},          {"reflections", m.NREF}};
}

// The merge statistics of the corrected data after the outlier analysis, as the CIF gives them.
json final_merge_json() {
  // The "4" in the member name is fixed text, so it must be kept in step with MERGE_SIGMA_CUT.
  // Both calls cover the full range of sequences, 1 to NSEQ.
  return {{"above_4_sigma", merge_json(CALC_LSQ_MERGE_SEQ(1, G.NSEQ, MERGE_SIGMA_CUT))},
          {"all", merge_json(CALC_LSQ_MERGE_SEQ(1, G.NSEQ, -1.0))}};
}

// Fractions become percentages here: an rmerge of 0.083 is written as 8.3. CC_half keeps its own
// scale. A statistic that could not be computed stays NaN through the multiplication and ends as
// null.
json shell_json(const ShellStats& s) {
  return {{"d_max", number_or_null(s.dmax)},
          {"d_min", number_or_null(s.dmin)},
          {"observations", s.nobs},
          {"unique", s.nuniq},
          {"multiplicity", number_or_null(s.multiplicity)},
          {"completeness_percent", number_or_null(100.0 * s.completeness)},
          {"mean_I_over_sigma", number_or_null(s.mean_i_over_sigma)},
          {"Rmerge_percent", number_or_null(100.0 * s.rmerge)},
          {"Rmeas_percent", number_or_null(100.0 * s.rmeas)},
          {"Rpim_percent", number_or_null(100.0 * s.rpim)},
          {"CC_half", number_or_null(s.cc_half)}};
}

json shell_table_json(const MergeShells& m) {
  json shells = json::array();
  for (const ShellStats& s : m.shells) shells.push_back(shell_json(s));
  return {{"shells", shells}, {"overall", shell_json(m.overall)}};
}

// The main reflections' table, with the satellites' own table under "satellites" (null without).
json shells_json(const ShellTables& t) {
  json tables = shell_table_json(t.main);
  tables["satellites"] = t.satellites.overall.nuniq > 0 ? shell_table_json(t.satellites) : json(nullptr);
  return tables;
}

// The spreads are stored as fractions, so a mean of 0.02 is written as 2 percent.
json corrections_json() {
  json corrections = json::array();
  for (const CorrectionSpread& c : correction_summary()) {
    corrections.push_back({{"correction", c.label},
                           {"min_percent", number_or_null(100.0 * c.min)},
                           {"max_percent", number_or_null(100.0 * c.max)},
                           {"mean_percent", number_or_null(100.0 * c.mean)},
                           {"sd_percent", number_or_null(100.0 * c.sd)}});
  }
  return corrections;
}

}  // namespace

// Joins the lattice letter and the rotation part: ITYPE 1 with F centring gives "F 2 2 3". ITYPE 7
// with R centring keeps its letter and gives "R 3", while ITYPE 8 with R gives "P 3*", the
// threefold axis along the body diagonal.
std::string merging_rule_hall_symbol() {
  const int itype = G.opt.ITYPE;
  // The range is tested before ITYPE - 1 is used as an index into the twelve ROTATIONS.
  if (itype < 1 || itype > 12) stop_run("BUG(merging_rule_hall_symbol): Invalid ITYPE");
  // On rhombohedral axes the R lattice is primitive.
  const char lattice = itype == 8 && centring_letter() == 'R' ? 'P' : centring_letter();
  return std::string(1, lattice) + " " + ROTATIONS[itype - 1];
}

// The result is empty when no tabulated group has these operations, so callers must test it.
std::string merging_space_group_name() { return tabulated_space_group(merging_rule_hall_symbol()); }

// An empty misfit text means that the group fits. In this file the named group is compared with
// the merging rule only here: OUTPUT_PIPELINE_FILES just looks the name up, so this check belongs
// before it. Whether Friedel pairs are merged is part of the comparison.
void CHECK_SPACE_GROUP_CHOICE() {
  const std::string& name = G.FLAGS.space_group;
  if (name.empty()) return;
  const std::string misfit = space_group_misfit(name, merging_rule_hall_symbol(), G.opt.IFRIEDEL == 1);
  if (!misfit.empty()) {
    stop_run("ERROR: --space-group \"" + name + "\" does not fit the merging rule " + merging_rule_name() + " with " +
             centring_letter() + " centring: " + misfit);
  }
}

// The group found here decides whether files are written at all and is named in the log; the
// writer gets the Hall symbol and the user's name through ReflectionSetInfo instead. The merged
// reflections are collected in a list, the unmerged ones are produced row by row.
void OUTPUT_PIPELINE_FILES(const std::string& base_name, double multiplier, const ShellTables& shells) {
  const std::string space_group =
      G.FLAGS.space_group.empty() ? merging_space_group_name() : tabulated_space_group_named(G.FLAGS.space_group);
  if (space_group.empty()) {
    warn_no_pipeline_files("no tabulated space group has the operations of " + merging_rule_hall_symbol() +
                           " (merging rule " + merging_rule_name() + ", " + centring_letter() + " centring)");
    return;
  }
  const std::vector<MergedReflection> merged = merged_reflections(multiplier);
  const UnmergedExtent extent = unmerged_extent();
  // The source is called back by the writer, which takes the number of rows from extent.rows; the
  // walk over the reflections and the extent must therefore agree. The multiplier is captured by
  // value and is the one applied to the merged list.
  const UnmergedRowSource unmerged = [multiplier](const std::function<void(const UnmergedReflection&)>& each) {
    for_each_unmerged_reflection(multiplier, false, each);
  };
  // The three files are committed together once all are complete.
  show_writing_progress(base_name + "mrg.mtz, " + base_name + "wav.mtz and " + base_name + "sf.cif");
  AtomicFile merged_mtz(base_name + "mrg.mtz");
  AtomicFile unmerged_mtz(base_name + "wav.mtz");
  AtomicFile mmcif(base_name + "sf.cif");
  std::string free_set_note;
  // A runtime_error from the writer becomes a warning, and the return skips all three commits, so
  // no file of the set is committed. Exceptions of other types pass on to the caller.
  try {
    free_set_note = write_reflection_files(
        reflection_set_info(base_name, multiplier, extent, shells), merged, extent.rows, unmerged,
        {&merged_mtz.stream(), &unmerged_mtz.stream(), &mmcif.stream(), run_chunks_on_threads});
  } catch (const std::runtime_error& e) {
    warn_no_pipeline_files(e.what());
    return;
  }
  merged_mtz.commit();
  unmerged_mtz.commit();
  mmcif.commit();
  log_line("");
  log_line("Merged and unmerged MTZ files (space group " + space_group + ") written to " + base_name + "mrg.mtz and " +
           base_name + "wav.mtz");
  if (!free_set_note.empty()) log_line(free_set_note);
  log_line(space_group_origin());
  log_line("mmCIF reflection file written to " + base_name + "sf.cif");
}

std::string run_summary_text(const ShellTables& shells) {
  // The list is taken while the summary itself is still unwritten, so its name is added by hand.
  // Files and warnings that come after this call are not in the summary, so it belongs at the end
  // of the run.
  json files = files_written();
  files.push_back(SUMMARY_FILE);
  const json summary = {{"program", "Velno"},
                        {"version", VELNO_VERSION},
                        {"run_date", utc_time_text("%Y-%m-%dT%H:%M:%SZ")},
                        {"data_set", data_set_json()},
                        {"options", options_json()},
                        {"refinements", refinements_json()},
                        {"merge_statistics", final_merge_json()},
                        {"shell_statistics", shells_json(shells)},
                        {"correction_summary", corrections_json()},
                        {"outliers_removed", G.NOUTLIERS_REMOVED},
                        {"systematic_absences", G.ABSENCES_VERDICT.empty() ? json(nullptr) : json(G.ABSENCES_VERDICT)},
                        {"warnings", run_warnings()},
                        {"files_written", files}};
  // Texts from the input files (names, the log's warnings) need not be UTF-8: bytes that are not
  // become U+FFFD rather than stopping the run.
  return summary.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The text is complete in memory before write_text_file opens the file, so an error while
// gathering the results leaves no file begun.
void OUTPUT_RUN_SUMMARY(const ShellTables& shells) {
  show_writing_progress(SUMMARY_FILE);
  write_text_file(SUMMARY_FILE, run_summary_text(shells));
  log_line("");
  log_line(std::string("Run summary written to ") + SUMMARY_FILE);
}

}  // namespace velno
