// Outlier analysis: the survey of the worst deviations, the cutoff cycles, the outlier lists
// "velno_bad.lis" and "velno_sus.lis" and the question whether the outliers stay excluded.
//
// Reads: IOBS, ICALC, ISIG of the corrected data, FLAGS (cutoffs, batch), the console.  Writes: a
// negative ISIG for each outlier left out, NOUTLIERS_REMOVED, the two lists, and the merge again.
// Needs: CORRECT_DATA; the shell tables, the absence search and the output come after it.
#pragma once

#include <ostream>
#include <vector>

namespace velno {

inline constexpr const char* BAD_LIST_FILE = "velno_bad.lis";
inline constexpr const char* SUSPECT_LIST_FILE = "velno_sus.lis";

// The whole stage; asks its questions on the console.
// Leaves the store merged without the outliers it excludes, for the stages after it.
void PROCESS_OUTLIERS();

// Fills deviation[1..] (one entry per spot of the sequences) by the outlier rule: in every
// sequence the valid spot with the largest |(IOBS - ICALC) / ISIG| keeps its deviation when that
// reaches the cutoff (in esds), and so does the other spot of a sequence of two valid spots,
// with the negated value; every other entry is 0.
void GET_OUTLIERS(std::vector<double>& deviation, double cutoff);

// Lists the spots with a nonzero deviation in the outlier list, flags their sequences as
// suspect (-1), reports the count and spread of the deviations, rejects the spots (negative
// ISIG) and merges again.
void MARK_OUTLIERS(const std::vector<double>& deviation, std::vector<int>& suspect, std::ostream& list);

}  // namespace velno
