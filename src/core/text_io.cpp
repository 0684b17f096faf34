/*
 * Turns numbers into right-justified output fields, and text back into numbers from fixed columns
 * or free-format lines. The floating-point writers expand the binary value far beyond the digits
 * asked for and round the decimal text by hand; right_justify then chooses between padding and
 * asterisks. The numeric and logical column readers squeeze the blanks out of a field and use the
 * same parsers as the free-format tokens. FreeFormatReader pulls in lines until its targets are
 * filled, advancing the stream and its line count.
 */
#include "src/core/text_io.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velno {

namespace {

std::string asterisks(int w) { return std::string(static_cast<std::size_t>(std::max(w, 0)), '*'); }

std::string right_justify(const std::string& body, int w) {
  if (static_cast<int>(body.size()) > w) return asterisks(w);
  return std::string(static_cast<std::size_t>(w) - body.size(), ' ') + body;
}

// Exact decimal digits of |v| rounded to d decimals with halves away from zero.  The binary
// value is expanded to 30 further digits, enough to tell a true tie from a near one.
std::string rounded_digits(double magnitude, int d) {
  constexpr int kGuard = 30;
  d = std::clamp(d, 0, 60);
  char buffer[512];  // the largest double has 309 digits before the point
  // At most 60 + 30 decimals, so the longest text has 309 digits, a point and 90 decimals: 400
  // characters, and to_chars cannot run out of room.
  const int decimals = d + kGuard;
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::fixed, decimals);
  std::string s(buffer, result.ptr);
  const std::size_t cut = s.size() - kGuard;
  // One digit decides because the text holds the binary value, not the decimal it was typed as:
  // 0.125 at two decimals goes to 0.13, while 0.15 at one decimal is stored as 0.1499... and goes
  // to 0.1.
  const bool round_up = s[cut] >= '5';
  s.resize(cut);  // with no decimals the point stays, as in "3."
  if (round_up) {
    int i = static_cast<int>(s.size()) - 1;
    for (; i >= 0; --i) {
      if (s[static_cast<std::size_t>(i)] == '.') continue;
      if (s[static_cast<std::size_t>(i)] == '9') {
        s[static_cast<std::size_t>(i)] = '0';
      } else {
        ++s[static_cast<std::size_t>(i)];
        break;
      }
    }
    // The carry ran off the front, so the number gains a digit: 9.96 at one decimal is cut to 9.9,
    // becomes 0.0 and then 10.0.
    if (i < 0) s.insert(s.begin(), '1');
  }
  return s;
}

bool all_zero_digits(const std::string& digits) {
  for (char c : digits) {
    if (c != '0' && c != '.') return false;
  }
  return true;
}

std::string fixed_field(double v, int w, int d, bool explicit_sign) {
  if (!std::isfinite(v)) return asterisks(w);
  std::string digits = rounded_digits(std::fabs(v), d);
  // The sign is settled after rounding: -0.04 at one decimal has the digits 0.0 and loses its
  // minus, or gets a plus when explicit_sign is set.
  const bool zero = all_zero_digits(digits);
  const bool negative = std::signbit(v) && !zero;
  std::string sign = negative ? "-" : (explicit_sign ? "+" : "");
  std::string body = sign + digits;
  // Second attempt for a field that is too narrow: -0.25 in four columns is written as -.25, while
  // in three columns it still does not fit and ends as asterisks.
  if (static_cast<int>(body.size()) > w && digits.size() > 1 && digits[0] == '0' && digits[1] == '.') {
    body = sign + digits.substr(1);
  }
  return right_justify(body, w);
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The field with its blanks removed.
std::string packed_field(std::string_view line, int first_column, int width) {
  std::string out;
  for (int c = first_column; c < first_column + width; ++c) {
    const std::size_t i = static_cast<std::size_t>(c - 1);
    if (i >= line.size()) break;
    if (!is_blank_char(line[i])) out.push_back(line[i]);
  }
  return out;
}

bool parse_whole(std::string_view text, long long& out) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Tested before multiplying so that value * 10 + 9 still fits. The limit is slightly strict
    // and refuses the largest long long itself, which costs nothing because parse_int_token
    // narrows the result to int.
    if (value > (std::numeric_limits<long long>::max() - 9) / 10) return false;
    value = value * 10 + (text[i] - '0');
  }
  out = negative ? -value : value;
  return true;
}

// A real number: optional sign, digits with at most one point, optional exponent (E or D).
bool parse_real(std::string_view text, double& out, bool& had_point) {
  had_point = false;
  if (text.empty()) return false;
  std::string s(text);
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool digits = false;
  for (; i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (had_point) return false;
      had_point = true;
    } else {
      digits = true;
    }
  }
  if (!digits) return false;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E' && s[i] != 'd' && s[i] != 'D') return false;
    // The conversions below know only e or E for a decimal exponent, so a D is rewritten: 1.5D3 is
    // converted as 1.5e3.
    s[i] = 'e';
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j == s.size()) return false;
    for (; j < s.size(); ++j) {
      if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
    }
  }
  // from_chars rounds as strtod does and is far cheaper; the values it finds out of range
  // (overflow, underflow) are left to strtod, which decides them as it always has.
  const char* first = s.c_str() + (s[0] == '+' ? 1 : 0);
  const char* last = s.c_str() + s.size();
  const std::from_chars_result parsed = std::from_chars(first, last, out);
  if (parsed.ec != std::errc::result_out_of_range) return parsed.ec == std::errc{} && parsed.ptr == last;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // Overflow such as 1e999 comes back infinite and is refused, while 1e-400 underflows to a finite
  // value and is accepted.
  return end == last && std::isfinite(out);
}

}  // namespace

long long round_half_away(double v) { return static_cast<long long>(std::llround(v)); }

std::string fmt_i(long long v, int w) { return right_justify(std::to_string(v), w); }

std::string fmt_count(long long v, int w) {
  std::string text = std::to_string(v);
  const auto width = static_cast<std::size_t>(std::max(w, 0));
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string fmt_f(double v, int w, int d) { return fixed_field(v, w, d, false); }

std::string fmt_f_signed(double v, int w, int d) { return fixed_field(v, w, d, true); }

std::string fmt_es(double v, int w, int d) {
  if (!std::isfinite(v)) return asterisks(w);
  // The exact decimal expansion of the binary value, rounded by hand at d decimals.
  constexpr int kGuard = 30;
  // Room for d up to 90: a digit, a point, d + 30 decimals, an exponent of up to five characters
  // and the terminator.
  char text[128];
  std::snprintf(text, sizeof text, "%.*e", d + kGuard, std::fabs(v));
  const std::string expanded(text);
  const std::size_t e_pos = expanded.find('e');
  int exponent = std::atoi(expanded.c_str() + e_pos + 1);
  std::string mantissa = expanded.substr(0, e_pos - kGuard);  // "d.ddd" with d decimals
  // The first extra digit decides, as in rounded_digits, but the mantissa must keep one digit
  // before the point, so a carry off the front goes into the exponent instead of lengthening the
  // text.
  if (expanded[e_pos - kGuard] >= '5') {
    int i = static_cast<int>(mantissa.size()) - 1;
    for (; i >= 0; --i) {
      char& c = mantissa[static_cast<std::size_t>(i)];
      if (c == '.') continue;
      if (c != '9') {
        ++c;
        break;
      }
      c = '0';
    }
    if (i < 0) {  // 9.99 became 0.00: the mantissa is 1.00 and the exponent grows
      mantissa[0] = '1';
      ++exponent;
    }
  }
  if (d == 0 && mantissa.back() != '.') mantissa.push_back('.');
  const bool negative = std::signbit(v) && !all_zero_digits(mantissa);
  if (all_zero_digits(mantissa)) exponent = 0;
  char exp_text[16];
  if (std::abs(exponent) <= 99) {
    std::snprintf(exp_text, sizeof exp_text, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else {
    // A three-digit exponent gives up the letter E so that the exponent part stays four characters
    // wide: E+99 is followed by +100.
    std::snprintf(exp_text, sizeof exp_text, "%c%03d", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return right_justify((negative ? "-" : "") + mantissa + exp_text, w);
}

std::string pad_right(std::string_view text, std::size_t w) {
  std::string s(text);
  if (s.size() < w) s.append(w - s.size(), ' ');
  return s;
}

std::string trim_right(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\0')) --n;
  return std::string(text.substr(0, n));
}

std::string trim(std::string_view text) {
  std::string s = trim_right(text);
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string column_text(std::string_view line, int first_column, int width) {
  const std::size_t start = static_cast<std::size_t>(first_column - 1);
  if (start >= line.size()) return std::string(static_cast<std::size_t>(width), ' ');
  return pad_right(line.substr(start, static_cast<std::size_t>(width)), static_cast<std::size_t>(width));
}

bool read_int_field(std::string_view line, int first_column, int width, int& out) {
  const std::string field = packed_field(line, first_column, width);
  if (field.empty()) {
    out = 0;
    return true;
  }
  return parse_int_token(field, out);
}

bool read_fixed_field(std::string_view line, int first_column, int width, int decimals, double& out) {
  const std::string field = packed_field(line, first_column, width);
  if (field.empty()) {
    out = 0.0;
    return true;
  }
  bool had_point = false;
  double value = 0.0;
  if (!parse_real(field, value, had_point)) return false;
  // Implied decimals apply after any exponent: with decimals = 2, 1234 reads as 12.34 and 1234E1
  // as 123.4, while 12.5 is taken as written.
  out = had_point ? value : value / std::pow(10.0, decimals);
  return true;
}

bool read_logical_field(std::string_view line, int first_column, int width, bool& out) {
  const std::string field = packed_field(line, first_column, width);
  // Unlike the numeric fields, a blank one fails here, because an empty token has no letter to
  // judge.
  return parse_logical_token(field, out);
}

bool parse_int_token(std::string_view token, int& out) {
  long long value = 0;
  if (!parse_whole(token, value) || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool parse_real_token(std::string_view token, double& out) {
  bool had_point = false;
  return parse_real(token, out, had_point);
}

bool parse_logical_token(std::string_view token, bool& out) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '.') ++i;
  if (i >= token.size()) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(token[i])));
  if (c != 'T' && c != 'F') return false;
  out = c == 'T';
  return true;
}

// The flag after_comma tells a null value from a plain separator. For "1 , 2" the blank after 1
// clears it, so the comma adds nothing; for "1,,2" the second comma finds it set and adds an empty
// token. A comma that ends the line after a value adds no token of its own.
std::vector<std::string> split_free_tokens(std::string_view line) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_token = false;
  bool after_comma = true;  // a comma right at the start gives a null value
  for (char c : line) {
    if (c == ',') {
      if (in_token) {
        tokens.push_back(current);
      } else if (after_comma) {
        tokens.emplace_back();
      }
      current.clear();
      in_token = false;
      after_comma = true;
    } else if (is_blank_char(c)) {
      if (in_token) {
        tokens.push_back(current);
        current.clear();
        in_token = false;
        after_comma = false;
      }
    } else {
      current.push_back(c);
      in_token = true;
    }
  }
  if (in_token) tokens.push_back(current);
  return tokens;
}

bool FreeFormatReader::read_line(std::string& line) {
  if (!std::getline(in_, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ++lines_read_;
  return true;
}

ReadStatus FreeFormatReader::read(const std::vector<FreeTarget>& targets) {
  std::size_t next = 0;
  // An empty target list reads no line at all, and a blank line yields no tokens, so the loop goes
  // on to the next line.
  while (next < targets.size()) {
    std::string line;
    if (!read_line(line)) return ReadStatus::end_of_file;
    for (const std::string& token : split_free_tokens(line)) {
      if (next == targets.size()) break;
      // The target is used up before the null test, so an empty token skips its target and leaves
      // the earlier value in place.
      const FreeTarget& target = targets[next++];
      if (token.empty()) continue;
      bool ok = false;
      if (auto* p = std::get_if<int*>(&target)) ok = parse_int_token(token, **p);
      if (auto* p = std::get_if<double*>(&target)) ok = parse_real_token(token, **p);
      if (auto* p = std::get_if<bool*>(&target)) ok = parse_logical_token(token, **p);
      if (auto* p = std::get_if<std::string*>(&target)) {
        **p = token;
        ok = true;
      }
      // Stops at once: targets already filled keep their new values, and the rest of the line is
      // lost.
      if (!ok) return ReadStatus::bad_value;
    }
  }
  return ReadStatus::ok;
}

}  // namespace velno
