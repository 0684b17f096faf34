// Files for reflection-data pipelines, written beside the SHELX-style files (part of the
// output_results module): the merged and the unmerged MTZ file and the mmCIF reflection file,
// through gemmi, and the machine-readable summary of the run, through nlohmann-json.
//
// Reads: the written reflections (merged_reflections, for_each_unmerged_reflection), the
// experiment, the file table, the merging rule, FLAGS (space group, free set); the summary also
// RUN_MODE, RUN_OPTIONS, the kept refinement records, the shell tables, the correction summary,
// NOUTLIERS_REMOVED, ABSENCES_VERDICT and the run record.  Writes: their files only.  Needs: every
// stage before OUTPUT_FINAL_RESULTS, which calls the writers.
#pragma once

#include <string>

namespace velno {

struct ShellTables;

inline constexpr const char* SUMMARY_FILE = "velno_summary.json";

// The Hall symbol of the merging rule's space group: the proper rotations of its point group
// (ITYPE) with the lattice centring (ICENTRE), e.g. "P 2 2" for orthorhombic or "I 4" for
// tetragonal along c with I centring.  Rhombohedral axes are primitive ("P 3*").
std::string merging_rule_hall_symbol();
// The extended Hermann-Mauguin name of that space group as gemmi tabulates it ("P 2 2 2",
// "I 4", "R 3:H"); empty when no tabulated setting has its operations (e.g. a 4-fold along a).
std::string merging_space_group_name();

// With a space group named by --space-group: stops the run with an ERROR unless it fits the
// merging rule's point group and lattice centring (called once the options are final).
// Reads FLAGS.space_group, the merging rule and ICENTRE.
void CHECK_SPACE_GROUP_CHOICE();

// "<base>mrg.mtz", "<base>wav.mtz" and "<base>sf.cif" of the written reflections (the same rows
// and multiplier as the HKL files), with the merging statistics of the shell tables of the store
// (shell_tables_of_store).  A merging rule without a tabulated space group, or data that gemmi
// refuses, gives a WARNING and no such files.
void OUTPUT_PIPELINE_FILES(const std::string& base_name, double multiplier, const ShellTables& shells);

// The run summary as JSON text: version, date, data set, options, refinements, merge and shell
// statistics (those of the shell tables of the store), corrections, outliers, absences, warnings
// and the files written (this one last).
std::string run_summary_text(const ShellTables& shells);
// Writes the run summary to "velno_summary.json".
void OUTPUT_RUN_SUMMARY(const ShellTables& shells);

}  // namespace velno
