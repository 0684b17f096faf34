#include "src/input/tiff_read_edit.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr std::size_t kCommentLimit = 235;
constexpr std::size_t kTextLimit = 50;
constexpr std::size_t kDateTimeLimit = 60;
constexpr std::size_t kNumberColumns = 20;  // a text entry gives a number from its first 20 characters
constexpr std::uint64_t kUsualStripOffsetLimit = 1000;
constexpr std::size_t kEntryBytes = 12;

enum EntryType : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kDouble = 12 };

// A damaged header: a count, an offset or a directory reaching past the end of the file.
struct BadHeader {};

// The bytes of an image file, fetched at byte positions; a fetch past the end is a BadHeader.
// The stream is unbuffered, so a fetch reads the bytes asked for and no more.
class ImageBytes {
 public:
  explicit ImageBytes(std::ifstream& in) : in_(in) {
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(in_.tellg());
  }
  // The n bytes at the offset.
  std::vector<unsigned char> fetch(std::uint64_t offset, std::uint64_t n) {
    if (!holds(offset, n)) throw BadHeader{};
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    if (!in_) throw BadHeader{};
    return bytes;
  }
  bool holds(std::uint64_t offset, std::uint64_t n) const { return offset <= size_ && n <= size_ - offset; }

 private:
  std::ifstream& in_;
  std::uint64_t size_ = 0;
};

// Little-endian unsigned number of n bytes starting at p.
std::uint64_t little_endian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t fetch_number(ImageBytes& bytes, std::uint64_t offset, int n) {
  return little_endian(bytes.fetch(offset, static_cast<std::uint64_t>(n)).data(), n);
}

// Bytes of one value of an entry type; 0 for types that are not TIFF types.
int type_size(std::uint16_t type) {
  static constexpr std::array<int, 13> sizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < sizes.size() ? sizes[type] : 0;
}

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<unsigned char, 4> field{};
  std::uint32_t offset() const { return static_cast<std::uint32_t>(little_endian(field.data(), 4)); }
  bool fits_in_field() const { return static_cast<std::uint64_t>(type_size(type)) * count <= 4; }
};

// The value of an entry: a number, a text, or both (a text that holds a number).
struct EntryValue {
  std::optional<double> number;
  std::optional<std::string> text;
};

// The entry whose 12 bytes start at b, fetched with the whole directory.
Entry read_entry(const ImageBytes& bytes, const unsigned char* b) {
  Entry e;
  e.tag = static_cast<std::uint16_t>(little_endian(&b[0], 2));
  e.type = static_cast<std::uint16_t>(little_endian(&b[2], 2));
  e.count = static_cast<std::uint32_t>(little_endian(&b[4], 4));
  std::copy(b + 8, b + kEntryBytes, e.field.begin());
  // Data kept outside the entry must lie inside the file, whether or not its tag is used.
  if (!e.fits_in_field() && !bytes.holds(e.offset(), static_cast<std::uint64_t>(type_size(e.type)) * e.count)) {
    throw BadHeader{};
  }
  return e;
}

// The characters of an ASCII entry that the record keeps: count - 1 of them, ending early at a
// zero byte, and at most `kept`.  Only those bytes are fetched, however long the entry claims to be.
std::string entry_text(ImageBytes& bytes, const Entry& e, std::size_t kept) {
  if (e.count == 0) return {};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(e.count - 1, kept));
  const std::vector<unsigned char> stored = e.fits_in_field()
                                                ? std::vector<unsigned char>(e.field.begin(), e.field.begin() + n)
                                                : bytes.fetch(e.offset(), n);
  const std::string text(stored.begin(), stored.end());
  return text.substr(0, text.find('\0'));
}

// The number a text holds in its first 20 characters (its first free-format value).
std::optional<double> number_in_text(const std::string& text) {
  const std::vector<std::string> tokens = split_free_tokens(text.substr(0, kNumberColumns));
  double v = 0.0;
  if (tokens.empty() || !parse_real_token(tokens.front(), v)) return std::nullopt;
  return v;
}

// Characters of a text entry that the record can use: the limit of the text field the tag fills,
// or the columns a number is read from.
std::size_t kept_characters(std::uint16_t tag) {
  switch (tag) {
    case 270: return kCommentLimit;
    case 306: return kDateTimeLimit;
    case 315:
    case 316:
    case 1002:
    case 1010: return kTextLimit;
    default: return kNumberColumns;
  }
}

EntryValue entry_value(ImageBytes& bytes, const Entry& e) {
  EntryValue value;
  switch (e.type) {
    case kAscii:
      value.text = entry_text(bytes, e, kept_characters(e.tag));
      value.number = number_in_text(*value.text);
      break;
    case kShort: value.number = static_cast<double>(little_endian(e.field.data(), 2)); break;
    case kLong: value.number = static_cast<double>(e.offset()); break;
    case kRational: {
      const double numerator = static_cast<double>(fetch_number(bytes, e.offset(), 4));
      const double denominator = static_cast<double>(fetch_number(bytes, std::uint64_t{e.offset()} + 4, 4));
      value.number = denominator == 0.0 ? 0.0 : numerator / denominator;
      break;
    }
    case kDouble: value.number = std::bit_cast<double>(fetch_number(bytes, e.offset(), 8)); break;
    default: break;
  }
  return value;
}

// The first strip offset: from the value field when the offsets fit there, else the first value
// of the array at the entry's offset.
std::optional<std::uint64_t> first_strip_offset(ImageBytes& bytes, const Entry& e) {
  if (e.count == 0 || (e.type != kShort && e.type != kLong)) return std::nullopt;
  const int n = type_size(e.type);
  return e.fits_in_field() ? little_endian(e.field.data(), n) : fetch_number(bytes, e.offset(), n);
}

void store_text(std::string& field, const EntryValue& value) {
  if (value.text) field = *value.text;
}

void store_real(double& field, const EntryValue& value) {
  if (value.number) field = *value.number;
}

// Integer fields take the value rounded; a value outside the integer range leaves them unchanged.
void store_integer(int& field, const EntryValue& value, double multiplier = 1.0) {
  if (!value.number) return;
  const double v = std::round(*value.number * multiplier);
  if (v >= INT_MIN && v <= INT_MAX) field = static_cast<int>(v);
}

void store_comment(TiffHeader& h, const EntryValue& value) {
  store_text(h.COMMENT, value);
  if (trim(h.HOST).empty() && h.COMMENT.find("_CCD_Orsamin_") != std::string::npos) {
    h.HOST = "ORSAMIN";
    h.COMMENT.clear();
  }
}

void store_date_time(TiffHeader& h, const EntryValue& value) {
  if (!value.text) return;
  std::string text = *value.text;
  int length = static_cast<int>(text.size()) + 1;
  CONVERT_DATE_TIME(text, length);
  h.DATETIME = text;
}

// The first strip offset.  Writers that put a long description before the pixels place them at
// byte 1000 or later; nothing reads the pixels, so such an offset is only logged.
void store_strip_offset(TiffHeader& h, ImageBytes& bytes, const Entry& e, const std::string& file_name) {
  const std::optional<std::uint64_t> offset = first_strip_offset(bytes, e);
  if (!offset) return;
  if (*offset >= kUsualStripOffsetLimit) log_ff("First strip offset of " + file_name + " is " + std::to_string(*offset));
  if (*offset <= INT_MAX) h.IOFFSET = static_cast<int>(*offset);
}

void store_entry(TiffHeader& h, ImageBytes& bytes, const Entry& e, const std::string& file_name) {
  if (e.tag == 273) return store_strip_offset(h, bytes, e, file_name);
  const EntryValue v = entry_value(bytes, e);
  switch (e.tag) {
    case 256: store_integer(h.NUMX, v); break;
    case 257: store_integer(h.NUMY, v); break;
    case 270: store_comment(h, v); break;
    case 282: store_integer(h.IXYRES, v, 10000.0); break;
    case 286:
    case 1005: store_integer(h.ISTARTX, v); break;
    case 287:
    case 1006: store_integer(h.ISTARTY, v); break;
    case 306: store_date_time(h, v); break;
    case 315: store_text(h.USER, v); break;
    case 316: store_text(h.HOST, v); break;
    case 1000: store_real(h.TEMP_BEGIN, v); break;
    case 1001: store_real(h.TEMP_END, v); break;
    case 1002: store_text(h.SAMPLE, v); break;
    case 1003: store_real(h.EXPOSE_TIME, v); break;
    case 1004: store_real(h.EXPOSE_PHI, v); break;
    case 1008: store_real(h.TEMP_MIN, v); break;
    case 1009: store_real(h.TEMP_MAX, v); break;
    case 1010: store_text(h.BEAM, v); break;
    default: break;
  }
}

// Reads the first image file directory into h; status 1 for a file that is not a little-endian
// TIFF, 0 after a header was read.
int read_header(ImageBytes& bytes, TiffHeader& h, const std::string& file_name) {
  if (!bytes.holds(0, 8)) return 1;
  const std::vector<unsigned char> start = bytes.fetch(0, 8);
  if (start[0] != 'I' || start[1] != 'I' || little_endian(&start[2], 2) != 42) return 1;
  const std::uint64_t directory = little_endian(&start[4], 4);
  const std::uint64_t entries = fetch_number(bytes, directory, 2);
  if (!bytes.holds(directory + 2, entries * kEntryBytes)) return 1;
  const std::vector<unsigned char> table = bytes.fetch(directory + 2, entries * kEntryBytes);
  for (std::uint64_t i = 0; i < entries; ++i) store_entry(h, bytes, read_entry(bytes, &table[i * kEntryBytes]), file_name);
  return 0;
}

// One part of a date: one to max_digits digits at text[pos], followed by the separator (none
// for the last part); advances pos past the separator.
std::optional<int> date_part(const std::string& text, std::size_t& pos, std::size_t max_digits, char separator) {
  std::size_t digits = 0;
  int v = 0;
  while (pos < text.size() && digits < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + (text[pos++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (separator != '\0') {
    if (pos >= text.size() || text[pos] != separator) return std::nullopt;
    ++pos;
  }
  return v;
}

// The TIFF form year:month:day hours:minutes:seconds, rearranged character by character.
std::string rearranged_tiff_date(std::string text) {
  text.resize(std::max<std::size_t>(text.size(), 19), ' ');
  return text.substr(11, 8) + " " + text.substr(8, 2) + "/" + text.substr(5, 2) + "/" + text.substr(0, 4);
}

// The form month/day/year hours:minutes:seconds with an optional AM or PM; empty when the text
// does not have it.
std::string converted_us_date(const std::string& text, int length) {
  std::size_t pos = 0;
  const auto month = date_part(text, pos, 2, '/');
  const auto day = month ? date_part(text, pos, 2, '/') : std::nullopt;
  const auto year = day ? date_part(text, pos, 4, ' ') : std::nullopt;
  const auto hours = year ? date_part(text, pos, 2, ':') : std::nullopt;
  const auto minutes = hours ? date_part(text, pos, 2, ':') : std::nullopt;
  const auto seconds = minutes ? date_part(text, pos, 2, '\0') : std::nullopt;
  if (!seconds) return {};
  const std::size_t marker = length >= 3 ? static_cast<std::size_t>(length - 3) : text.size();
  const char half_day = marker < text.size() ? text[marker] : ' ';
  int h = *hours;
  if (half_day == 'P' && h < 12) h += 12;
  if (half_day == 'A' && h == 12) h = 0;
  char out[40];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d %02d/%02d/%04d", h, *minutes, *seconds, *day, *month, *year);
  return out;
}

}  // namespace

void READ_TIFF_INFO(int& status, const std::string& file_name) {
  TiffHeader& h = G.TIFF_HEADER;
  const int kept_offset = h.IOFFSET;
  h = TiffHeader{};
  h.IOFFSET = kept_offset;
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(file_name, std::ios::binary);
  if (!in) {
    status = -1;
    return;
  }
  ImageBytes bytes(in);
  TiffHeader read = h;
  try {
    status = read_header(bytes, read, file_name);
  } catch (const BadHeader&) {
    status = 1;
  }
  if (status == 0) h = read;
}

void GET_TIFF_INFO(std::string& text, double& real, int& integer, std::string_view name) {
  const TiffHeader& h = G.TIFF_HEADER;
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"COMMENT", &h.COMMENT}, {"SAMPLE", &h.SAMPLE}, {"USER", &h.USER},
      {"DATETIME", &h.DATETIME}, {"HOST", &h.HOST}, {"BEAM", &h.BEAM}};
  const std::pair<std::string_view, const int*> integers[] = {
      {"NUMX", &h.NUMX}, {"NUMY", &h.NUMY}, {"IXYRES", &h.IXYRES},
      {"ISTARTX", &h.ISTARTX}, {"ISTARTY", &h.ISTARTY}, {"IOFFSET", &h.IOFFSET}};
  const std::pair<std::string_view, const double*> reals[] = {
      {"EXPOSE_TIME", &h.EXPOSE_TIME}, {"EXPOSE_PHI", &h.EXPOSE_PHI}, {"TEMP_BEGIN", &h.TEMP_BEGIN},
      {"TEMP_END", &h.TEMP_END},       {"TEMP_MIN", &h.TEMP_MIN},     {"TEMP_MAX", &h.TEMP_MAX}};
  for (const auto& [n, field] : texts) {
    if (n == name) return void(text = *field);
  }
  for (const auto& [n, field] : integers) {
    if (n == name) return void(integer = *field);
  }
  for (const auto& [n, field] : reals) {
    if (n == name) return void(real = *field);
  }
  screen_line("NAME=" + std::string(name));
  stop_run("BUG(get_tiff_info ) Unknown NAME=" + std::string(name));
}

void CONVERT_DATE_TIME(std::string& text, int& length) {
  const bool tiff_form = text.size() >= 5 && text[4] == ':';
  text = tiff_form ? rearranged_tiff_date(text) : converted_us_date(text, length);
  length = static_cast<int>(text.size());
}

}  // namespace velno
