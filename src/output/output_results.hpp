// The final output stage: reflection files, verbose listings, the new calibration file, and the
// CIF and JANA files.
//
// Reads: the corrected store (spot fields, IOBS, ISIG, ISIG_SHARED, HELD_OUT_OVERLAP, the merged
// intensities), the parameters, the options, the file table and the experiment, the calibration
// table and velno_wav.dat (the nominal spectrum written beside the refined one).  Writes: the output
// files; of the store only ICALC and DCALC, recomputed at the merged intensities by the sequence
// esds.  Needs: every stage before OUTPUT_FINAL_RESULTS.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "src/output/reflection_formats.hpp"

namespace velno {

// Writes every output file of the run from the corrected store, the pipeline files and the run
// summary last; after the outliers and the absence search, whose outcomes the summary reports.
void OUTPUT_FINAL_RESULTS();
void CALC_BEST_SCALES(double& raw_multiplier, double& corrected_multiplier);
// The power-of-ten multiplier for a smallest esd and a largest intensity.
double best_scale(double smallest_esd, double largest_intensity);
// Output base name: the data set's base name ending in an underscore.
std::string output_base_name();
// The lines of the merged and the unmerged reflection file, or of the satellite files.
std::vector<MergedReflection> merged_reflections(double multiplier, bool satellites = false);
// The unmerged lines are passed to `each` one at a time, in file order.
void for_each_unmerged_reflection(double multiplier, bool satellites,
                                  const std::function<void(const UnmergedReflection&)>& each);
// How many unmerged lines there are and the range of their wavelengths (0 to 0 without lines).
struct UnmergedExtent {
  std::size_t rows = 0;
  double shortest_wav = 0.0, longest_wav = 0.0;
};
UnmergedExtent unmerged_extent(bool satellites = false);
void OUTPUT_MERGED_INTS(const std::string& file_name, double multiplier);
void OUTPUT_UNMERGED_INTS(const std::string& file_name, double multiplier);
// Modulated data: the merged and the unmerged satellites, each line led by h, k, l and the
// satellite number m; the main reflection files hold no satellite.
void OUTPUT_SATELLITE_INTS(const std::string& merged_name, const std::string& unmerged_name, double multiplier);
void OUTPUT_VERBOSE_INTS(const std::string& file_name);
void OUTPUT_WAV_DATA(const std::string& file_name);
// Esds of the merged intensities, 1..NSEQ (-1 for a sequence without a valid spot).
// Recomputes ICALC and DCALC of the valid spots at the merged intensities.
std::vector<double> sequence_esds();

// ---- Verbose listings (output_listings.cpp).
// "velno_mrg.lis": every valid spot beside its calculated value and factors, sequence by sequence.
void OUTPUT_MERGE_INFO(const std::string& file_name, double raw_multiplier, double corrected_multiplier);
// "velno_eff.lis": the efficiency model over detector height and wavelength (verbose mode only).
void OUTPUT_EFFIC_FILE(const std::string& file_name);

// ---- Files for structure refinement (output_cif.cpp).
// The lattice centring letter of ICENTRE (P, A, B, C, I, F, R); another code stops the run.
char centring_letter();
// "velno_jana.out": lattice, cell and the reflection file names; option 1 is the only one.
void OUTPUT_JANA_FILE(int option, const std::string& base_name);
// "velno.cif": crystal, instrument, experiment, processing, software and reference sections.
// Reads the cell, centring and merging rule, the instrument, date and radiation of the run (what is
// not known is written as ?), the exposure times of the image headers or the flags, the models and
// the refined values; writes only the file.  Needs the final merge and the shell statistics.
void OUTPUT_CIF_FILE();
// The exposures of the data set from every image header, or the file count with
// " images with unknown exposure times" when an image cannot be read.
std::string GET_EXPERI_SUMMARY();

}  // namespace velno
