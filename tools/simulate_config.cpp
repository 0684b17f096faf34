/*
 * Turns the command line of the simulator into a filled SimConfig, or throws ArgError with a
 * message for the user. parse_command_line walks the arguments, sets the plain switches itself and
 * looks up the others in a static table of handlers, which parse one text value, check its range
 * and store it. The small parsers at the top do the reading and put the option name into their
 * messages. Settings for the suite file go through a second table, from option name to a member of
 * Options, which apply_suite_option also offers to callers with their own record. Conditions that
 * join two options are tested after the last argument, so the order on the command line does not
 * matter for them.
 */
#include "tools/simulate_config.hpp"

#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <variant>

#include "src/core/text_io.hpp"

namespace velno::sim {

namespace {

// Twice the automatic scale puts the strongest spot near 8000000 counts, still inside the
// seven-digit counts field of the intensity files.
constexpr double kMaxIntensityScale = 2.0;
// The simulator's own limits: images of one data set, spots per image, and the reject-list and
// outlier counts.
constexpr int kMaxImages = 10000;
constexpr int kMaxSpotsPerImage = 1000000;
// These limits go to parse_int_in, which returns an int, so a raised limit has to stay within the
// int range (at least 2147483647 where int has 32 bits).
constexpr int kMaxMarkedSpots = 100000000;

// The number must be finite as well as readable. The range checks in the callers rely on this: a
// NaN makes both value < 0.0 and value > 1.0 false, so without isfinite it would pass
// parse_fraction as if it were in range.
double parse_real_arg(const std::string& option, const std::string& text) {
  double value = 0.0;
  if (!parse_real_token(trim(text), value) || !std::isfinite(value)) {
    throw ArgError(option + " expects a number, not \"" + text + "\"");
  }
  return value;
}

// stoll stops at the first character it cannot use and reports how many it took, so comparing that
// count with the length rejects trailing text: "12a" gives used = 2 against a size of 3, and "1.5"
// gives 1 against 3.
long long parse_int_arg(const std::string& option, const std::string& text) {
  const std::string t = trim(text);
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(t, &used);
  } catch (const std::exception&) {
    // stoll throws both for text without a leading number and for a number too large for long
    // long. Setting used to 0 sends both cases to the single error below.
    used = 0;
  }
  // The empty test is needed on its own: for empty text used and the size are both 0, so the
  // comparison alone would accept it as the value 0.
  if (t.empty() || used != t.size()) throw ArgError(option + " expects an integer, not \"" + text + "\"");
  return value;
}

// Both limits are inclusive. The comparison is made in long long before the cast, so a value such
// as 5000000000 is refused instead of being narrowed to some other int; lo and hi themselves must
// fit an int for the cast to be exact.
int parse_int_in(const std::string& option, const std::string& text, long long lo, long long hi) {
  const long long value = parse_int_arg(option, text);
  if (value < lo || value > hi) {
    throw ArgError(option + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return static_cast<int>(value);
}

// The result has at least one element, because the first piece is parsed before the loop can end.
// Pieces are not skipped when empty: "1,,2" hands an empty piece to parse_real_arg. Callers that
// want an empty list need a word of their own, as --eff does with "none".
std::vector<double> parse_real_list(const std::string& option, const std::string& text) {
  std::vector<double> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // At the last piece comma is npos, and npos - start is still far larger than what is left of
    // the text; substr cuts the count at the end of the string, so the same call serves the middle
    // pieces and the last one.
    values.push_back(parse_real_arg(option, text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

// Reads exactly N numbers; a shorter list is not padded and a longer one is not cut. For N = 3,
// "1,1,0" is accepted while "1,1" throws. The caller names N, since it cannot be deduced from the
// arguments.
template <std::size_t N>
std::array<double, N> parse_real_tuple(const std::string& option, const std::string& text) {
  const std::vector<double> values = parse_real_list(option, text);
  if (values.size() != N) throw ArgError(option + " expects " + std::to_string(N) + " comma-separated numbers");
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

// A whole logical value: T or F, TRUE or FALSE, in any case, optionally between periods.  The
// program's reader looks at the first letter only, so anything after it would go unnoticed.
bool parse_logical_arg(const std::string& option, const std::string& text) {
  std::string word = trim(text);
  // The two periods are removed independently, so ".TRUE.", ".T" and "T." are all accepted. The
  // size tests leave a lone "." in place, which then matches no word and ends in the error below.
  if (word.size() > 1 && word.front() == '.') word.erase(0, 1);
  if (word.size() > 1 && word.back() == '.') word.pop_back();
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII input.
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (word == "T" || word == "TRUE") return true;
  if (word == "F" || word == "FALSE") return false;
  // A comma suggests that several settings were joined in one argument. For "--opt
  // LEXTI_CORR=T,IWAV_OPT=1" the value that arrives here is "T,IWAV_OPT=1", and the hint tells the
  // user to repeat --opt.
  const std::string hint = text.find(',') != std::string::npos ? " (one option per --opt)" : "";
  throw ArgError(option + " expects T or F, not \"" + text + "\"" + hint);
}

// The match is exact and in lower case; unlike parse_logical_arg, it neither trims nor folds case,
// so "On" is refused.
bool parse_on_off(const std::string& option, const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw ArgError(option + " expects on or off");
}

// Both ends are allowed, so 0 can switch an effect off and 1 can apply it to the whole.
double parse_fraction(const std::string& option, const std::string& text) {
  const double value = parse_real_arg(option, text);
  if (value < 0.0 || value > 1.0) throw ArgError(option + " must lie in 0..1");
  return value;
}

// Zero is refused along with negative values. This matters for --radius, where a stored 0 means
// EFF_WIDTH: the default is reached by leaving the option out, not by typing 0.
double parse_positive(const std::string& option, const std::string& text) {
  const double value = parse_real_arg(option, text);
  if (value <= 0.0) throw ArgError(option + " must be positive");
  return value;
}

using OptionField = std::variant<bool Options::*, int Options::*, double Options::*>;

// Maps an option name to a pointer to the matching member of Options. The member's type picks the
// alternative of the variant, and through it the parser used in apply_suite_option, so a new bool,
// int or double option needs just one more entry here. Names are matched with their exact case.
// The table is built at the first call and shared afterwards.
const std::map<std::string, OptionField>& option_fields() {
  static const std::map<std::string, OptionField> fields = {
      {"LFILE_CORR", &Options::LFILE_CORR},
      {"LWAV_CORR", &Options::LWAV_CORR},
      {"LEFF_CORR", &Options::LEFF_CORR},
      {"LEXTI_CORR", &Options::LEXTI_CORR},
      {"LHARM_CORR", &Options::LHARM_CORR},
      {"LABS_CORR", &Options::LABS_CORR},
      {"ITYPE", &Options::ITYPE},
      {"IFRIEDEL", &Options::IFRIEDEL},
      {"ITYPE_ORIG", &Options::ITYPE_ORIG},
      {"IWAV_OPT", &Options::IWAV_OPT},
      {"NWAV", &Options::NWAV},
      {"WAV_GAMMA", &Options::WAV_GAMMA},
      {"IEFF_OPT", &Options::IEFF_OPT},
      {"IEXTI_OPT", &Options::IEXTI_OPT},
      {"IABS_OPT", &Options::IABS_OPT},
      {"UR0", &Options::UR0},
      {"UR_LIN", &Options::UR_LIN},
      {"NSEQ_MIN", &Options::NSEQ_MIN},
      {"SEQ_FRAC", &Options::SEQ_FRAC},
      {"X_LO", &Options::X_LO},
      {"X_HI", &Options::X_HI},
      {"Y_LO", &Options::Y_LO},
      {"Y_HI", &Options::Y_HI},
      {"WAV_LO", &Options::WAV_LO},
      {"WAV_HI", &Options::WAV_HI},
      {"CELL_MULT", &Options::CELL_MULT},
      {"ALL_SIG_MULT", &Options::ALL_SIG_MULT},
      {"ALL_REL_ERR", &Options::ALL_REL_ERR},
      {"EFF_WIDTH", &Options::EFF_WIDTH},
      {"EFF_THICK", &Options::EFF_THICK},
      {"WAV_ERR1", &Options::WAV_ERR1},
      {"WAV_ERR2", &Options::WAV_ERR2},
      {"EXTI_ERR", &Options::EXTI_ERR},
      {"NWAV_NONPAR", &Options::NWAV_NONPAR},
      {"EXTI_CORR_MAX", &Options::EXTI_CORR_MAX},
      {"HARM_CUTOFF_MULT", &Options::HARM_CUTOFF_MULT},
      {"WEAK_SIG_MULT", &Options::WEAK_SIG_MULT},
      {"IVERBOSE", &Options::IVERBOSE},
  };
  return fields;
}

// Splits "NAME=VALUE".
std::pair<std::string, std::string> split_assignment(const std::string& text) {
  // The first "=" divides the text, so the value may contain further ones. An empty name is
  // refused here, but an empty value is passed on: "SEQ_FRAC=" gives the pair "SEQ_FRAC" and "",
  // and judging the value is left to the parser of that option.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) throw ArgError("--opt expects NAME=VALUE, not \"" + text + "\"");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// Either case is accepted and the letter is returned in upper case, so "f" and "F" store the same
// setting. The size test comes first, which keeps text[0] from being read for an empty string.
char parse_centring(const std::string& text) {
  static const std::string letters = "PABCIFR";
  if (text.size() != 1 || letters.find(static_cast<char>(std::toupper(text[0]))) == std::string::npos) {
    throw ArgError("--centring expects one of P, A, B, C, I, F, R");
  }
  return static_cast<char>(std::toupper(text[0]));
}

int parse_mode(const std::string& text) {
  if (text == "normal") return DATA_MODE_NORMAL;
  if (text == "twinned") return DATA_MODE_TWINNED;
  if (text == "modulated") return DATA_MODE_MODULATED;
  throw ArgError("--mode expects normal, twinned or modulated");
}

using Handler = std::function<void(SimConfig&, const std::string&)>;

// Maps the name of an option that takes a value to the code that stores it. A handler receives the
// text as typed, possibly empty, and throws ArgError when it does not like it. Some handlers store
// first and check afterwards, so a SimConfig must not be used once an ArgError has come out. A
// repeated option overwrites the earlier value, except --opt, which collects.
const std::map<std::string, Handler>& value_options() {
  static const std::map<std::string, Handler> handlers = {
      {"--dir", [](SimConfig& c, const std::string& v) { c.dir = v; }},
      {"--seed",
       [](SimConfig& c, const std::string& v) {
         const long long s = parse_int_arg("--seed", v);
         if (s < 0) throw ArgError("--seed must not be negative");
         // The number is read as a signed long long and negatives are refused before the cast, so
         // no negative input wraps around to a huge seed. Accepted seeds therefore end at
         // 9223372036854775807, the lower half of the unsigned range.
         c.seed = static_cast<std::uint64_t>(s);
       }},
      {"--mode", [](SimConfig& c, const std::string& v) { c.mode = parse_mode(v); }},
      {"--images", [](SimConfig& c, const std::string& v) { c.images = parse_int_in("--images", v, 1, kMaxImages); }},
      {"--first", [](SimConfig& c, const std::string& v) { c.first_number = parse_int_in("--first", v, 1, 99999999); }},
      {"--rot-step", [](SimConfig& c, const std::string& v) { c.rot_step = parse_real_arg("--rot-step", v); }},
      {"--spots",
       [](SimConfig& c, const std::string& v) { c.max_spots = parse_int_in("--spots", v, 1, kMaxSpotsPerImage); }},
      {"--dmin", [](SimConfig& c, const std::string& v) { c.dmin = parse_positive("--dmin", v); }},
      {"--cell",
       [](SimConfig& c, const std::string& v) {
         c.cell = parse_real_tuple<6>("--cell", v);
         // The flag separates a cell that was typed from the all-zero array the field starts with,
         // so that later code can tell when a default fitting the class is wanted.
         c.cell_given = true;
       }},
      {"--class", [](SimConfig& c, const std::string& v) { c.itype = parse_int_in("--class", v, 1, 12); }},
      {"--friedel", [](SimConfig& c, const std::string& v) { c.ifriedel = parse_int_in("--friedel", v, 0, 1); }},
      {"--centring", [](SimConfig& c, const std::string& v) { c.centring = parse_centring(v); }},
      {"--band",
       [](SimConfig& c, const std::string& v) {
         const auto band = parse_real_tuple<2>("--band", v);
         // The comparison is strict at both places: "0,2" fails because lo must exceed 0, and
         // "1.5,1.5" fails because the band would have no width. The fields are written after the
         // check, so a refused band leaves them as they were.
         if (band[0] <= 0.0 || band[1] <= band[0]) throw ArgError("--band expects 0 < lo < hi");
         c.band_lo = band[0];
         c.band_hi = band[1];
         c.band_given = true;
       }},
      {"--scale-spread",
       [](SimConfig& c, const std::string& v) {
         c.scale_spread = parse_real_arg("--scale-spread", v);
         if (c.scale_spread < 0.0 || c.scale_spread > 1.0) throw ArgError("--scale-spread must lie in 0..1");
       }},
      {"--spline",
       [](SimConfig& c, const std::string& v) {
         c.spline = parse_real_list("--spline", v);
         // The lower limit is fixed here and the upper one comes from MAX_NWAV, but the message
         // spells out 20. If the constant changes, the message and the help text have to change
         // with it.
         if (c.spline.size() < 3 || c.spline.size() > static_cast<std::size_t>(MAX_NWAV)) {
           throw ArgError("--spline expects 3 to 20 values");
         }
         for (double s : c.spline) {
           if (s <= 0.0) throw ArgError("--spline values must be positive");
         }
       }},
      {"--spline-start",
       [](SimConfig& c, const std::string& v) {
         c.spline_start = parse_real_arg("--spline-start", v);
         // The start wavelength may be any finite number, 0 included, so the value 0.0 cannot mark
         // "not given"; this flag does.
         c.spline_start_given = true;
       }},
      {"--spline-step",
       [](SimConfig& c, const std::string& v) {
         c.spline_step = parse_positive("--spline-step", v);
         c.spline_step_given = true;
       }},
      {"--eff",
       [](SimConfig& c, const std::string& v) {
         // The word "none" gives an empty list, which replaces the default coefficients
         // 0.04,-0.03. It is the only way to get an empty list, as parse_real_list returns at
         // least one value or throws.
         c.eff = v == "none" ? std::vector<double>{} : parse_real_list("--eff", v);
         if (c.eff.size() > static_cast<std::size_t>(MAX_EFF_COEF)) {
           throw ArgError("--eff takes at most 10 coefficients");
         }
       }},
      {"--eff-x",
       [](SimConfig& c, const std::string& v) {
         c.eff_x = v == "none" ? std::vector<double>{} : parse_real_list("--eff-x", v);
         if (c.eff_x.size() > static_cast<std::size_t>(MAX_EFF_COEF)) {
           throw ArgError("--eff-x takes at most 10 coefficients");
         }
       }},
      {"--polarisation",
       [](SimConfig& c, const std::string& v) {
         const std::vector<double> values = parse_real_list("--polarisation", v);
         // Two values are refused because a centre needs both coordinates: "0.9" and
         // "0.9,2000,1000" are accepted, "0.9,2000" is not.
         if (values.size() != 1 && values.size() != 3) {
           throw ArgError("--polarisation expects P or P,X0,Y0");
         }
         if (!(values[0] >= 0.0 && values[0] <= 1.0)) throw ArgError("--polarisation expects 0 <= P <= 1");
         c.polarised = true;
         c.polar_frac = values[0];
         // Without a centre the coordinates are set back to 0, which the help text defines as the
         // image centre. A later "--polarisation 0.9" thus also clears the centre of an earlier
         // "--polarisation 0.9,2000,1000".
         c.polar_x0 = values.size() == 3 ? values[1] : 0.0;
         c.polar_y0 = values.size() == 3 ? values[2] : 0.0;
       }},
      {"--abs-opt", [](SimConfig& c, const std::string& v) { c.abs_opt = parse_int_in("--abs-opt", v, 1, 3); }},
      {"--ur0",
       [](SimConfig& c, const std::string& v) {
         c.ur0 = parse_real_arg("--ur0", v);
         c.ur0_given = true;
       }},
      {"--ur-lin", [](SimConfig& c, const std::string& v) { c.ur_lin = parse_real_arg("--ur-lin", v); }},
      {"--exti-opt", [](SimConfig& c, const std::string& v) { c.exti_opt = parse_int_in("--exti-opt", v, 1, 6); }},
      {"--exti", [](SimConfig& c, const std::string& v) { c.exti = parse_real_arg("--exti", v); }},
      {"--twin-ratio",
       [](SimConfig& c, const std::string& v) {
         c.twin_ratio = parse_real_arg("--twin-ratio", v);
         if (c.twin_ratio < 0.0) throw ArgError("--twin-ratio must not be negative");
       }},
      {"--twin-axis",
       [](SimConfig& c, const std::string& v) {
         c.twin_axis = parse_real_tuple<3>("--twin-axis", v);
         // A zero vector has no direction to rotate about. The comparison is exact and also
         // catches -0.0, while a very short axis such as 0,0,0.001 is accepted.
         if (c.twin_axis == std::array<double, 3>{}) throw ArgError("--twin-axis must not be 0,0,0");
       }},
      {"--twin-angle", [](SimConfig& c, const std::string& v) { c.twin_angle = parse_real_arg("--twin-angle", v); }},
      {"--overlap-radius",
       [](SimConfig& c, const std::string& v) { c.overlap_radius = parse_positive("--overlap-radius", v); }},
      {"--q", [](SimConfig& c, const std::string& v) { c.modulation_q = parse_real_tuple<3>("--q", v); }},
      {"--sat-fraction",
       [](SimConfig& c, const std::string& v) { c.satellite_fraction = parse_positive("--sat-fraction", v); }},
      {"--dip",
       [](SimConfig& c, const std::string& v) {
         const auto dip = parse_real_tuple<3>("--dip", v);
         // The limits follow from the factor 1-DEPTH*exp(-((wav-C)/W)^2) in the help text. The
         // width is a divisor, so it cannot be 0. A depth below 1 keeps the factor above 0: with
         // depth 0.9 the spectrum at the centre falls to 0.1 of its value, while a depth of 1
         // would remove it altogether.
         if (dip[0] <= 0.0 || dip[1] <= 0.0 || dip[2] < 0.0 || dip[2] >= 1.0) {
           throw ArgError("--dip expects centre > 0, width > 0 and 0 <= depth < 1");
         }
         c.dip_centre = dip[0];
         c.dip_width = dip[1];
         c.dip_depth = dip[2];
         c.dip_given = true;
       }},
      {"--intensity-scale",
       [](SimConfig& c, const std::string& v) {
         c.intensity_scale = parse_positive("--intensity-scale", v);
         if (c.intensity_scale > kMaxIntensityScale) throw ArgError("--intensity-scale must not exceed 2");
       }},
      {"--noise", [](SimConfig& c, const std::string& v) { c.noise = parse_on_off("--noise", v); }},
      {"--background",
       [](SimConfig& c, const std::string& v) {
         c.background = parse_real_arg("--background", v);
         if (c.background < 0.0) throw ArgError("--background must not be negative");
       }},
      {"--fail-fraction",
       [](SimConfig& c, const std::string& v) { c.fail_fraction = parse_fraction("--fail-fraction", v); }},
      {"--mult3-fraction",
       [](SimConfig& c, const std::string& v) { c.mult3_fraction = parse_fraction("--mult3-fraction", v); }},
      {"--harmonics", [](SimConfig& c, const std::string& v) { c.harmonics = parse_on_off("--harmonics", v); }},
      {"--radius", [](SimConfig& c, const std::string& v) { c.radius = parse_positive("--radius", v); }},
      {"--rejects",
       [](SimConfig& c, const std::string& v) { c.rejects = parse_int_in("--rejects", v, 0, kMaxMarkedSpots); }},
      {"--outliers",
       [](SimConfig& c, const std::string& v) { c.outliers = parse_int_in("--outliers", v, 0, kMaxMarkedSpots); }},
      {"--outlier-sigma",
       [](SimConfig& c, const std::string& v) { c.outlier_sigma = parse_positive("--outlier-sigma", v); }},
      {"--opt",
       [](SimConfig& c, const std::string& v) {
         auto assignment = split_assignment(v);
         // The setting is tried on a scratch record, so a wrong name or value is reported while
         // the command line is being read. The scratch result is dropped and the pair of texts is
         // kept, to be applied to a real record with apply_suite_option.
         Options probe;
         apply_suite_option(probe, assignment.first, assignment.second);
         // The move has to come after the trial above, since it may empty the two strings. A name
         // given twice is kept twice, in the order typed.
         c.suite_options.push_back(std::move(assignment));
       }},
      {"--truth",
       [](SimConfig& c, const std::string& v) {
         if (v.empty()) throw ArgError("--truth expects a file name");
         c.truth = v;
       }},
      {"--base",
       [](SimConfig& c, const std::string& v) {
         if (v.empty() || v.size() > 100 || v.find(' ') != std::string::npos) {
           throw ArgError("--base expects a name of 1 to 100 characters without blanks");
         }
         c.base = v;
       }},
      {"--instrument",
       [](SimConfig& c, const std::string& v) {
         if (v != "TAMBO" && v != "QUENTAR" && v != "VELDRIM" && v != "ORSAMIN") {
           throw ArgError("--instrument expects TAMBO, QUENTAR, VELDRIM or ORSAMIN");
         }
         c.instrument = v;
       }},
      {"--date",
       [](SimConfig& c, const std::string& v) {
         if (v.size() != 10) throw ArgError("--date expects dd/mm/yyyy");
         c.date = v;
       }},
  };
  return handlers;
}

}  // namespace

// The type of the member found in the table decides how the text is read: a logical word, an
// integer within plus or minus 99999999, or a finite number. The parser runs before the assignment
// takes effect, so an ArgError leaves opt unchanged. Messages begin with "--opt NAME", also when
// the caller is not the command line.
void apply_suite_option(Options& opt, const std::string& name, const std::string& value) {
  const auto it = option_fields().find(name);
  if (it == option_fields().end()) throw ArgError("--opt: unknown option name " + name);
  const std::string what = "--opt " + name;
  if (auto* flag = std::get_if<bool Options::*>(&it->second)) {
    opt.*(*flag) = parse_logical_arg(what, value);
  } else if (auto* integer = std::get_if<int Options::*>(&it->second)) {
    opt.*(*integer) = parse_int_in(what, value, -99999999, 99999999);
  } else {
    // The two tests above leave double as the remaining alternative. If OptionField gains a fourth
    // type, it needs its own branch before this one, or std::get throws std::bad_variant_access
    // here.
    opt.*(std::get<double Options::*>(it->second)) = parse_real_arg(what, value);
  }
}

// Arguments are handled from left to right and take effect at once, so a later one overrides an
// earlier one and the first bad one ends the run through the list. A request for help returns at
// that point, leaving the rest unread and config partly filled; a bad argument in front of it
// still throws.
bool parse_command_line(const std::vector<std::string>& args, SimConfig& config) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    const std::size_t eq = name.find('=');
    // Accepts "--name=value" beside "--name value". The test rfind("--", 0) == 0 asks whether the
    // text begins with two dashes. The first "=" is the divider, so "--opt=SEQ_FRAC=0" becomes the
    // name "--opt" and the value "SEQ_FRAC=0", which split_assignment divides again.
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      // The value is copied out before the next statement shortens name, which would otherwise
      // have lost it.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") return false;
    if (name == "--tiff") {
      // The test uses has_value and not the text, so "--tiff=" with nothing behind the sign is
      // refused too.
      if (has_value) throw ArgError(name + " takes no value");
      config.tiff = true;
      continue;
    }
    if (name == "--mtz") {
      if (has_value) throw ArgError(name + " takes no value");
      config.mtz = true;
      continue;
    }
    if (name == "--interactive") {
      if (has_value) throw ArgError(name + " takes no value");
      config.interactive = true;
      // An interactive data set includes the image files, so this switch turns them on as well,
      // whether or not --tiff was given.
      config.tiff = true;
      continue;
    }
    // The two switches set separate fields and do not exclude each other here. The conditional
    // expression below yields the field itself, not a copy, which is why it can be assigned to.
    if (name == "--plain-numbers" || name == "--listed-numbers") {
      if (has_value) throw ArgError(name + " takes no value");
      (name == "--plain-numbers" ? config.plain_numbers : config.listed_numbers) = true;
      continue;
    }
    const auto handler = value_options().find(name);
    // The message quotes args[i], not name, so the user sees the argument as typed, with any
    // "=value" part. Stray words without dashes end here as well.
    if (handler == value_options().end()) throw ArgError("unknown argument \"" + args[i] + "\" (see --help)");
    if (!has_value) {
      if (i + 1 >= args.size()) throw ArgError(name + " needs a value");
      // The next argument is taken as the value whatever it looks like, which lets negative
      // numbers through, as in "--rot-step -6". Advancing i keeps the loop from reading it again
      // as an option. An explicit "--dir=" does not come here: it already has a value, the empty
      // text.
      value = args[++i];
    }
    handler->second(config, value);
  }
  // This waits until the loop is done because --mode may come after --interactive; testing inside
  // the loop would miss that order.
  if (config.interactive && config.mode != DATA_MODE_NORMAL) throw ArgError("--interactive needs --mode normal");
  return true;
}

std::string help_text() {
  // The raw string is printed as it stands, so nothing in it follows the code: a changed default
  // in SimConfig, limit or option has to be edited here by hand. The text may hold quotes and
  // parentheses, but not a closing parenthesis directly followed by a double quote, since that
  // pair ends the string.
  return R"(Usage: velno_simulate [options]

Writes a simulated neutron Laue data set with known truth into a directory:
"___orvex_velno.in" (suite input file, version 4), "velno_wav.dat" (nominal
spectrum), one ".int" intensity file per image, optionally "velno_rej.dat",
and the truth file.  The same seed always gives the same files.

The crystal is rotated about the vertical axis by a fixed step between images.
Every reciprocal lattice point whose Laue wavelength lies in the source band
and whose d-spacing is above the limit gives a spot on a cylindrical detector
(vertical axis, 4000 x 2000 pixels, radius in pixels = EFF_WIDTH); rays within
8 degrees of the direct beam pass through its entry hole.  Counts are the true
intensity times the true factors (the simulator's own formulas of the Lorentz
factor, polarisation, spectrum, detector efficiency, absorption, extinction,
twin share and image scale, independent of velno's model code), plus the
further orders on the spot's ray (a spot labelled g f, f primitive, by the lowest
order in the band, holds every allowed n f with n > g at g/n of its wavelength
inside the band and above dmin), with counting noise.  The intensity scale puts the strongest
spot near 4000000 counts (times --intensity-scale); the summary line reports
the largest extinction correction that --exti gives at that scale.

Data set
  --dir DIR             output directory, created if missing (default .)
  --seed N              random seed, N >= 0 (default 1)
  --mode MODE           normal, twinned or modulated (default normal)
  --images N            number of images, 1..10000 (default 30)
  --first N             number of the first image file (default 1)
  --rot-step DEG        rotation between images about the vertical axis
                        (default 180/images)
  --spots N             largest number of spots per image, 1..1000000; a random
                        subset is kept when more diffract (default 1000)
  --dmin D              smallest d-spacing in Angstrom (default 0.8)
  --base NAME           base name of the image files (default sim_)
  --plain-numbers       name files sim_1.int instead of sim_001.int
  --listed-numbers      list the file numbers in the suite file instead of a range
  --tiff                write a ".tif" image file per image (header tags, blank image)
  --mtz                 write unmerged MTZ files too: BASE.mtz with a BATCH per image
                        and BASE001.mtz... one per image, and "velno.opt" with the
                        options; run velno --mtz sim_.mtz --options velno.opt
  --interactive         write an interactive-mode data set instead of the suite's:
                        ".ldm" cell files, ".geasc" intensity files, ".tif" images
                        and "velno.opt" with the options; run velno FIRST LAST
                        and answer 14 in its menu to load the options
  --instrument NAME     TAMBO, QUENTAR, VELDRIM or ORSAMIN (default VELDRIM)
  --date DD/MM/YYYY     measurement date written to the suite file

Crystal
  --cell a,b,c,al,be,ga cell in Angstrom and degrees (default fits the class)
  --class N             symmetry class 1..12 of the truth (default 5, orthorhombic);
                        equivalents under it share one true intensity:
                        1 Cubic, 2 Tetragonal(a axis), 3 Tetragonal(b axis),
                        4 Tetragonal(c axis), 5 Orthorhombic, 6 Hexagonal,
                        7 Trigonal(hex), 8 Trigonal(rhom), 9 Monoclinic(a axis),
                        10 Monoclinic(b axis), 11 Monoclinic(c axis), 12 Triclinic
  --friedel 0|1         Friedel pairs equivalent in the truth (default 1)
  --centring X          lattice centring P, A, B, C, I, F or R (default P);
                        R means -h+k+l = 3n on hexagonal axes
  --band LO,HI          source band in Angstrom (default WAV_LO-0.05, WAV_HI+0.1)

True corrections
  --scale-spread S      log-normal spread of the image scale factors (default 0.15)
  --spline V1,..,Vn     true wavelength spline values, 3..20 of them (default:
                        NWAV gentle values spanning WAV_LO..WAV_HI)
  --spline-start W      wavelength of the first spline point (default WAV_LO)
  --spline-step W       spacing of the spline points (default spans to WAV_HI)
  --eff C1,..,Cn        true efficiency coefficients, at most 10, or "none"
                        (default 0.04,-0.03)
  --eff-x C1,..,Cn      true efficiency coefficients along the image width (a flat
                        detector), at most 10 with those of --eff together, or
                        "none" (default none); velno refines them with
                        --efficiency-x N
  --polarisation P[,X0,Y0]
                        an X-ray beam: the fraction P (0..1) of its intensity
                        polarised along the image width, about the beam centre
                        X0, Y0 in pixels (0,0 or none given: the image centre);
                        the azimuth of a spot is that of its pixel about the
                        centre; velno takes it with --polarisation P,X0,Y0
                        (default: unpolarised, no such factor)
  --abs-opt N           absorption model 1..3 of the truth (default 1)
  --ur0 U               constant term of uR (model 3 only; model 1 uses 0,
                        model 2 uses 1.07*UR_LIN)
  --ur-lin U            linear term of uR; 0 = no absorption (default 0)
  --exti-opt N          extinction model 1..6 of the truth (default 1)
  --exti E              true extinction parameter EXTI_PARAM; 0 = none (default 0)
  --dip C,W,DEPTH       multiply the true spectrum by 1-DEPTH*exp(-((wav-C)/W)^2)
  --twin-ratio R        twinned mode: intensity ratio of domain 2 (default 0.7)
  --twin-axis U,V,W     twinned mode: direct-lattice axis of the twin rotation
                        (default 1,1,0)
  --twin-angle DEG      twinned mode: angle of the twin rotation (default 180)
  --overlap-radius P    twinned mode: spots of the two domains closer than P
                        pixels overlap (ITWIN 12) (default 3); each reflection
                        of domain 2 under an overlap is an "overlap" line of the
                        truth file.  A 180-degree twin axis puts the zone
                        perpendicular to it exactly on Friedel mates: with
                        P = 0.1 to 0.2 the overlaps are mostly of those
                        equivalent reflections, with the default mostly not
  --q QH,QK,QL          modulated mode: modulation vector (default 0,0,0.31);
                        satellites at hkl+q get ITWIN 2, at hkl-q ITWIN 3
  --sat-fraction F      modulated mode: mean satellite intensity relative to
                        the main reflections (default 0.25)

Measurement
  --intensity-scale F   multiply the true intensities by F, 0 < F <= 2: the
                        strongest spot comes near F x 4000000 counts and the
                        extinction of --exti changes with it (default 1)
  --noise on|off        counting noise (default on)
  --background B        background variance under a spot in counts^2 (default 200)
  --fail-fraction F     share of integration failures, negative esd (default 0.01)
  --mult3-fraction F    share of spots marked with multiplicity 3 (default 0.003)
  --harmonics on|off    add the further orders on each spot's ray (default on)
  --radius R            detector radius in pixels (default EFF_WIDTH)
  --rejects N           write "velno_rej.dat" listing N random spots
  --outliers N          move the counts of N accepted spots, each in its own group
                        of at least four equivalents inside the limits, by
                        --outlier-sigma times their esd, up or down at random
                        (listed as "outlier" lines of the truth file)
  --outlier-sigma K     offset of the planted outliers in esds (default 10)

Output
  --opt NAME=VALUE      set one option of the suite input file, e.g. SEQ_FRAC=0,
                        LEXTI_CORR=T or IWAV_OPT=1; repeat --opt for more; the
                        value must read whole (T or F, TRUE or FALSE for a
                        switch); every option of the file may be given; the
                        others keep the program defaults (ITYPE, IFRIEDEL and
                        ITYPE_ORIG default to the truth class)
  --truth FILE          truth file name inside DIR (default velno_truth.txt)
  --help                this text

Bad arguments give "ERROR: ..." and exit status 2.
)";
}

}  // namespace velno::sim
