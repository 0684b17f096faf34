// The descriptive files for structure refinement: "velno_jana.out" (lattice, cell and the names
// of the reflection files) and "velno.cif" (crystal, instrument, experiment and processing items).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/correct/correct_data.hpp"
#include "src/model/lsq.hpp"
#include "src/core/misc.hpp"
#include "src/input/options.hpp"
#include "src/output/merge_shells.hpp"
#include "src/output/output_results.hpp"
#include "src/input/read_files.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "src/input/tiff_read_edit.hpp"

namespace velno {

namespace {

// Turns the global store G into two text files: a short lattice and cell summary that lists the
// reflection file names, and a longer item-by-item CIF. Both take the symmetry names, the centring
// letter and the scaled cell lengths from the same helpers, so they cannot disagree on them. For
// the CIF, one pass over the spots gathers the extremes before any section is written, and the
// experiment and processing sections share that result. The experiment section also reads the
// image files for their exposure times. Each file is built in the stream of an AtomicFile and
// committed after its last line.
constexpr const char* CIF_FILE = "velno.cif";
constexpr const char* JANA_FILE = "velno_jana.out";
constexpr const char* CENTRING_LETTERS = "PABCIFR";

// What the CIF says about one symmetry class.
struct CrystalSystem {
  const char* cif_name;
  // Five-letter form of the name, used in the second line of the Jana file.
  const char* jana_name;
};

const CrystalSystem& crystal_system() {
  // Indexed by ITYPE - 1, so several codes share a row's text: 2 to 4 are tetragonal, 7 and 8
  // trigonal, 9 to 11 monoclinic. Being static, the table outlives the call and the returned
  // reference stays valid.
  static const std::array<CrystalSystem, 12> systems{{
      {"cubic", "cubic"},
      {"tetragonal", "tetra"}, {"tetragonal", "tetra"}, {"tetragonal", "tetra"},
      {"orthorhombic", "ortho"},
      {"hexagonal", "hexag"},
      {"trigonal", "trigo"}, {"trigonal", "trigo"},
      {"monoclinic", "monoc"}, {"monoclinic", "monoc"}, {"monoclinic", "monoc"},
      {"triclinic", "tricl"},
  }};
  const int itype = G.opt.ITYPE;
  // Must come before the cast to an unsigned index, where a code of 0 would wrap round to a huge
  // subscript.
  if (itype < 1 || itype > 12) stop_run("BUG(output_cif_file): Invalid ITYPE");
  return systems[static_cast<std::size_t>(itype - 1)];
}

// Index 0..6 of the lattice centring P, A, B, C, I, F, R.
std::size_t centring_index() {
  if (G.ICENTRE < 1 || G.ICENTRE > 7) stop_run("ERROR: Invalid lattice centring code" + fmt_i(G.ICENTRE, 3));
  return static_cast<std::size_t>(G.ICENTRE - 1);
}

// Cell volume of the stored cell with its lengths multiplied by length_mult.
double cell_volume(double length_mult) {
  // CELL is used from index 1: lengths in 1 to 3, angles in 4 to 6. Only the lengths are scaled,
  // so the volume grows with the cube of length_mult: a multiplier of 2 gives 8 times the volume.
  const double a = G.CELL[1] * length_mult, b = G.CELL[2] * length_mult, c = G.CELL[3] * length_mult;
  return a * b * c * std::sqrt(cell_volume_factor(G.CELL[4], G.CELL[5], G.CELL[6]));
}

// A CIF character value: in single quotes, in double quotes when the text holds a single quote
// that would end the value, and as a text field when it holds both.
std::string cif_quoted(const std::string& text) {
  // Inside a quoted CIF value a quote ends the value only when a blank or tab follows, so "d'or"
  // may stay in single quotes but "d' or" may not. A quote at the very end of the text is treated
  // as closing as well.
  const auto closes = [&](char quote) {
    // Written as i + 1 < size() because size() - 1 would wrap round for an empty text.
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
      if (text[i] == quote && (text[i + 1] == ' ' || text[i + 1] == '\t')) return true;
    return !text.empty() && text.back() == quote;
  };
  if (!closes('\'')) return "'" + text + "'";
  if (!closes('"')) return "\"" + text + "\"";
  // A text field's semicolons must each stand first on their line, hence the leading line break.
  // The last semicolon has no line break after it; the callers add one.
  return "\n;\n" + text + "\n;";
}

// Extremes over every spot of the sequences.
struct SpotExtremes {
  // The minima start high and the maxima low so that the first spot replaces them. Without any
  // spot these starting values remain.
  Hkl hkl_min{999, 999, 999};
  Hkl hkl_max{-999, -999, -999};
  double wav_min = 1e6, wav_max = 0.0;
  double theta_max = 0.0;
  double dmin = 1e6;
};

// Takes in spots without a valid esd too, unlike write_reflection_counts, which skips those with
// ISIG <= 0.
SpotExtremes spot_extremes() {
  SpotExtremes e;
  for (int spot = 1; spot <= spots_in_sequences(); ++spot) {
    const auto j = static_cast<std::size_t>(spot);
    for (std::size_t i = 0; i < 3; ++i) {
      e.hkl_min[i] = std::min(e.hkl_min[i], G.HKL[j][i]);
      e.hkl_max[i] = std::max(e.hkl_max[i], G.HKL[j][i]);
    }
    const double theta = 0.5 * G.TTH[j];
    e.wav_min = std::min(e.wav_min, G.WAV[j]);
    e.wav_max = std::max(e.wav_max, G.WAV[j]);
    e.theta_max = std::max(e.theta_max, theta);
    // Bragg's law, with theta converted from degrees: a two-theta of 60 at wavelength 2.0 gives
    // 2.0 / (2 * 0.5) = 2.0. It is evaluated for each spot because the wavelength varies, so the
    // smallest d-spacing need not belong to the largest angle.
    e.dmin = std::min(e.dmin, G.WAV[j] / (2.0 * std::sin(theta * std::numbers::pi / 180.0)));
  }
  return e;
}

void write_section_title(std::ostream& out, const char* title) {
  out << '\n' << '#' << std::string(79, '=') << '\n' << title << "\n\n";
}

// ---- Sections of the CIF file.

void WRITE_CIF_CELL(std::ostream& out) {
  const double mult = G.opt.CELL_MULT;
  write_section_title(out, "# CRYSTAL");
  out << "_symmetry_cell_setting        " << crystal_system().cif_name << '\n';
  out << "_space_group.centring_type    " << centring_letter() << '\n';
  out << "\n#  Change the following if you don't use the " << (G.FLAGS.xray ? "X-ray" : "neutron")
      << " cell dimensions\n";
  out << "_cell_length_a              " << fmt_f(G.CELL[1] * mult, 7, 2) << '\n';
  out << "_cell_length_b              " << fmt_f(G.CELL[2] * mult, 7, 2) << '\n';
  out << "_cell_length_c              " << fmt_f(G.CELL[3] * mult, 7, 2) << '\n';
  out << "_cell_angle_alpha           " << fmt_f(G.CELL[4], 7, 1) << '\n';
  out << "_cell_angle_beta            " << fmt_f(G.CELL[5], 7, 1) << '\n';
  out << "_cell_angle_gamma           " << fmt_f(G.CELL[6], 7, 1) << '\n';
  out << "_cell_volume                " << fmt_f(cell_volume(mult), 8, 1) << '\n';
  out << "_cell_measurement_radiation  " << (G.FLAGS.xray ? "'X-ray'" : "'neutron'") << '\n';
  out << "_cell_special_details\n";
  out << "'Cell obtained by the Laue method is inaccurate. Treat as indicative only.'\n";
}

// The names are compared exactly, so the caller must strip trailing blanks first; an unmatched
// name gets the general text.
std::string neutron_source(const std::string& host) {
  if (host == "TAMBO") return VELNO_CIF_SOURCE_TAMBO;
  if (host == "VELDRIM") return VELNO_CIF_SOURCE_VELDRIM;
  return VELNO_CIF_SOURCE_OTHER;
}

// The name of one of the four instruments, or empty when the instrument is unknown or another.
std::string known_instrument() { return one_of_the_instruments() ? instrument_name() : std::string(); }

// Neutron data of the reactor instruments: every suite or interactive run, and MTZ data named as
// one of the four instruments.  MTZ data of any other source, and X-ray data, claim no source.
bool reactor_neutron_data() { return !G.FLAGS.xray && (G.RUN_MODE != RUN_MODE_MTZ || one_of_the_instruments()); }

// A text given for the outputs, quoted, or CIF's unknown value '?'.
std::string cif_text_or_unknown(const std::string& text) { return text.empty() ? "?" : cif_quoted(text); }

void write_cif_source(std::ostream& out) {
  if (reactor_neutron_data()) {
    const std::string host = known_instrument();
    out << "_diffrn_source                   'nuclear reactor'\n";
    out << "_diffrn_source_details           'thermal neutrons, supermirror guides'\n";
    // An unknown instrument is written as CIF's unknown value, '?'.
    out << "_diffrn_source_type              " << (host.empty() ? "?" : cif_quoted(neutron_source(host))) << '\n';
    return;
  }
  out << "_diffrn_source                   " << cif_text_or_unknown(G.FLAGS.mtz.source) << '\n';
  out << "_diffrn_source_details           ?\n";
  out << "_diffrn_source_type              ?\n";
}

void WRITE_CIF_INSTRUM(std::ostream& out) {
  write_section_title(out, "# INSTRUMENT");
  out << "_diffrn_radiation_probe          " << (G.FLAGS.xray ? "'x-ray'" : "'neutron'") << '\n';
  out << "_diffrn_radiation_type           " << (G.FLAGS.xray ? "'X-ray, polychromatic'" : "'neutron'") << '\n';
  write_cif_source(out);
  out << "_diffrn_measurement_device_type  " << cif_text_or_unknown(instrument_name()) << '\n';
  out << "_diffrn_measurement_device       "
      << (reactor_neutron_data() ? "'Laue image-plate diffractometer'" : "'Laue diffractometer'") << '\n';
  out << "_diffrn_measurement_method       'Laue'\n";
  out << "_diffrn_reflns_reduction_process "
      << cif_quoted(std::string("multiwavelength normalisation, ") + VELNO_CITATION) << '\n';
}

void write_hkl_limits(std::ostream& out, const SpotExtremes& e) {
  static constexpr std::array<char, 3> axes{'h', 'k', 'l'};
  for (std::size_t i = 0; i < 3; ++i) {
    out << "_diffrn_reflns_limit_" << axes[i] << "_min          " << fmt_i(e.hkl_min[i], 6) << '\n';
    out << "_diffrn_reflns_limit_" << axes[i] << "_max          " << fmt_i(e.hkl_max[i], 6) << '\n';
  }
}

// The merged reflections: those with a valid spot (written to the merged file) and, of these,
// the ones above two esds.  A sequence without a valid spot has no esd (-1) and counts in neither.
struct MergedCounts {
  int measured = 0;
  int strong = 0;
  int main = 0;  // measured main reflections: modulation satellites have no possible count
};

MergedCounts merged_counts() {
  const std::vector<double> esd = sequence_esds();
  MergedCounts counts;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const auto s = static_cast<std::size_t>(iseq);
    // Only a negative esd marks a sequence without a valid spot; an esd of exactly 0 would still
    // be counted.
    if (esd[s] < 0.0) continue;
    ++counts.measured;
    // The comparison is strict: an intensity of 10 with an esd of 5 is not strong. The factor 2
    // must agree with the '>2sigma(I)' threshold that write_reflection_counts prints.
    if (2.0 * esd[s] < G.COUNTS_SEQ[s]) ++counts.strong;
    // The first spot stands for its whole sequence, as it does in the shell statistics.
    if (!is_satellite(G.SEQ_FIRST[s])) ++counts.main;
  }
  return counts;
}

// Measured reflections over the unique reflections that the cell, its centring and the merging
// rule allow down to dmin; NaN (unknown) when none is possible.
double completeness(int measured, double dmin) {
  const std::size_t possible = possible_unique_dspacings(dmin).size();
  // The cast keeps the division from being an integer one: 450 of 500 gives 0.9, not 0. A NaN is
  // later printed as "?" by cif_number.
  return possible > 0 ? measured / static_cast<double>(possible) : std::numeric_limits<double>::quiet_NaN();
}

// A number of `decimals` decimals right-justified in `width`, or CIF's unknown value "?" in its
// place when the number could not be computed.
std::string cif_number(double value, int width, int decimals) {
  // Catches infinity as well as NaN, so a ratio with a zero denominator also ends up as "?".
  if (std::isfinite(value)) return fmt_f(value, width, decimals);
  // Needs a width of at least 1; a width of 7 gives six blanks and the question mark, which keeps
  // the column.
  return std::string(static_cast<std::size_t>(width - 1), ' ') + "?";
}

void write_reflection_counts(std::ostream& out, const MergedCounts& counts) {
  int nspots = 0;
  double sum_abs_diff = 0.0, sum_esd = 0.0, sum_obs = 0.0;
  for (int spot = 1; spot <= spots_in_sequences(); ++spot) {
    const auto j = static_cast<std::size_t>(spot);
    // Spots without a positive esd are left out of the count and of all three sums, so both ratios
    // cover the same observations.
    if (G.ISIG[j] <= 0.0) continue;
    ++nspots;
    // Sums the distance from the calculated intensity over single measurements too, so the ratio
    // is not the Rmerge of the shell table. Observed 100 and 110 against calculated 104 and 106
    // give 8 / 210 = 0.0381.
    sum_abs_diff += std::fabs(G.IOBS[j] - G.ICALC[j]);
    sum_esd += G.ISIG[j];
    sum_obs += G.IOBS[j];
  }
  out << "_diffrn_reflns_av_R_equivalents     " << cif_number(sum_abs_diff / sum_obs, 7, 4) << '\n';
  out << "_diffrn_reflns_av_unetI/netI        " << cif_number(sum_esd / sum_obs, 7, 4) << '\n';
  // Counts single observations, whereas the two items after it count merged sequences.
  out << "_diffrn_reflns_number               " << fmt_count(nspots, 6) << '\n';
  out << "_reflns_number_total                " << fmt_count(counts.measured, 6) << '\n';
  out << "_reflns_number_gt                   " << fmt_count(counts.strong, 6) << '\n';
  out << "_reflns_threshold_expression      '>2sigma(I)'\n";
  out << "_diffrn_standards_number                 0\n";
  out << "_exptl_absorpt_coefficient_mu          0.0\n";
}

void WRITE_CIF_EXPERI(std::ostream& out, const SpotExtremes& e) {
  write_section_title(out, "# EXPERIMENT");
  out << "_diffrn_measurement_details  " << cif_quoted(trim_right(GET_EXPERI_SUMMARY())) << '\n';
  write_hkl_limits(out, e);
  out << "_diffrn_radiation_wavelength         " << fmt_f(e.wav_min, 5, 2) << '\n';
  out << "_diffrn_reflns_theta_full            " << fmt_f(e.theta_max - 0.1, 5, 2) << '\n';
  out << "_diffrn_reflns_theta_max             " << fmt_f(e.theta_max, 5, 2) << '\n';
  out << "_diffrn_reflns_resolution_max        " << fmt_f(1.0 / e.dmin, 5, 2) << '\n';
  const MergedCounts counts = merged_counts();
  // The possible reflections down to the shell table's d-min, so that both give one completeness;
  // without a main reflection none is measured, and the spots' d-min serves.
  const double shell_dmin = possible_reflections_dmin();
  const double fraction = completeness(counts.main, shell_dmin > 0.0 ? shell_dmin : e.dmin);
  out << "_diffrn_measured_fraction_theta_full" << cif_number(fraction, 6, 3) << '\n';
  out << "_diffrn_measured_fraction_theta_max " << cif_number(fraction, 6, 3) << '\n';
  write_reflection_counts(out, counts);
  if (G.opt.LABS_CORR) {
    out << "_exptl_absorpt_correction_type\t\t\t\t'empirical'\n";
    out << "_exptl_absorpt_process_details\n";
    out << cif_quoted(std::string("multiwavelength empirical method, ") + VELNO_CITATION) << '\n';
  } else {
    out << "_exptl_absorpt_correction_type       'none'\n";
  }
}

// ---- Processing details of the "ORVEX SPECIFIC" text field.

void WRITE_CIF_ORVEX(std::ostream& out, const SpotExtremes& e) {
  const Options& o = G.opt;
  write_section_title(out, "# ORVEX SPECIFIC");
  out << "_reflns_special_details\n;\nORVEX SPECIFIC INFORMATION:\n";
  out << "  HKL generation: wav =" << fmt_f(e.wav_min, 6, 3) << " to" << fmt_f(e.wav_max, 6, 3)
      << ", d-space >" << fmt_f(e.dmin, 6, 3) << '\n';
  if (o.DMIN > 0.0) out << "  Resolution limit: spots with d-spacing below" << fmt_f(o.DMIN, 6, 3) << " A left out\n";
  out << (o.LFILE_CORR ? "  Image scale factors: refined\n" : "  Image scale factors: fixed to 1\n");
  out << "  " << wavelength_model_text() << '\n';
  const std::string efficiency = efficiency_model_text();
  if (!efficiency.empty()) out << "  " << efficiency << '\n';
  out << "  " << extinction_model_text() << '\n';
  out << "  " << harmonic_correction_text() << '\n';
  for (const std::string& line : absorption_model_lines()) out << "  " << line << '\n';
  for (const std::string& line : {efficiency_x_text(), polarisation_text()}) {
    if (!line.empty()) out << "  " << line << '\n';
  }
  out << (o.IFRIEDEL == 1 ? "  Friedel pairs are merged\n" : "  Friedel pairs not merged\n");
  out << "  Merge statistics using final weights:\n";
  WRITE_LSQ_MERGE(out, 4);
  if (o.LHARM_CORR) {
    out << "  Max. harmonic correction =" << fmt_f(std::min(999.9, G.HARM_CORR_MAX), 5, 1) << " esds,"
        << fmt_count(G.HARM_NCORR, 7) << " hkls corrected by > 1 esd\n";
  }
  out << "  Summary of refineable correction factors:\n";
  WRITE_CORRECT_SUMMARY(out, 4);
  out << ";\n";
}

void WRITE_CIF_SOFTWARE(std::ostream& out) {
  const std::string host = known_instrument();
  write_section_title(out, "# SOFTWARE");
  out << "_computing_data_collection  "
      << (host.empty() ? "?" : cif_quoted(host == "TAMBO" ? VELNO_CIF_CONTROL_TAMBO : VELNO_CIF_CONTROL_OTHER)) << '\n';
  out << "_computing_cell_refinement  " << cif_quoted(VELNO_CITATION) << '\n';
  out << "_computing_data_reduction\n";
  out << cif_quoted(std::string(VELNO_CIF_INTEGRATION_NAME) + "; " + VELNO_CITATION) << '\n';
}

void WRITE_CIF_REFERENCES(std::ostream& out) {
  write_section_title(out, "# REFERENCES");
  out << "_publ_section_references\n;\nOrvex:\n" << VELNO_CITATION << "\n\nIntegration:\n"
      << VELNO_CIF_INTEGRATION_NAME << '\n' << VELNO_CIF_INTEGRATION_REFERENCE << "\n;\n";
}

// The exposure description from the smallest and largest exposure time in seconds.
std::string exposure_range_text(double shortest, double longest) {
  // Rounding to whole minutes comes before the comparison, so nearly equal times collapse to one
  // value: 590 s and 610 s both become 10 and no range is printed, while 600 s and 1200 s give 10
  // to 20 minutes.
  const long long low = round_half_away(shortest / 60.0), high = round_half_away(longest / 60.0);
  std::string text = fmt_count(G.NFILES, 3) + " images, exposure time" + fmt_i(low, 4);
  text += low == high ? " minutes" : " to" + fmt_i(high, 4) + " minutes";
  // Removes the blanks that right-justifying the image count can leave at the front.
  return trim(text);
}

}  // namespace

// Stops the run on a centring code outside 1 to 7, so callers get a valid letter or none at all.
char centring_letter() { return CENTRING_LETTERS[centring_index()]; }

std::string GET_EXPERI_SUMMARY() {
  const std::string unknown = fmt_count(G.NFILES, 3) + " images with unknown exposure times";
  if (G.RUN_MODE == RUN_MODE_MTZ) {
    // MTZ input has no image headers: the exposure times are those of --exposure-time, if any.
    const MtzInputFlags& mtz = G.FLAGS.mtz;
    return mtz.exposure_longest > 0.0 ? exposure_range_text(mtz.exposure_shortest, mtz.exposure_longest) : unknown;
  }
  double shortest = 1e6, longest = 0.0;
  for (int i = 1; i <= G.NFILES; ++i) {
    const std::string image = MAKE_FILE_NAME(G.FILE_NUMBER[static_cast<std::size_t>(i)], ".tif");
    int status = 0;
    READ_TIFF_INFO(status, image);
    if (status == -1 || status == 1) {
      log_line("");
      log_line(status == -1 ? "Unable to read " + image + ", the CIF file will contain dummy information"
                            : image + " appears invalid, the CIF file will contain dummy information");
      return unknown;
    }
    std::string text;
    double expose_time = 0.0;
    int integer = 0;
    GET_TIFF_INFO(text, expose_time, integer, "EXPOSE_TIME");
    shortest = std::min(shortest, expose_time);
    longest = std::max(longest, expose_time);
  }
  return G.NFILES > 0 ? exposure_range_text(shortest, longest) : unknown;
}

void OUTPUT_JANA_FILE(int option, const std::string& base_name) {
  // Option 1 is the only layout accepted, and its number is echoed in the first line of the file.
  if (option != 1) stop_run("BUG(output_jana_file): Invalid IOPTION");
  const double mult = G.opt.CELL_MULT;
  AtomicFile file(JANA_FILE);
  std::ostream& out = file.stream();
  out << "VELNO TO JANA INFORMATION FILE, OPTION:" << fmt_i(option, 2) << '\n';
  out << centring_letter() << ' ' << crystal_system().jana_name << '\n';
  // The six cell values share one line, the scaled lengths with three decimals and the angles with
  // two, each one decimal finer than in the CIF.
  for (int i = 1; i <= 3; ++i) out << fmt_f(G.CELL[static_cast<std::size_t>(i)] * mult, 8, 3);
  for (int i = 4; i <= 6; ++i) out << fmt_f(G.CELL[static_cast<std::size_t>(i)], 8, 2);
  // Only names the reflection files; they are not created or checked here, so the suffixes must
  // match those used where they are written.
  out << '\n' << base_name << "mrg.hkl\n" << base_name << "wav.hkl\n";
  if (G.IDATA_MODE == DATA_MODE_MODULATED) out << base_name << "sat_mrg.hkl\n" << base_name << "sat_wav.hkl\n";
  file.commit();
}

void OUTPUT_CIF_FILE() {
  AtomicFile file(CIF_FILE);
  std::ostream& out = file.stream();
  out << "data_1\n\n_audit_block_code       Orvex\n_audit_creation_method\t'Orvex software'\n";
  // Gathered once, before the sections, so the limits in the experiment items and in the
  // processing text come from the same values.
  const SpotExtremes extremes = spot_extremes();
  WRITE_CIF_CELL(out);
  WRITE_CIF_INSTRUM(out);
  WRITE_CIF_EXPERI(out, extremes);
  WRITE_CIF_ORVEX(out, extremes);
  WRITE_CIF_SOFTWARE(out);
  WRITE_CIF_REFERENCES(out);
  // Comes last so that the file is made final only after every section has been written.
  file.commit();
}

}  // namespace velno
