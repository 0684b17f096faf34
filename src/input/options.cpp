#include "src/input/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "src/model/wav_non_param.hpp"

namespace velno {

namespace {

constexpr std::string_view kHeader = "VELNO OPTION FILE VERSION:";
constexpr int kCurrentVersion = 6;
constexpr std::size_t kHeaderReadLength = 50;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Field widths of the value lines.
constexpr int kLogicalWidth = 8;
constexpr int kIntegerWidth = 8;
constexpr int kRealWidth = 12;
constexpr int kRealDecimals = 5;

// Names of the harmonic correction methods by IHARM_OPT.
constexpr std::array<std::string_view, 3> kHarmonicMethodNames = {"", "fit", "deconvolve"};


// ---- Writing.

// One value line of the options file, built field by field.
class ValueLineWriter {
 public:
  ValueLineWriter& logical(bool v) {
    text_ += std::string(kLogicalWidth - 1, ' ') + (v ? "T" : "F");
    return *this;
  }
  ValueLineWriter& integer(int v) {
    text_ += fmt_i(v, kIntegerWidth);
    return *this;
  }
  ValueLineWriter& real(double v) {
    text_ += fmt_f(v, kRealWidth, kRealDecimals);
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void write_pair(std::ostream& out, std::string_view key, const ValueLineWriter& values) {
  out << key << '\n' << values.text() << '\n';
}

// ---- Reading.

// Reads the options file pair by pair.  Every value is found by its position in the value line;
// a field that is not a valid value stops the run.
class OptionsFileReader {
 public:
  OptionsFileReader(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {}

  // Checks the header line and reads the version; stops unless it lies in first..last.
  int read_header(int first_version, int last_version) {
    std::string header;
    // An empty file has no header at all: it is as invalid as a wrong header.
    if (!next_line(header)) stop_invalid();
    header.resize(std::min(header.size(), kHeaderReadLength));
    if (header.compare(0, kHeader.size(), kHeader) != 0) stop_invalid();
    if (!next_pair_value_line()) stop_read_error();
    const int version = integer();
    if (version < first_version || version > last_version) stop_invalid();
    return version;
  }

  // Skips the key line and takes the value line of the next pair; false at the end of the file.
  bool next_pair() {
    std::string key;
    return next_line(key) && next_pair_value_line();
  }

  bool logical() {
    bool v = false;
    if (!read_logical_field(line_, take(kLogicalWidth), kLogicalWidth, v)) stop_read_error();
    return v;
  }
  int integer() {
    int v = 0;
    if (!read_int_field(line_, take(kIntegerWidth), kIntegerWidth, v)) stop_read_error();
    return v;
  }
  double real() {
    double v = 0.0;
    if (!read_fixed_field(line_, take(kRealWidth), kRealWidth, kRealDecimals, v)) stop_read_error();
    return v;
  }

  // Stops the run when a value just taken (where o differs from before) is not valid, naming the
  // value line read last.
  void check(const Options& o, const Options& before) const {
    stop_on_option_fault(find_option_fault(o, before),
                         "in line " + std::to_string(lines_) + " of the options file " + quoted(name_));
  }

 private:
  [[noreturn]] void stop_invalid() const {
    stop_run("ERROR: Options file " + quoted(name_) + " is invalid or incorrect version" + at_line());
  }
  [[noreturn]] void stop_read_error() const {
    stop_run("ERROR: Error reading options file " + quoted(name_) + at_line());
  }
  // Where the reading stopped: the line last read, or the line missing after it.
  std::string at_line() const {
    const int line = ended_ ? lines_ + 1 : lines_;
    const std::string text = trim(line_text_);
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
    std::string what = ": " + quoted(text.size() > 60 ? text.substr(0, 60) + "..." : text);
    if (ended_) what = " (missing)";
    if (!ended_ && text.empty()) what = " (blank)";
    if (!ended_ && !printable) what = " (not text)";
    return " at line " + std::to_string(line) + what;
  }
  bool next_line(std::string& line) {
    if (!std::getline(in_, line)) {
      ended_ = true;
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++lines_;
    line_text_ = line;
    return true;
  }
  bool next_pair_value_line() {
    column_ = 1;
    return next_line(line_);
  }
  // First column of the next field of the given width.
  int take(int width) {
    const int first = column_;
    column_ += width;
    return first;
  }

  std::istream& in_;
  std::string name_;
  std::string line_;
  std::string line_text_;
  int lines_ = 0;
  bool ended_ = false;
  int column_ = 1;
};

// Opens the options file as an existing file; stops when there is none.
std::ifstream open_options_file(const std::string& name) {
  std::ifstream in;
  if (file_exists(name)) in.open(name);
  if (!in.is_open()) stop_run("ERROR: Unable to find options file " + quoted(name));
  return in;
}

void warn_old_version() {
  screen_line("");
  screen_line("WARNING: The options file is an old version");
  screen_line("  Some incompatibilities may occur, check velno.lis");
  screen_line("");
  log_line("");
  log_line("WARNING: Reading an old version options file");
  log_line("WARNING: Some incompatibilities may arise");
  log_line("");
}

// The stored merging rule replaces the current one only for a cell class of the same family
// (classes 2 and 3, 4 and 5, ... share the quotient of a division by 2).
void take_merging_rule(int itype, int ifriedel, int itype_orig) {
  if (itype_orig / 2 == G.opt.ITYPE_ORIG / 2) {
    G.opt.ITYPE = itype;
    G.opt.IFRIEDEL = ifriedel;
    G.opt.ITYPE_ORIG = itype_orig;
  } else {
    screen_line("Ignoring inconsistent cell type in options file");
  }
}

// The stored rule is checked before the consistency test, which could otherwise pass over it.
void read_merging_rule(OptionsFileReader& r) {
  Options stored = G.opt;
  stored.ITYPE = r.integer();
  stored.IFRIEDEL = r.integer();
  stored.ITYPE_ORIG = r.integer();
  r.check(stored, G.opt);
  take_merging_rule(stored.ITYPE, stored.IFRIEDEL, stored.ITYPE_ORIG);
}

// Version 3 numbered the wavelength models one higher, with model 1 a fixed 3-point spline.
void read_wavelength_model(OptionsFileReader& r, int version) {
  const int iwav_opt = r.integer();
  const int nwav = r.integer();
  const double wav_gamma = r.real();
  Options& o = G.opt;
  if (version == 3 && iwav_opt == 1) {
    o.IWAV_OPT = 1;
    o.NWAV = 3;
  } else {
    o.IWAV_OPT = version == 3 ? iwav_opt - 1 : iwav_opt;
    o.NWAV = nwav;
  }
  o.WAV_GAMMA = wav_gamma;
}

// Reads the value line of one pair into the options.
using PairReader = void (*)(OptionsFileReader& r, Options& o, int version);
using Reader = OptionsFileReader;

// ---- Pairs that both layouts hold with the same values.

void read_absorption_model(Reader& r, Options& o, int) {
  o.IABS_OPT = r.integer();
  o.UR0 = r.real();
  o.UR_LIN = r.real();
}

void read_sequence_limits(Reader& r, Options& o, int) {
  o.NSEQ_MIN = r.integer();
  o.SEQ_FRAC = r.real();
}

void read_position_limits(Reader& r, Options& o, int) {
  o.X_LO = r.real();
  o.X_HI = r.real();
  o.Y_LO = r.real();
  o.Y_HI = r.real();
}

void read_wavelength_limits(Reader& r, Options& o, int) {
  o.WAV_LO = r.real();
  o.WAV_HI = r.real();
}

void read_cell_multiplier(Reader& r, Options& o, int) { o.CELL_MULT = r.real(); }

// The efficiency geometry follows a value that is written (as 1000.0) and never used.
void read_efficiency_geometry(Reader& r, Options& o, int) {
  r.real();
  o.EFF_WIDTH = r.real();
  o.EFF_THICK = r.real();
}

// The pairs of a version 3 to 6 file; versions 3 and 4 end before the harmonic method, version 5
// before the polarisation.
constexpr PairReader kCurrentLayout[] = {
    [](Reader& r, Options& o, int) { o.LFILE_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LWAV_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LEFF_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LEXTI_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LHARM_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LABS_CORR = r.logical(); },
    [](Reader& r, Options&, int) { read_merging_rule(r); },
    [](Reader& r, Options&, int version) { read_wavelength_model(r, version); },
    [](Reader& r, Options& o, int) { o.IEFF_OPT = r.integer(); },
    [](Reader& r, Options& o, int) { o.IEXTI_OPT = r.integer(); },
    read_absorption_model,
    read_sequence_limits,
    read_position_limits,
    read_wavelength_limits,
    read_cell_multiplier,
    [](Reader& r, Options& o, int) {
      o.ALL_SIG_MULT = r.real();
      o.ALL_REL_ERR = r.real();
    },
    read_efficiency_geometry,
    [](Reader& r, Options& o, int) {
      o.WAV_ERR1 = r.real();
      o.WAV_ERR2 = r.real();
      o.EXTI_ERR = r.real();
    },
    [](Reader& r, Options& o, int) {
      o.NWAV_NONPAR = r.integer();
      o.EXTI_CORR_MAX = r.real();
    },
    [](Reader& r, Options& o, int) {
      o.HARM_CUTOFF_MULT = r.real();
      o.WEAK_SIG_MULT = r.real();
    },
    [](Reader& r, Options& o, int) { o.IVERBOSE = r.integer(); },
    [](Reader& r, Options& o, int) { o.IHARM_OPT = r.integer(); },
    [](Reader& r, Options& o, int) {
      o.LPOLAR_CORR = r.logical();
      o.POLAR_FRAC = r.real();
      o.POLAR_X0 = r.real();
      o.POLAR_Y0 = r.real();
    },
    [](Reader& r, Options& o, int) { o.IEFF_X_OPT = r.integer(); },
};

// The pairs of a version 1 or 2 file.
constexpr PairReader kOldLayout[] = {
    [](Reader& r, Options& o, int) { o.LFILE_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LWAV_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LEFF_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LABS_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LEXTI_CORR = r.logical(); },
    [](Reader& r, Options& o, int) { o.LHARM_CORR = r.logical(); },
    [](Reader& r, Options&, int version) {
      if (version == 2) {
        read_merging_rule(r);
      } else {
        r.integer();  // two values of no use today
        r.integer();
      }
    },
    [](Reader& r, Options& o, int) { o.IEFF_OPT = r.integer(); },
    read_absorption_model,
    [](Reader& r, Options& o, int) {
      o.IWAV_OPT = r.integer();
      o.NWAV = r.integer();
    },
    [](Reader& r, Options& o, int) {
      o.IEXTI_OPT = r.integer();
      o.EXTI_CORR_MAX = r.real();
    },
    read_sequence_limits,
    read_position_limits,
    read_wavelength_limits,
    [](Reader& r, Options& o, int) {
      o.ALL_REL_ERR = r.real();
      o.ALL_SIG_MULT = r.real();
      o.WEAK_SIG_MULT = r.real();
    },
    [](Reader& r, Options& o, int) {
      o.EXTI_ERR = r.real();
      r.real();  // a value of no use today
      o.WAV_ERR1 = r.real();
      o.WAV_ERR2 = r.real();
    },
    read_cell_multiplier,
    read_efficiency_geometry,
    [](Reader& r, Options& o, int) {
      o.NWAV_NONPAR = r.integer();
      o.WAV_GAMMA = r.real();
    },
};

// Reads the pairs in order, each checked as it is read; a file that ends early leaves the options
// of the missing pairs as they are.
void read_pairs(Reader& r, std::span<const PairReader> layout, int version) {
  for (PairReader read_pair : layout) {
    if (!r.next_pair()) return;
    const Options before = G.opt;
    read_pair(r, G.opt, version);
    r.check(G.opt, before);
  }
}

// ---- Valid option values.

// A real as written in a message: the shortest text that reads back as the same number.
std::string real_text(double v) {
  std::array<char, 32> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
  return std::string(text.data(), end);
}

// One rule of the option record: the stop message, the complaint naming the value (empty when
// the value is valid), and whether a record differs from another in the options the rule tests.
struct OptionRule {
  std::string summary;
  std::function<std::string(const Options&)> complaint;
  std::function<bool(const Options&, const Options&)> differs;
};

template <class T>
std::function<bool(const Options&, const Options&)> differs_in(T Options::*member) {
  return [member](const Options& a, const Options& b) { return !(a.*member == b.*member); };
}

OptionRule integer_range(const char* name, int Options::*member, int lo, int hi, const char* what) {
  const std::string range = std::to_string(lo) + " - " + std::to_string(hi);
  return {std::string(what) + " outside " + range,
          [=](const Options& o) {
            const int v = o.*member;
            if (v >= lo && v <= hi) return std::string();
            return std::string(name) + " =" + fmt_i(v, 6) + " is outside the range of " + range;
          },
          differs_in(member)};
}

OptionRule real_range(const char* name, double Options::*member, double lo, double hi, const char* what) {
  const std::string range = real_text(lo) + " - " + real_text(hi);
  return {std::string(what) + " outside " + range,
          [=](const Options& o) {
            const double v = o.*member;
            if (v >= lo && v <= hi) return std::string();
            return std::string(name) + " = " + real_text(v) + " is outside the range of " + range;
          },
          differs_in(member)};
}

OptionRule positive(const char* name, double Options::*member, const char* what) {
  return {std::string(what) + " not positive",
          [=](const Options& o) {
            const double v = o.*member;
            if (v > 0.0) return std::string();
            return std::string(name) + " = " + real_text(v) + " is not positive";
          },
          differs_in(member)};
}

OptionRule not_negative(const char* name, double Options::*member, const char* what) {
  return {std::string(what) + " negative",
          [=](const Options& o) {
            const double v = o.*member;
            if (v >= 0.0) return std::string();
            return std::string(name) + " = " + real_text(v) + " is negative";
          },
          differs_in(member)};
}

// A fraction that leaves a part: at least 0 and below 1.
OptionRule fraction(const char* name, double Options::*member, const char* what) {
  return {std::string(what) + " not in 0 - 1",
          [=](const Options& o) {
            const double v = o.*member;
            if (v >= 0.0 && v < 1.0) return std::string();
            return std::string(name) + " = " + real_text(v) + " is not at least 0 and below 1";
          },
          differs_in(member)};
}

// A range of accepted values that holds some: its lower limit below its upper one.
OptionRule ordered(const char* lo_name, double Options::*lo, const char* hi_name, double Options::*hi,
                   const char* what) {
  return {std::string("Empty range of ") + what,
          [=](const Options& o) {
            if (o.*lo < o.*hi) return std::string();
            return std::string(lo_name) + " = " + real_text(o.*lo) + " is not below " + hi_name + " = " +
                   real_text(o.*hi);
          },
          [=](const Options& a, const Options& b) { return differs_in(lo)(a, b) || differs_in(hi)(a, b); }};
}

// The coefficients along Y and X share the MAX_EFF_COEF places of EFF_COEF.
OptionRule efficiency_orders_fit() {
  return {"Efficiency polynomial orders along Y and X above " + std::to_string(MAX_EFF_COEF) + " together",
          [](const Options& o) {
            if (o.IEFF_OPT + o.IEFF_X_OPT <= MAX_EFF_COEF) return std::string();
            return "IEFF_OPT + IEFF_X_OPT =" + fmt_i(o.IEFF_OPT + o.IEFF_X_OPT, 6) + " is above " +
                   std::to_string(MAX_EFF_COEF);
          },
          [](const Options& a, const Options& b) { return a.IEFF_OPT != b.IEFF_OPT || a.IEFF_X_OPT != b.IEFF_X_OPT; }};
}

// Which values each option takes.  Flags, the uR starting values, the error constants, the
// harmonic cut-off, NSEQ_MIN and IVERBOSE take any value their field holds.
const std::vector<OptionRule>& option_rules() {
  static const std::vector<OptionRule> rules = {
      integer_range("ITYPE", &Options::ITYPE, 1, NUM_SYMMETRY_CLASSES, "HKL merging rule class"),
      integer_range("IFRIEDEL", &Options::IFRIEDEL, 0, 1, "Friedel flag"),
      integer_range("ITYPE_ORIG", &Options::ITYPE_ORIG, 1, NUM_SYMMETRY_CLASSES, "Cell symmetry class"),
      integer_range("IWAV_OPT", &Options::IWAV_OPT, 1, NUM_WAV_MODELS, "Wavelength model"),
      integer_range("NWAV", &Options::NWAV, 3, MAX_NWAV, "Number of wavelength spline points"),
      real_range("WAV_GAMMA", &Options::WAV_GAMMA, MIN_WAV_GAMMA, MAX_WAV_GAMMA, "Wavelength smoothing gamma"),
      integer_range("NWAV_NONPAR", &Options::NWAV_NONPAR, 2, MAX_NWAV_NONPAR,
                    "Number of non-parametric wavelength points"),
      integer_range("IEFF_OPT", &Options::IEFF_OPT, 0, MAX_EFF_COEF, "Efficiency polynomial order"),
      integer_range("IEFF_X_OPT", &Options::IEFF_X_OPT, 0, MAX_EFF_COEF, "Efficiency polynomial order along X"),
      efficiency_orders_fit(),
      integer_range("IEXTI_OPT", &Options::IEXTI_OPT, 1, NUM_EXTI_MODELS, "Extinction model"),
      positive("EXTI_CORR_MAX", &Options::EXTI_CORR_MAX, "Expected largest extinction correction"),
      integer_range("IABS_OPT", &Options::IABS_OPT, 1, NUM_ABS_MODELS, "Absorption model"),
      integer_range("IHARM_OPT", &Options::IHARM_OPT, HARM_METHOD_FIT, HARM_METHOD_DECONVOLVE,
                    "Harmonic correction method"),
      fraction("SEQ_FRAC", &Options::SEQ_FRAC, "Fraction of weak sequences removed"),
      ordered("X_LO", &Options::X_LO, "X_HI", &Options::X_HI, "spot X positions"),
      ordered("Y_LO", &Options::Y_LO, "Y_HI", &Options::Y_HI, "spot Y positions"),
      ordered("WAV_LO", &Options::WAV_LO, "WAV_HI", &Options::WAV_HI, "spot wavelengths"),
      positive("CELL_MULT", &Options::CELL_MULT, "Cell length multiplier"),
      positive("EFF_WIDTH", &Options::EFF_WIDTH, "Efficiency obliquity distance"),
      real_range("POLAR_FRAC", &Options::POLAR_FRAC, 0.0, 1.0, "Polarisation fraction"),
      // 0 switches the fixed image-plate efficiency off.
      not_negative("EFF_THICK", &Options::EFF_THICK, "Efficiency detector thickness"),
  };
  return rules;
}

// The first rule the record breaks; with a record before, only among the rules of the options
// that differ from it.
std::optional<OptionFault> first_option_fault(const Options& o, const Options* before) {
  for (const OptionRule& rule : option_rules()) {
    if (before != nullptr && !rule.differs(o, *before)) continue;
    std::string value = rule.complaint(o);
    if (!value.empty()) return OptionFault{std::move(value), rule.summary};
  }
  return std::nullopt;
}

}  // namespace

bool option_has_rule(const Options& o, const Options& before) {
  const std::vector<OptionRule>& rules = option_rules();
  return std::any_of(rules.begin(), rules.end(), [&](const OptionRule& rule) { return rule.differs(o, before); });
}

void SET_DEFAULT_OPTIONS() {
  // The initial values of the record are the defaults; the merging rule has none and is kept.
  Options& o = G.opt;
  const int itype = o.ITYPE, ifriedel = o.IFRIEDEL, itype_orig = o.ITYPE_ORIG;
  o = Options{};
  o.ITYPE = itype;
  o.IFRIEDEL = ifriedel;
  o.ITYPE_ORIG = itype_orig;
  G.EXTI_PARAM = 0.0;
  for (int i = 1; i <= MAX_EFF_COEF; ++i) G.EFF_COEF[static_cast<std::size_t>(i)] = 0.005;
}

void KEEP_RUN_OPTIONS() { G.RUN_OPTIONS = G.opt; }
void SET_XRAY_OPTIONS() {
  Options& o = G.opt;
  o.WAV_ERR1 = 0.0;
  o.WAV_ERR2 = 0.0;
  o.EFF_THICK = 0.0;
  o.LPOLAR_CORR = true;
}

std::string efficiency_x_text() {
  const Options& o = G.opt;
  if (!o.LEFF_CORR || o.IEFF_X_OPT <= 0) return "";
  return "Efficiency model along X: polynomial of order" + fmt_i(o.IEFF_X_OPT, 3);
}

std::string polarisation_text() {
  const Options& o = G.opt;
  if (!o.LPOLAR_CORR) return "";
  const std::string centre = o.POLAR_X0 == 0.0 && o.POLAR_Y0 == 0.0
                                 ? "image centre"
                                 : fmt_f(o.POLAR_X0, 7, 1) + "," + fmt_f(o.POLAR_Y0, 7, 1);
  return "X-ray polarisation factor: fraction along X =" + fmt_f(o.POLAR_FRAC, 6, 3) + ", beam centre " + centre;
}

void CREATE_OPTIONS_FILE() {
  const Options& o = G.opt;
  AtomicFile file(OPTIONS_FILE_NAME, FilePlacement::working_directory_now);
  std::ostream& out = file.stream();
  out << kHeader << '\n' << ValueLineWriter().integer(kCurrentVersion).text() << '\n';
  write_pair(out, "LFILE_CORR:", ValueLineWriter().logical(o.LFILE_CORR));
  write_pair(out, "LWAV_CORR:", ValueLineWriter().logical(o.LWAV_CORR));
  write_pair(out, "LEFF_CORR:", ValueLineWriter().logical(o.LEFF_CORR));
  write_pair(out, "LEXTI_CORR:", ValueLineWriter().logical(o.LEXTI_CORR));
  write_pair(out, "LHARM_CORR:", ValueLineWriter().logical(o.LHARM_CORR));
  write_pair(out, "LABS_CORR:", ValueLineWriter().logical(o.LABS_CORR));
  write_pair(out, "ITYPE,IFRIEDEL,ITYPE_ORIG:",
             ValueLineWriter().integer(o.ITYPE).integer(o.IFRIEDEL).integer(o.ITYPE_ORIG));
  write_pair(out, "IWAV_OPT,NWAV,WAV_GAMMA:",
             ValueLineWriter().integer(o.IWAV_OPT).integer(o.NWAV).real(o.WAV_GAMMA));
  write_pair(out, "IEFF_OPT:", ValueLineWriter().integer(o.IEFF_OPT));
  write_pair(out, "IEXTI_OPT:", ValueLineWriter().integer(o.IEXTI_OPT));
  write_pair(out, "IABS_OPT,UR0,UR_LIN:", ValueLineWriter().integer(o.IABS_OPT).real(o.UR0).real(o.UR_LIN));
  write_pair(out, "NSEQ_MIN,SEQ_FRAC:", ValueLineWriter().integer(o.NSEQ_MIN).real(o.SEQ_FRAC));
  write_pair(out, "X_LO,X_HI,Y_LO,Y_HI:", ValueLineWriter().real(o.X_LO).real(o.X_HI).real(o.Y_LO).real(o.Y_HI));
  write_pair(out, "WAV_LO,WAV_HI:", ValueLineWriter().real(o.WAV_LO).real(o.WAV_HI));
  write_pair(out, "CELL_MULT:", ValueLineWriter().real(o.CELL_MULT));
  write_pair(out, "ALL_SIG_MULT,ALL_REL_ERR:", ValueLineWriter().real(o.ALL_SIG_MULT).real(o.ALL_REL_ERR));
  write_pair(out, "dummy,EFF_WIDTH,EFF_THICK:", ValueLineWriter().real(1000.0).real(o.EFF_WIDTH).real(o.EFF_THICK));
  write_pair(out, "WAV_ERR1,WAV_ERR2,EXTI_ERR", ValueLineWriter().real(o.WAV_ERR1).real(o.WAV_ERR2).real(o.EXTI_ERR));
  write_pair(out, "NWAV_NONPAR,EXTI_CORR_MAX:", ValueLineWriter().integer(o.NWAV_NONPAR).real(o.EXTI_CORR_MAX));
  write_pair(out, "HARM_CUTOFF_MULT,WEAK_SIG_MULT:",
             ValueLineWriter().real(o.HARM_CUTOFF_MULT).real(o.WEAK_SIG_MULT));
  write_pair(out, "IVERBOSE:", ValueLineWriter().integer(o.IVERBOSE));
  write_pair(out, "IHARM_OPT:", ValueLineWriter().integer(o.IHARM_OPT));
  write_pair(out, "LPOLAR_CORR,POLAR_FRAC,POLAR_X0,POLAR_Y0:",
             ValueLineWriter().logical(o.LPOLAR_CORR).real(o.POLAR_FRAC).real(o.POLAR_X0).real(o.POLAR_Y0));
  write_pair(out, "IEFF_X_OPT:", ValueLineWriter().integer(o.IEFF_X_OPT));
  file.commit();
}

void READ_OPTIONS_FILE() { read_options_file(OPTIONS_FILE_NAME); }

void read_options_file(const std::string& name) {
  int version = 0;
  {
    std::ifstream in = open_options_file(name);
    OptionsFileReader reader(in, name);
    version = reader.read_header(1, kCurrentVersion);
    if (version != kCurrentVersion) warn_old_version();
    if (version >= 3) read_pairs(reader, kCurrentLayout, version);
  }
  if (version <= 2) {
    read_options_file_v2(name);
    return;
  }
  Options& o = G.opt;
  if (o.EFF_THICK > o.EFF_WIDTH) std::swap(o.EFF_THICK, o.EFF_WIDTH);
}

void READ_OPTIONS_FILE_V2() { read_options_file_v2(OPTIONS_FILE_NAME); }

void read_options_file_v2(const std::string& name) {
  std::ifstream in = open_options_file(name);
  OptionsFileReader reader(in, name);
  const int version = reader.read_header(1, 2);
  read_pairs(reader, kOldLayout, version);
}

bool parse_polarisation(const std::string& text, std::vector<double>& values) {
  values.clear();
  std::string item;
  std::istringstream list(text);
  while (std::getline(list, item, ',')) {
    double v = 0.0;
    if (!parse_real_token(item, v) || !std::isfinite(v)) return false;
    values.push_back(v);
  }
  const bool counted = values.size() == 1 || values.size() == 3;
  return counted && text.back() != ',' && values[0] >= 0.0 && values[0] <= 1.0;
}

bool parse_efficiency_order(const std::string& text, int& order) {
  double v = 0.0;
  if (!parse_real_token(text, v) || v != std::floor(v) || v < 0.0 || v > MAX_EFF_COEF) return false;
  order = static_cast<int>(v);
  return true;
}

void apply_polarisation(const std::vector<double>& values, Options& o) {
  o.LPOLAR_CORR = true;
  o.POLAR_FRAC = values[0];
  if (values.size() < 3) return;
  o.POLAR_X0 = values[1];
  o.POLAR_Y0 = values[2];
}

std::optional<int> harmonic_method_named(std::string_view name) {
  for (int method = HARM_METHOD_FIT; method <= HARM_METHOD_DECONVOLVE; ++method) {
    if (name == kHarmonicMethodNames[static_cast<std::size_t>(method)]) return method;
  }
  return std::nullopt;
}

void CHECK_OPTION_LIMITS() { stop_on_option_fault(find_option_fault(G.opt), ""); }

std::optional<OptionFault> find_option_fault(const Options& o) { return first_option_fault(o, nullptr); }

std::optional<OptionFault> find_option_fault(const Options& o, const Options& before) {
  return first_option_fault(o, &before);
}

std::string invalid_value_line(const std::string& value, const std::string& place) {
  return "ERROR: " + value + (place.empty() ? "" : ", " + place);
}

void stop_invalid_value(const std::string& value, const std::string& place, const std::string& summary) {
  const std::string line = invalid_value_line(value, place);
  screen_line(line);
  log_line(line);
  stop_run("ERROR: " + summary);
}

void stop_on_option_fault(const std::optional<OptionFault>& fault, const std::string& place) {
  if (fault) stop_invalid_value(fault->value, place, fault->summary);
}

}  // namespace velno
