// Fixed-width output fields, fixed-column input fields and the free-format record reader.
//
// Reads / writes: nothing of the store; pure functions of their arguments and the reader's stream.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velno {

// ---- Output fields: right-justified in w columns; a value that does not fit, or is not finite,
// ---- becomes w asterisks.  Rounding is to nearest with halves away from zero.

std::string fmt_i(long long v, int w);
// A count in at least w columns: a larger count widens the field instead of turning to asterisks,
// for the screen and log lines that people read and no program parses by column.
std::string fmt_count(long long v, int w);
// Fixed point with d decimals.  A value that rounds to zero is written without a minus sign.
// The leading zero of a value below 1 is dropped only when the field is otherwise too narrow.
std::string fmt_f(double v, int w, int d);
// As fmt_f, with an explicit + or - sign.
std::string fmt_f_signed(double v, int w, int d);
// Scientific form with one digit before the point, as in 1.23E+04.
std::string fmt_es(double v, int w, int d);
// Text left-justified and padded with blanks to w columns (longer text is kept whole).
std::string pad_right(std::string_view text, std::size_t w);
std::string trim_right(std::string_view text);
std::string trim(std::string_view text);
// Nearest integer, halves away from zero.
long long round_half_away(double v);

// ---- Fixed-column input.  Columns count from 1; columns past the end of the line are blank.
// ---- Blanks inside a field are ignored and an all-blank field reads as 0.  The functions
// ---- return false when the field is not a number.

bool read_int_field(std::string_view line, int first_column, int width, int& out);
// A field without a decimal point carries `decimals` implied decimals.
bool read_fixed_field(std::string_view line, int first_column, int width, int decimals, double& out);
// A logical field: its first non-blank character, after an optional period, is T or F.
bool read_logical_field(std::string_view line, int first_column, int width, bool& out);
std::string column_text(std::string_view line, int first_column, int width);

// ---- Free-format input.

enum class ReadStatus { ok, end_of_file, bad_value };

// Parses one free-format token into each kind of target.
bool parse_int_token(std::string_view token, int& out);
bool parse_real_token(std::string_view token, double& out);
bool parse_logical_token(std::string_view token, bool& out);

using FreeTarget = std::variant<int*, double*, bool*, std::string*>;

// Reads free-format records from a text stream.  One record starts on a new line, takes its values
// from following lines when a line runs short, and drops what is left of its last line.  Values
// are separated by blanks or commas; two commas in a row leave their target unchanged.
class FreeFormatReader {
 public:
  explicit FreeFormatReader(std::istream& in) : in_(in) {}

  ReadStatus read(const std::vector<FreeTarget>& targets);
  template <class... T>
  ReadStatus read_values(T&... targets) {
    return read({FreeTarget(&targets)...});
  }
  // The next line as it stands (without its line end); false at the end of the stream.
  bool read_line(std::string& line);
  // Number of lines consumed so far.
  int lines_read() const { return lines_read_; }

 private:
  std::istream& in_;
  int lines_read_ = 0;
};

// Splits a line into free-format tokens; a null value between two commas is an empty token.
std::vector<std::string> split_free_tokens(std::string_view line);

}  // namespace velno
