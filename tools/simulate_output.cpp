/*
 * Writes a finished simulation to disk in the formats velno reads, together with a truth file that
 * records what went into it. write_data_set drives the work: it puts the base name and numbering
 * style into global state, which file_name depends on, then writes either the suite and intensity
 * files or the interactive set, then the optional files and finally the truth. The intensity
 * lines, MTZ rows, reject entries and truth lines are drawn from the same spot records, so they
 * describe the same spots. Those records must be stored in order of image, because the intensity
 * writer passes over them once.
 */
#include "tools/simulate_output.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "src/input/read_files.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/core/text_io.hpp"
#include "src/output/output_pipeline.hpp"
#include "tools/simulate_interactive.hpp"
#include "tools/simulate_mtz.hpp"
#include "tools/simulate_tiff.hpp"

namespace velno::sim {

namespace {

constexpr const char* kSuiteFile = "___orvex_velno.in";
constexpr const char* kWavFile = "velno_wav.dat";
constexpr const char* kRejectFile = "velno_rej.dat";
constexpr const char* kCentrings = "PABCIFR";

std::string logical(bool v) { return v ? "T" : "F"; }

// Seventeen significant digits are enough for any finite double to read back as the same value.
// The longest such text has 24 characters, well inside the buffer.
std::string exact(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The lines carry no names, so a value's meaning rests on its position alone and the order here
// must not change. The options are those of suite_options, which can differ from the truth in
// data.config.
void write_suite_file(const DataSet& data) {
  const SimConfig& c = data.config;
  const Options& o = data.suite_options;
  auto r = free_real_text;
  AtomicFile file(path_in_dir(data, kSuiteFile));
  std::ostream& out = file.stream();
  out << "4\n";
  // Two forms of numbering: a count followed by each number, or 0 followed by the first and last
  // number. Images 3 to 12 take the short form "0", base, "3 12". That form drops the numbers
  // between the ends, so it suits only an unbroken run, and it needs at least one number.
  if (c.listed_numbers) {
    out << c.images << "\n" << c.base << "\n";
    for (int n : data.file_numbers) out << n << "\n";
  } else {
    out << "0\n" << c.base << "\n" << data.file_numbers.front() << " " << data.file_numbers.back() << "\n";
  }
  out << G.NUMX << " " << G.NUMY << "\n" << c.instrument << "\n" << c.date << "\n";
  for (bool flag : {o.LFILE_CORR, o.LWAV_CORR, o.LEFF_CORR, o.LEXTI_CORR, o.LHARM_CORR, o.LABS_CORR}) {
    out << logical(flag) << "\n";
  }
  out << o.ITYPE << " " << o.IFRIEDEL << " " << o.ITYPE_ORIG << "\n";
  out << std::string(kCentrings).find(c.centring) + 1;
  for (double v : data.cell) out << " " << r(v);
  out << "\n" << o.IWAV_OPT << " " << o.NWAV << " " << r(o.WAV_GAMMA) << " " << o.NWAV_NONPAR << "\n";
  out << o.IEFF_OPT << "\n" << o.IEXTI_OPT << " " << r(o.EXTI_CORR_MAX) << "\n";
  out << o.IABS_OPT << " " << r(o.UR0) << " " << r(o.UR_LIN) << "\n";
  out << o.NSEQ_MIN << " " << r(o.SEQ_FRAC) << "\n";
  out << r(o.X_LO) << " " << r(o.X_HI) << " " << r(o.Y_LO) << " " << r(o.Y_HI) << "\n";
  out << r(o.WAV_LO) << " " << r(o.WAV_HI) << "\n" << r(o.CELL_MULT) << "\n";
  out << r(o.ALL_SIG_MULT) << " " << r(o.ALL_REL_ERR) << " " << r(o.WEAK_SIG_MULT) << "\n";
  out << r(o.EFF_WIDTH) << " " << r(o.EFF_THICK) << "\n";
  out << r(o.WAV_ERR1) << " " << r(o.WAV_ERR2) << " " << r(o.EXTI_ERR) << "\n";
  out << o.IVERBOSE << " " << r(o.HARM_CUTOFF_MULT) << "\n";
  file.commit();
}

void write_wav_file(const DataSet& data) {
  AtomicFile file(path_in_dir(data, kWavFile));
  std::ostream& out = file.stream();
  out << "===VELNO WAVELENGTH CALIBRATION FILE===\n";
  out << "Instrument: " << pad_right(data.config.instrument, 9) << " Calibration date: " << data.config.date << "\n";
  out << "Comments: Simulated Maxwellian nominal spectrum, seed " << data.config.seed << "\n";
  // The texts are copied as prepared, not formatted again, so the file shows the same digits the
  // data set holds. calib_value_text must have at least as many entries as calib_wav_text.
  for (std::size_t i = 0; i < data.calib_wav_text.size(); ++i) {
    out << data.calib_wav_text[i] << data.calib_value_text[i] << data.calib_value_text[i] << "\n";
  }
  file.commit();
}

// The wavelength, position and angle texts were formatted earlier and are joined without
// separators, so they must bring their own column widths. Outside the normal mode the itwin column
// comes between hkl and the wavelength, matching the "m" of the heading that write_int_files
// prints.
std::string spot_line(const SpotRecord& s, int mode) {
  std::string line = hkl_fields(s.hkl);
  if (mode != DATA_MODE_NORMAL) line += fmt_i(s.itwin, 4);
  return line + s.wav_text + fmt_i(s.imult, 3) + s.x_text + s.y_text + s.tth_text + fmt_i(s.counts, 7) +
         fmt_i(s.esd, 6);
}

void write_int_files(const DataSet& data) {
  const int mode = data.config.mode;
  // The index runs on from image to image and never goes back, which is why the spots must be
  // sorted by image. An image without spots gets a file with just the three heading lines. The
  // status of a spot is not looked at, so spots on the reject list appear here too.
  std::size_t next = 0;
  for (int image = 1; image <= data.config.images; ++image) {
    AtomicFile file(path_in_dir(data, file_name(data, image, ".int")));
    std::ostream& out = file.stream();
    out << "Orvex Intensities File Version" << fmt_i(1, 2) << ", Option" << fmt_i(mode, 2) << "\n";
    out << "Simulated image " << image << " of " << data.config.images << ", seed " << data.config.seed << "\n";
    out << (mode == DATA_MODE_NORMAL ? "   h   k   l    wav  m       x      y     tth counts   esd\n"
                                     : "   h   k   l   m    wav  m       x      y     tth counts   esd\n");
    for (; next < data.spots.size() && data.spots[next].image == image; ++next) {
      out << spot_line(data.spots[next], mode) << "\n";
    }
    file.commit();
  }
}

// The space group of the true symmetry class and centring without inversion (the crystal's
// rotations), as the MTZ files name it.
std::string mtz_space_group(const DataSet& data) {
  // merging_space_group_name takes no arguments and is steered through the globals, so the true
  // class and centring are put there for one call. ICENTRE lies outside G.opt and has to be kept
  // separately. Both are restored before the empty name is tested, so the ArgError leaves them as
  // they were.
  const Options kept = G.opt;
  const int kept_centre = G.ICENTRE;
  G.opt.ITYPE = data.config.itype;
  G.opt.IFRIEDEL = 0;
  G.ICENTRE = static_cast<int>(std::string(kCentrings).find(data.config.centring)) + 1;
  const std::string name = merging_space_group_name();
  G.opt = kept;
  G.ICENTRE = kept_centre;
  if (name.empty()) throw ArgError("--mtz: no tabulated space group has the symmetry class " + std::to_string(data.config.itype));
  return name;
}

MtzSpotRow mtz_row(const DataSet& data, const SpotRecord& s) {
  MtzSpotRow r;
  r.hkl = s.hkl;
  // Images count from 1 and the vector from 0. The batch carries the file number, not the image
  // index, so with file numbers starting at 11 the first image is batch 11.
  r.batch = data.file_numbers[static_cast<std::size_t>(s.image - 1)];
  r.imult = s.imult;
  r.wav = s.wav;
  r.counts = static_cast<double>(s.counts);
  r.esd = static_cast<double>(s.esd);
  r.x = s.x;
  r.y = s.y;
  r.tth = s.tth;
  return r;
}

// The spot lines of the ".int" files as unmerged MTZ files: one with a batch per image and one
// per image, rows in the order of the lines.
void write_mtz_files(const DataSet& data) {
  // The space group is looked up before anything is written, so a class without one stops the run
  // before the first MTZ file.
  const MtzFileSetup setup{data.cell, mtz_space_group(data), G.NUMX, G.NUMY};
  std::vector<MtzSpotRow> all;
  for (int image = 1; image <= data.config.images; ++image) {
    std::vector<MtzSpotRow> rows;
    for (const SpotRecord& s : data.spots) {
      // Each image scans the whole list, so the rows of an image keep their order in data.spots.
      // The combined file then holds these rows image after image.
      if (s.image == image) rows.push_back(mtz_row(data, s));
    }
    write_unmerged_mtz(path_in_dir(data, file_name(data, image, ".mtz")), setup,
                       {data.file_numbers[static_cast<std::size_t>(image - 1)]}, rows);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  // The combined file is named after the base alone, without a number, and lists the file numbers
  // as its batches in image order.
  write_unmerged_mtz(path_in_dir(data, data.config.base + ".mtz"), setup, data.file_numbers, all);
}

void write_tiff_files(const DataSet& data) {
  for (int image = 1; image <= data.config.images; ++image) {
    write_tiff_image(path_in_dir(data, file_name(data, image, ".tif")), simulated_image_header(data, image));
  }
}

// The file name of a reject entry with its letters' case (and the direction of its slashes)
// scrambled, since the reader matches names without regard to either.
std::string scrambled_name(std::string name, std::uint64_t seed, int entry) {
  // One hash gives 64 bits and character i uses bit i modulo 64, so character 64 shares its bit
  // with character 0. The same seed and entry give the same scramble again, which keeps the file
  // reproducible.
  const std::uint64_t bits = mix_hash(seed, 0x52454a, entry);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool flip = ((bits >> (i % 64)) & 1U) != 0;
    // The character functions are undefined for negative values, which a plain char can hold,
    // hence the unsigned type.
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (flip && std::isalpha(ch)) name[i] = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
    if (flip && name[i] == '/') name[i] = '\\';
  }
  return name;
}

void write_reject_file(const DataSet& data) {
  const bool with_m = data.config.mode != DATA_MODE_NORMAL;
  AtomicFile file(path_in_dir(data, kRejectFile));
  std::ostream& out = file.stream();
  out << rejects_file_header();  // for the data mode the truth put into the store
  int entry = 0;
  for (const SpotRecord& s : data.spots) {
    if (s.status != SpotStatus::rejected_list) continue;
    // The entry number goes up with every line, so two rejects of the same image get differently
    // scrambled names. Padding to 40 characters lines up the indices behind names shorter than
    // that.
    std::string line =
        pad_right(scrambled_name(file_name(data, s.image, " "), data.config.seed, entry++), 40) + hkl_fields(s.hkl);
    if (with_m) line += fmt_i(s.itwin, 4);
    out << line << "  ! simulated reject, wav=" << trim(s.wav_text) << "\n";
  }
  file.commit();
}

// Integers and flags arrive here converted to double; %.17g prints whole numbers without a point,
// so 3 comes out as "3".
void write_param(std::ostream& out, const std::string& name, double value) {
  out << "param " << name << " " << exact(value) << "\n";
}

// The form for arrays. The callers pass indices that start at 1, while the C++ vectors start at 0.
void write_param(std::ostream& out, const std::string& name, int index, double value) {
  out << "param " << name << " " << index << " " << exact(value) << "\n";
}

// The true efficiency along X (after those along Y in EFF_COEF) and the polarisation, when given.
void write_xray_params(std::ostream& out, const SimConfig& c) {
  if (!c.eff_x.empty()) {
    write_param(out, "IEFF_X_OPT", static_cast<double>(c.eff_x.size()));
    for (std::size_t i = 0; i < c.eff_x.size(); ++i) {
      // The X coefficients continue the numbering of the Y ones: with three along Y and two along
      // X they take the indices 4 and 5. A reader needs IEFF_OPT, the number along Y, to tell them
      // apart.
      write_param(out, "EFF_COEF", static_cast<int>(c.eff.size() + i + 1), c.eff_x[i]);
    }
  }
  // Without polarisation no POLAR lines are written at all, so a reader must take their absence to
  // mean none.
  if (!c.polarised) return;
  write_param(out, "POLAR_FRAC", c.polar_frac);
  write_param(out, "POLAR_X0", c.polar_x0);
  write_param(out, "POLAR_Y0", c.polar_y0);
}

// The values come from the configuration and the data set, not from suite_options, so the truth
// stays the same when the suite file is given other settings. NUMX and NUMY are the exception and
// are read from the global store.
void write_truth_params(std::ostream& out, const DataSet& data) {
  const SimConfig& c = data.config;
  write_param(out, "DATA_MODE", c.mode);
  write_param(out, "ITYPE", c.itype);
  write_param(out, "IFRIEDEL", c.ifriedel);
  write_param(out, "ICENTRE", static_cast<double>(std::string(kCentrings).find(c.centring) + 1));
  for (int i = 0; i < 6; ++i) write_param(out, "CELL", i + 1, data.cell[static_cast<std::size_t>(i)]);
  write_param(out, "DMIN", c.dmin);
  write_param(out, "BAND_LO", data.band_lo);
  write_param(out, "BAND_HI", data.band_hi);
  write_param(out, "WAV_LO", data.wav_lo_read);
  write_param(out, "NUMX", G.NUMX);
  write_param(out, "NUMY", G.NUMY);
  write_param(out, "DETECTOR_RADIUS", data.radius);
  write_param(out, "ROT_STEP", data.rot_step);
  write_param(out, "NFILES", c.images);
  for (int i = 1; i <= c.images; ++i) {
    write_param(out, "FILE_NUMBER", i, data.file_numbers[static_cast<std::size_t>(i - 1)]);
  }
  for (int i = 1; i <= c.images; ++i)
    write_param(out, "FILE_SCALE", i, data.file_scales[static_cast<std::size_t>(i - 1)]);
  write_param(out, "TWIN_RATIO", c.twin_ratio);
  write_param(out, "TWIN_ANGLE", c.twin_angle);
  for (int i = 0; i < 3; ++i) write_param(out, "TWIN_AXIS", i + 1, c.twin_axis[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 3; ++i) write_param(out, "MOD_Q", i + 1, c.modulation_q[static_cast<std::size_t>(i)]);
  write_param(out, "NWAV", data.nwav);
  write_param(out, "WAV_SPLINE_START", data.spline_start);
  write_param(out, "WAV_SPLINE_STEP", data.spline_step);
  for (int j = 1; j <= data.nwav; ++j) write_param(out, "WAV_SPLINE", j, data.spline[static_cast<std::size_t>(j - 1)]);
  write_param(out, "IEFF_OPT", static_cast<double>(c.eff.size()));
  for (std::size_t i = 0; i < c.eff.size(); ++i) write_param(out, "EFF_COEF", static_cast<int>(i + 1), c.eff[i]);
  write_xray_params(out, c);
  // The absorption and extinction switches are written apart from their models and parameters, so
  // a model number alone does not mean the effect was applied.
  write_param(out, "LABS_CORR", data.abs_on ? 1 : 0);
  write_param(out, "IABS_OPT", c.abs_opt);
  write_param(out, "UR0", data.ur0);
  write_param(out, "UR_LIN", c.ur_lin);
  write_param(out, "LEXTI_CORR", data.exti_on ? 1 : 0);
  write_param(out, "IEXTI_OPT", c.exti_opt);
  write_param(out, "EXTI_PARAM", c.exti);
  write_param(out, "DIP_CENTRE", c.dip_centre);
  write_param(out, "DIP_WIDTH", c.dip_width);
  // The centre and width are written even when no dip was asked for; the depth of 0 is what marks
  // that case.
  write_param(out, "DIP_DEPTH", c.dip_given ? c.dip_depth : 0.0);
  write_param(out, "INTENSITY_SCALE", data.intensity_scale);
  write_param(out, "MAX_EXTI_CORRECTION", data.max_exti_correction);
}

// One line per reflection of domain 2 that adds to an overlapped spot: the spot (file number and
// hkl), the partner's hkl and true intensity, and 1 when the two are equivalent under the truth's
// merging rule (the (1 + r) merge of the overlap is then exact), else 0.
void write_overlap_partners(std::ostream& out, const DataSet& data) {
  // A partner refers to its spot and to its own contribution by position in the two vectors, so
  // neither may be reordered once the partners are recorded.
  for (const OverlapPartner& p : data.overlap_partners) {
    const SpotRecord& s = data.spots[static_cast<std::size_t>(p.spot)];
    const bool equivalent = partner_is_equivalent(data, p);
    out << "overlap " << data.file_numbers[static_cast<std::size_t>(s.image - 1)] << " " << s.hkl[0] << " "
        << s.hkl[1] << " " << s.hkl[2] << " " << p.hkl[0] << " " << p.hkl[1] << " " << p.hkl[2] << " "
        << exact(data.contributions[static_cast<std::size_t>(p.contribution)].intensity) << " "
        << (equivalent ? 1 : 0) << "\n";
  }
}

void write_truth_file(const DataSet& data) {
  AtomicFile file(path_in_dir(data, data.config.truth));
  std::ostream& out = file.stream();
  out << "# Truth of a data set simulated by velno_simulate, seed " << data.config.seed << "\n";
  out << "# spot: file_number h k l itwin wav imult x y tth counts esd true_intensity factor status extra_counts\n";
  out << "# overlap: file_number h k l partner_h partner_k partner_l partner_true_intensity equivalent\n";
  write_truth_params(out, data);
  // Every status gets a line, including those with a count of 0, so a reader need not handle
  // missing ones.
  for (int s = 0; s < NUM_STATUSES; ++s) {
    out << "count " << status_name(static_cast<SpotStatus>(s)) << " " << data.status_counts[static_cast<std::size_t>(s)]
        << "\n";
  }
  out << "count lines " << data.spots.size() << "\n";
  // The wavelength, position and angle are the trimmed texts of the intensity lines, so a spot can
  // be matched digit for digit. The last field is what the noise-free counts hold beyond intensity
  // times factor: 265 with an intensity of 100 and a factor of 2.5 leaves 15.
  for (const SpotRecord& s : data.spots) {
    out << "spot " << data.file_numbers[static_cast<std::size_t>(s.image - 1)] << " " << s.hkl[0] << " " << s.hkl[1]
        << " " << s.hkl[2] << " " << s.itwin << " " << trim(s.wav_text) << " " << s.imult << " " << trim(s.x_text)
        << " " << trim(s.y_text) << " " << trim(s.tth_text) << " " << s.counts << " " << s.esd << " "
        << exact(s.true_intensity) << " " << exact(s.factor) << " " << status_name(s.status) << " "
        << exact(s.noise_free - s.true_intensity * s.factor) << "\n";
  }
  for (const SpotRecord& s : data.spots) {
    // An offset of exactly 0 marks a spot that was not moved, so the comparison needs no
    // tolerance.
    if (s.outlier_offset == 0.0) continue;
    out << "outlier " << data.file_numbers[static_cast<std::size_t>(s.image - 1)] << " " << s.hkl[0] << " "
        << s.hkl[1] << " " << s.hkl[2] << " " << s.itwin << " " << exact(s.outlier_offset) << "\n";
  }
  write_overlap_partners(out, data);
  file.commit();
}

}  // namespace

std::string path_in_dir(const DataSet& data, const std::string& name) {
  // The / operator lets an absolute name replace the configured directory. A name may also contain
  // directories of its own, and these are created as well. Callers that just want to delete a file
  // create its directory too.
  const std::filesystem::path path = std::filesystem::path(data.config.dir) / name;
  std::filesystem::create_directories(path.parent_path());
  return path.string();
}

// The image counts from 1. The base name is not passed in, so STORE_BASE_NAME must have run before
// the first call.
std::string file_name(const DataSet& data, int image, std::string_view extension) {
  return MAKE_FILE_NAME(data.file_numbers[static_cast<std::size_t>(image - 1)], extension);
}

void write_data_set(const DataSet& data) {
  // These two settings shape every name made by file_name, so they come before any writer is
  // called.
  STORE_BASE_NAME(data.config.base);
  G.LPLAIN_NUMBERS = data.config.plain_numbers;
  if (data.config.interactive) {
    delete_file(path_in_dir(data, kSuiteFile));  // a suite file left from an earlier run would win
    write_interactive_files(data);
  } else {
    write_suite_file(data);
    write_int_files(data);
  }
  if (data.config.mtz) {
    write_mtz_files(data);
    // An interactive set has already written its options file through write_interactive_files, so
    // it is added only for the other kind.
    if (!data.config.interactive) write_options_file(data);
  }
  write_wav_file(data);
  if (data.config.tiff) write_tiff_files(data);
  if (data.config.rejects > 0) {
    write_reject_file(data);
  } else {
    delete_file(path_in_dir(data, kRejectFile));  // a list left from an earlier run would refuse spots
  }
  // The truth comes last, so an error thrown by one of the writers above leaves no new truth file
  // for an incomplete set.
  write_truth_file(data);
}

}  // namespace velno::sim
