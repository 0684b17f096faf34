/*
 * Checks the TIFF header reader against files from three sources: images written through libtiff,
 * directories assembled byte by byte in RawTiff, and files made by the simulator program. A test
 * usually writes a file into its temporary directory, reads it with READ_TIFF_INFO through
 * read_status, and then asks GET_TIFF_INFO for single values by name. Both calls share the header
 * record in the global store, so a query answers for the file read last. The strip offset outlives
 * a reading, which makes the order of readings matter in some tests. Other tests cut files short
 * or forge offsets to check the status codes.
 */
#include "src/input/tiff_read_edit.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "src/core/store.hpp"
#include "tests/support/libtiff_writer.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using Bytes = std::vector<unsigned char>;
using test::LibtiffImage;

// Sizes the directory in write_long_descriptions and the read limit in the test that uses it: 2 +
// 2 + 4 + 4 bytes.
constexpr std::uint32_t kEntryBytes = 12;  // tag, type, count, value or offset

// Starts from "unset" so that a name which does not answer as text is told apart from one that
// answers with an empty text.
std::string text_of(std::string_view name) {
  std::string text = "unset";
  double real = 0.0;
  int integer = 0;
  GET_TIFF_INFO(text, real, integer, name);
  return text;
}

// The odd start value shows up when the name does not answer as a real; 0.0 would look like a
// genuine default.
double real_of(std::string_view name) {
  std::string text;
  double real = -12345.0;
  int integer = 0;
  GET_TIFF_INFO(text, real, integer, name);
  return real;
}

// As in real_of, the start value cannot be mistaken for a default such as 0 or 1.
int integer_of(std::string_view name) {
  std::string text;
  double real = 0.0;
  int integer = -12345;
  GET_TIFF_INFO(text, real, integer, name);
  return integer;
}

// 99 is none of the statuses the tests expect (0, 1 and -1), so a reading that leaves the status
// untouched fails the test.
int read_status(const std::string& file) {
  int status = 99;
  READ_TIFF_INFO(status, file);
  return status;
}

// Writes the first n bytes, where n must not exceed bytes.size(); 0 gives an empty file. Opening
// truncates, so a shorter cut fully replaces a longer file of the same name.
void write_bytes(const std::string& file, const Bytes& bytes, std::size_t n) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
}

Bytes file_bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the low n bytes of v, lowest first, and drops the rest: 0x0FA0 with n = 2 becomes A0 0F.
// n may be at most 8, because a shift by 64 bits is undefined.
void append_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A little-endian TIFF built byte by byte: the data area follows the 8-byte file header and the
// directory comes last, so entries can point anywhere, also past the end.
struct RawTiff {
  // field holds either the value itself or a file offset; which one depends on type and count, and
  // the caller has to choose.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, field;
  };
  Bytes data;
  std::vector<Entry> entries;

  // Returns the place of the bytes in the finished file, so the size must be taken before the
  // insert. The first block lands at 8; after an 8-byte rational the next one lands at 16.
  std::uint32_t put(const Bytes& bytes) {
    const auto offset = static_cast<std::uint32_t>(8 + data.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
    return offset;
  }
  std::uint32_t put_rational(std::uint32_t numerator, std::uint32_t denominator) {
    Bytes b;
    append_le(b, numerator, 4);
    append_le(b, denominator, 4);
    return put(b);
  }
  // Goes through the bit pattern, so the file is little-endian whatever the byte order of the
  // host.
  std::uint32_t put_double(double v) {
    Bytes b;
    append_le(b, std::bit_cast<std::uint64_t>(v), 8);
    return put(b);
  }
  // Entries keep the order in which they are added and are not sorted by tag.
  void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field) {
    entries.push_back({tag, type, count, field});
  }
  // The directory offset is 8 + data.size(), because the data area sits between header and
  // directory. Without data and entries the file has 8 + 2 + 4 = 14 bytes, and each entry adds 12.
  Bytes bytes() const {
    Bytes out = {'I', 'I', 42, 0};
    append_le(out, 8 + data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    append_le(out, entries.size(), 2);
    for (const Entry& e : entries) {
      append_le(out, e.tag, 2);
      append_le(out, e.type, 2);
      append_le(out, e.count, 4);
      append_le(out, e.field, 4);
    }
    // A next-directory offset of 0 ends the chain of directories.
    append_le(out, 0, 4);
    return out;
  }
  void write(const std::string& file) const {
    const Bytes b = bytes();
    write_bytes(file, b, b.size());
  }
};

// The first character goes into the lowest byte, which comes first in the file. "Hot" leaves the
// top byte 0, and that serves as its terminator. A fifth character would shift by 32 bits, which
// is undefined for this type.
std::uint32_t field_text(const std::string& text) {  // up to 4 bytes in the value field
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < text.size(); ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  return v;
}

// The tests open by bare name files that the simulator wrote when run in dir_.path(), so they
// count on dir_ being the working directory.
class TiffReadTest : public test::StoreTest {
 protected:
  test::TempDir dir_;
};

// Every standard and private tag the reader uses, as libtiff writes them.
LibtiffImage full_libtiff_image() {
  // Tags 1005 and 1006 are left out on purpose: the start pixels must then come from the positions
  // in tags 286 and 287.
  LibtiffImage image;
  image.width = 40;
  image.height = 6;
  image.fields = {
      test::tiff_text(270, std::string(300, 'd')),  // ImageDescription, longer than COMMENT holds
      test::tiff_real(282, 0.02),                   // XResolution, a rational 1/50
      test::tiff_real(286, 12.0),                   // XPosition
      test::tiff_real(287, 7.5),                    // YPosition: rounds half away from zero
      test::tiff_text(306, "2015:11:25 14:03:07"),
      test::tiff_text(315, "A. Experimenter"),
      test::tiff_text(316, "VELDRIM"),
      test::tiff_real(1000, 291.25),
      test::tiff_real(1001, 292.5),
      test::tiff_text(1002, "Sample " + std::string(60, 's')),  // longer than SAMPLE holds
      test::tiff_real(1003, 1799.5),
      test::tiff_real(1004, -37.25),
      test::tiff_real(1007, 99.0),  // ignored
      test::tiff_real(1008, 290.75),
      test::tiff_real(1009, 293.0),
      test::tiff_text(1010, "Monochromatic"),
  };
  return image;
}

// Covers the conversions on the way into the record: texts cut to their kept length, positions
// rounded to whole pixels, and the date turned from year first to time first.
TEST_F(TiffReadTest, LibtiffHeaderReadsBackFieldByField) {
  test::write_with_libtiff("full.tif", full_libtiff_image());
  ASSERT_EQ(read_status("full.tif"), 0);
  EXPECT_EQ(integer_of("NUMX"), 40);
  EXPECT_EQ(integer_of("NUMY"), 6);
  EXPECT_EQ(integer_of("IXYRES"), 200);
  EXPECT_EQ(integer_of("ISTARTX"), 12);
  // 7.5 rounds to 8, away from zero.
  EXPECT_EQ(integer_of("ISTARTY"), 8);
  EXPECT_EQ(integer_of("IOFFSET"), 8);  // libtiff puts the pixels right after the file header
  // 300 characters were written and the record keeps 235.
  EXPECT_EQ(text_of("COMMENT"), std::string(235, 'd'));
  // The text has 7 + 60 = 67 characters, of which 50 are kept.
  EXPECT_EQ(text_of("SAMPLE"), ("Sample " + std::string(60, 's')).substr(0, 50));
  EXPECT_EQ(text_of("USER"), "A. Experimenter");
  EXPECT_EQ(text_of("HOST"), "VELDRIM");
  EXPECT_EQ(text_of("DATETIME"), "14:03:07 25/11/2015");
  EXPECT_EQ(text_of("BEAM"), "Monochromatic");
  EXPECT_DOUBLE_EQ(real_of("TEMP_BEGIN"), 291.25);
  EXPECT_DOUBLE_EQ(real_of("TEMP_END"), 292.5);
  EXPECT_DOUBLE_EQ(real_of("EXPOSE_TIME"), 1799.5);
  EXPECT_DOUBLE_EQ(real_of("EXPOSE_PHI"), -37.25);
  EXPECT_DOUBLE_EQ(real_of("TEMP_MIN"), 290.75);
  EXPECT_DOUBLE_EQ(real_of("TEMP_MAX"), 293.0);
}

// The full file is read first, so that a value left over from it, such as the host name, would
// show up after the bare file is read. IOFFSET is not checked here because it does carry over from
// one header to the next.
TEST_F(TiffReadTest, AbsentTagsLeaveTheDefaultsAndEachReadingStartsAfresh) {
  test::write_with_libtiff("full.tif", full_libtiff_image());
  test::write_with_libtiff("bare.tif", LibtiffImage{});
  ASSERT_EQ(read_status("full.tif"), 0);
  ASSERT_EQ(read_status("bare.tif"), 0);
  // 8 and 4 are the dimensions of a default LibtiffImage, not defaults of the reader.
  EXPECT_EQ(integer_of("NUMX"), 8);
  EXPECT_EQ(integer_of("NUMY"), 4);
  EXPECT_EQ(integer_of("IXYRES"), 1);
  EXPECT_EQ(integer_of("ISTARTX"), 1);
  EXPECT_EQ(integer_of("ISTARTY"), 1);
  for (const char* name : {"COMMENT", "SAMPLE", "USER", "DATETIME", "HOST"}) EXPECT_EQ(text_of(name), "") << name;
  EXPECT_EQ(text_of("BEAM"), "White Beam");
  for (const char* name : {"EXPOSE_TIME", "EXPOSE_PHI", "TEMP_BEGIN", "TEMP_END", "TEMP_MIN", "TEMP_MAX"}) {
    EXPECT_EQ(real_of(name), 0.0) << name;
  }
}

// A numeric field takes the number at the start of a text and ignores what follows it.
// Whole-number fields round half away from zero, so -3.5 becomes -4.
TEST_F(TiffReadTest, TextEntriesFeedTheNumericFields) {
  LibtiffImage image;
  image.fields = {test::tiff_text(1003, "1800.5 seconds"),
                  test::tiff_text(1005, "17"),
                  test::tiff_text(1006, "  -3.5"),
                  test::tiff_text(1000, "warm"),                      // no number: field unchanged
                  test::tiff_text(1001, std::string(20, ' ') + "42")};  // number past the 20th character
  test::write_with_libtiff("text.tif", image);
  ASSERT_EQ(read_status("text.tif"), 0);
  EXPECT_DOUBLE_EQ(real_of("EXPOSE_TIME"), 1800.5);
  EXPECT_EQ(integer_of("ISTARTX"), 17);
  EXPECT_EQ(integer_of("ISTARTY"), -4);
  EXPECT_EQ(real_of("TEMP_BEGIN"), 0.0);
  // With 20 blanks in front, 42 starts at character 21, where it is no longer seen, so the field
  // keeps its default.
  EXPECT_EQ(real_of("TEMP_END"), 0.0);
}

// 70000 does not fit in 16 bits; reading the LONG as a SHORT would give 70000 - 65536 = 4464.
TEST_F(TiffReadTest, PrivateTagsOfShortAndLongType) {
  LibtiffImage image;
  image.fields = {test::tiff_short(1005, 321), test::tiff_long(1006, 70000), test::tiff_long(1003, 3600)};
  test::write_with_libtiff("ints.tif", image);
  ASSERT_EQ(read_status("ints.tif"), 0);
  EXPECT_EQ(integer_of("ISTARTX"), 321);
  EXPECT_EQ(integer_of("ISTARTY"), 70000);
  EXPECT_DOUBLE_EQ(real_of("EXPOSE_TIME"), 3600.0);
}

// The marker inside the description names the host and the description is then not kept as a
// comment. An explicit tag 316 takes precedence over the marker.
TEST_F(TiffReadTest, OrsaminDescriptionIdentifiesTheInstrument) {
  LibtiffImage image;
  image.fields = {test::tiff_text(270, "run 12 _CCD_Orsamin_ frame")};
  test::write_with_libtiff("orsamin.tif", image);
  ASSERT_EQ(read_status("orsamin.tif"), 0);
  EXPECT_EQ(text_of("HOST"), "ORSAMIN");
  EXPECT_EQ(text_of("COMMENT"), "");

  // The description stays in place, so the second file carries both sources of the host name.
  image.fields.push_back(test::tiff_text(316, "QUENTAR"));
  test::write_with_libtiff("hosted.tif", image);
  ASSERT_EQ(read_status("hosted.tif"), 0);
  EXPECT_EQ(text_of("HOST"), "QUENTAR");
}

// Status 1 means that the file opened but is no little-endian TIFF; -1 means that it could not be
// opened.
TEST_F(TiffReadTest, OnlyReadableLittleEndianFilesGiveAHeader) {
  LibtiffImage big = full_libtiff_image();
  big.big_endian = true;
  test::write_with_libtiff("big.tif", big);
  EXPECT_EQ(read_status("big.tif"), 1);
  // The rejected file does hold a width of 40, so 0 shows that the record was cleared and not
  // filled.
  EXPECT_EQ(integer_of("NUMX"), 0);
  EXPECT_EQ(read_status("missing.tif"), -1);
  test::write_file("text.tif", "Not an image at all\n");
  EXPECT_EQ(read_status("text.tif"), 1);
  test::write_file("empty.tif", "");
  EXPECT_EQ(read_status("empty.tif"), 1);
  // An empty RawTiff reads with status 0 elsewhere in these tests, so the changed byte alone
  // causes the rejection.
  Bytes wrong_number = RawTiff{}.bytes();
  wrong_number[2] = 43;
  write_bytes("43.tif", wrong_number, wrong_number.size());
  EXPECT_EQ(read_status("43.tif"), 1);
}

// Uses hand-built entries to control the type, and whether a value lies in the entry itself or at
// an offset.
TEST_F(TiffReadTest, EveryEntryType) {
  RawTiff t;
  // 0x0FA0 is 4000, stored as A0 0F 00 00, so the SHORT is the first two bytes of the field.
  t.entry(256, 3, 1, 0x0FA0);                            // SHORT in the value field
  t.entry(257, 4, 1, 2000);                              // LONG
  t.entry(282, 5, 1, t.put_rational(1, 0));              // RATIONAL with denominator 0 gives 0
  t.entry(1003, 12, 1, t.put_double(0.125));             // DOUBLE
  t.entry(1004, 11, 1, std::bit_cast<std::uint32_t>(5.0f));  // FLOAT: no value
  t.entry(1010, 2, 4, field_text("Hot"));                // short text in the value field
  t.entry(315, 2, 6, field_text("Ab"));                  // count 6: text at the offset...
  // Six bytes do not fit in the field, so it must be an offset. The "Ab" placed there before is
  // overwritten; the text ends after four letters although the count says 6.
  t.entries.back().field = t.put({'A', 'n', 'n', 'a', 0, 0});  // ...ending early at its zero byte
  t.write("types.tif");
  ASSERT_EQ(read_status("types.tif"), 0);
  EXPECT_EQ(integer_of("NUMX"), 4000);
  EXPECT_EQ(integer_of("NUMY"), 2000);
  EXPECT_EQ(integer_of("IXYRES"), 0);
  EXPECT_DOUBLE_EQ(real_of("EXPOSE_TIME"), 0.125);
  // The FLOAT entry leaves the exposure angle at its default and does not make the file invalid.
  EXPECT_EQ(real_of("EXPOSE_PHI"), 0.0);
  EXPECT_EQ(text_of("BEAM"), "Hot");
  EXPECT_EQ(text_of("USER"), "Anna");
}

// Arrays of up to 4 bytes lie in the value field: two SHORTs fit, while five SHORTs (10 bytes) or
// three LONGs (12 bytes) need an offset.
TEST_F(TiffReadTest, FirstStripOffsetOfEachLayout) {
  struct Case {
    const char* what;
    std::uint16_t type;
    std::uint32_t count;
    bool array_at_offset;
    int expected;
  };
  const Case cases[] = {
      {"one LONG in the value field", 4, 1, false, 512},
      {"LONG array at the offset", 4, 3, true, 612},
      {"two SHORTs in the value field", 3, 2, false, 712},
      {"SHORT array at the offset", 3, 5, true, 812},
  };
  for (const Case& c : cases) {
    RawTiff t;
    Bytes array;
    // Later elements differ by 100, as in 612, 712, 812, so picking any element but the first is
    // noticed.
    for (std::uint32_t i = 0; i < c.count; ++i) append_le(array, static_cast<std::uint64_t>(c.expected) + 100 * i, c.type == 3 ? 2 : 4);
    // For two SHORTs in the field, 712 fills the first half and the second SHORT is 0.
    const std::uint32_t field = c.array_at_offset ? t.put(array) : static_cast<std::uint32_t>(c.expected);
    t.entry(273, c.type, c.count, field);
    t.write("strips.tif");
    ASSERT_EQ(read_status("strips.tif"), 0) << c.what;
    EXPECT_EQ(integer_of("IOFFSET"), c.expected) << c.what;
  }
  // A header without strips keeps the offset of the header before.
  RawTiff{}.write("none.tif");
  ASSERT_EQ(read_status("none.tif"), 0);
  // 812 comes from the last case of the loop, so changing the order of the cases changes this
  // value.
  EXPECT_EQ(integer_of("IOFFSET"), 812);
}

// Offsets from 1000 on come from writers that put a long description before the pixels; the
// pixels are not read, so the header is good and the offset only goes to the log.
TEST_F(TiffReadTest, StripOffsetOf1000OrMoreIsLoggedAndTheHeaderRead) {
  // first is the offset stored in the file, expected the IOFFSET after reading it. The two differ
  // in the last case, which relies on the 70000 left by the case before.
  struct Case {
    const char* what;
    std::uint16_t type;
    std::uint32_t count, first;
    int expected;
    const char* log;
  };
  const Case cases[] = {
      {"LONG 999 in the value field", 4, 1, 999, 999, ""},
      {"LONG 1000 in the value field", 4, 1, 1000, 1000, " First strip offset of late.tif is 1000\n"},
      {"SHORT array starting at 65535", 3, 4, 65535, 65535, " First strip offset of late.tif is 65535\n"},
      {"LONG array starting at 70000", 4, 3, 70000, 70000, " First strip offset of late.tif is 70000\n"},
      {"beyond the integer range: the offset before stays", 4, 1, 0xFFFFFFFFu, 70000,
       " First strip offset of late.tif is 4294967295\n"},
  };
  for (const Case& c : cases) {
    // Clears the output of earlier cases, since the log is compared as a whole.
    log_.str("");
    RawTiff t;
    Bytes array;
    for (std::uint32_t i = 0; i < c.count; ++i) append_le(array, c.first, c.type == 3 ? 2 : 4);
    // A single offset goes into the field itself; an array is longer than 4 bytes in these cases
    // and goes to the data area.
    t.entry(273, c.type, c.count, c.count == 1 ? c.first : t.put(array));
    t.entry(256, 3, 1, 4000);  // entries after the strips are still read
    t.write("late.tif");
    ASSERT_EQ(read_status("late.tif"), 0) << c.what;
    EXPECT_EQ(integer_of("IOFFSET"), c.expected) << c.what;
    EXPECT_EQ(integer_of("NUMX"), 4000) << c.what;
    EXPECT_EQ(log_text(), c.log) << c.what;
  }
}

// Bytes this process has read from files so far, as the kernel counts its read calls.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a key with its colon and a number, such as "rchar: 1234", so reading pairs walks
  // through the lines.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // ASSERT macros need a function returning void, so the failure is recorded here and 0 returned.
  ADD_FAILURE() << "/proc/self/io has no rchar line";
  return 0;
}

// A header whose directory holds `repeats` ImageDescription entries, all naming one text of
// `count` bytes that starts with 300 'd'.  The rest of the text is a hole in the file, so even a
// huge text costs no disk space.
void write_long_descriptions(const std::string& file, std::uint32_t repeats, std::uint32_t count) {
  // The text follows the file header, entry count, entries and end link: 26 for one entry, 786434
  // for 65535. The count is stored in two bytes, so repeats can be at most 65535.
  const std::uint32_t text_offset = 8 + 2 + repeats * kEntryBytes + 4;
  Bytes head = {'I', 'I', 42, 0};
  append_le(head, 8, 4);
  append_le(head, repeats, 2);
  for (std::uint32_t i = 0; i < repeats; ++i) {
    append_le(head, 270, 2);
    append_le(head, 2, 2);
    append_le(head, count, 4);
    append_le(head, text_offset, 4);
  }
  append_le(head, 0, 4);
  // head is exactly text_offset bytes long at this point, so the letters land where the entries
  // point.
  head.insert(head.end(), 300, 'd');
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // Seeking past the end and writing one zero gives the file its full length, so the entries are
  // valid. count must exceed 300, or the zero would overwrite a letter.
  out.seekp(static_cast<std::streamoff>(text_offset) + count - 1);
  out.put('\0');
}

// The reader fetches of a text entry only the characters the record keeps (235 of a
// description), however long the entry claims to be; reading every claimed byte would mean
// 16 GB for the full directory and 64 MB at once for the single text.
TEST_F(TiffReadTest, TextEntriesAreReadOnlyAsFarAsTheRecordKeepsThem) {
  struct Case {
    const char* what;
    std::uint32_t repeats, count;
  };
  const Case cases[] = {
      {"one description of 64 MB", 1, 64u << 20},
      {"a full directory of descriptions of 256 kB", 65535, 256u << 10},
  };
  for (const Case& c : cases) {
    write_long_descriptions("long.tif", c.repeats, c.count);
    // The counter covers the whole process, so only the difference around the reading is of use.
    const std::uint64_t before = bytes_read_by_process();
    ASSERT_EQ(read_status("long.tif"), 0) << c.what;
    const std::uint64_t read = bytes_read_by_process() - before;
    // The file header, the directory, the kept characters of each entry, and the reading of
    // /proc/self/io itself.
    const std::uint64_t bound = 8 + 2 + std::uint64_t{c.repeats} * (kEntryBytes + 236) + 4096;
    RecordProperty(std::string("bytes_read: ") + c.what, std::to_string(read));
    // For the full directory the limit is about 16 MB, for the single text 4354 bytes.
    EXPECT_LE(read, bound) << c.what;
    // Guards against meeting the limit by reading too little.
    EXPECT_EQ(text_of("COMMENT"), std::string(235, 'd')) << c.what;
  }
}

// Each file here has one entry and no data, so it is 8 + 2 + 12 + 4 = 26 bytes long. The rational
// at 22 would need bytes 22 to 29. A count of 0xFFFFFFFF from offset 8 wraps to 7 in 32-bit
// arithmetic, so the end must be computed in a wider type to be caught.
TEST_F(TiffReadTest, EntriesReachingPastTheEndOfTheFileAreInvalid) {
  const std::uint32_t far = 1u << 30;
  struct Case {
    const char* what;
    std::uint16_t type;
    std::uint32_t count, field;
  };
  const Case cases[] = {
      {"text offset past the end", 2, 10, far},
      {"text count larger than the file", 2, 0xFFFFFFFFu, 8},
      {"double offset past the end", 12, 1, far},
      {"rational at the last bytes", 5, 1, 22},  // the file has 26 bytes
      {"LONG array larger than the file", 4, 100000, 8},
  };
  for (const Case& c : cases) {
    RawTiff t;
    t.entry(1003, c.type, c.count, c.field);
    t.write("bad.tif");
    EXPECT_EQ(read_status("bad.tif"), 1) << c.what;
  }
  RawTiff directory_past_end;
  Bytes b = directory_past_end.bytes();
  // Bytes 4 to 7 hold the directory offset; it becomes 65535 in a file of 14 bytes.
  b[4] = 0xFF;
  b[5] = 0xFF;
  write_bytes("dir.tif", b, b.size());
  EXPECT_EQ(read_status("dir.tif"), 1);
}

// Cuts the file at every byte up to dense_bytes and at every 61st byte after: each cut gives
// status 1, or 0 with the record of the whole file.
void expect_every_cut_safe(const std::string& whole, std::size_t dense_bytes = SIZE_MAX) {
  ASSERT_EQ(read_status(whole), 0);
  // A copy is needed, because each reading of a cut file overwrites the record in the store.
  const TiffHeader full = G.TIFF_HEADER;
  const Bytes bytes = file_bytes(whole);
  int invalid = 0;
  // With dense_bytes 1100 the lengths run 1099, 1100, 1161 and so on. The whole length itself is
  // never tried.
  for (std::size_t n = 0; n < bytes.size(); n += n < dense_bytes ? 1 : 61) {
    write_bytes("cut.tif", bytes, n);
    const int status = read_status("cut.tif");
    ASSERT_TRUE(status == 0 || status == 1) << "cut at " << n;
    if (status == 1) {
      ++invalid;
      // A rejected file must not leave part of a header behind.
      EXPECT_EQ(G.TIFF_HEADER.NUMX, 0) << "cut at " << n;
    } else {
      EXPECT_EQ(G.TIFF_HEADER.NUMX, full.NUMX) << "cut at " << n;
      EXPECT_EQ(G.TIFF_HEADER.COMMENT, full.COMMENT) << "cut at " << n;
      EXPECT_EQ(G.TIFF_HEADER.EXPOSE_TIME, full.EXPOSE_TIME) << "cut at " << n;
    }
  }
  // Lengths 0 to 7 are only eight cuts, so a higher count shows that cuts behind the file header
  // were rejected too.
  EXPECT_GT(invalid, 8);
}

// The pixels start at byte 8, so the directory lies behind them and many cuts remove it
// completely.
TEST_F(TiffReadTest, LibtiffHeaderCutAtEveryByte) {
  test::write_with_libtiff("full.tif", full_libtiff_image());
  expect_every_cut_safe("full.tif");
}

// The slash form is month first and may carry AM or PM: 2 PM becomes 14, 12 PM stays 12, 12 AM
// becomes 00, and without a suffix the hour is kept.
TEST(ConvertDateTime, BothFormsBecomeTimeThenDayMonthYear) {
  const std::pair<std::string, std::string> cases[] = {
      {"2015:11:25 14:03:07", "14:03:07 25/11/2015"},
      {"3/7/2009 2:05:09 PM", "14:05:09 07/03/2009"},
      {"12/31/2010 11:59:59 AM", "11:59:59 31/12/2010"},
      {"10/5/2011 9:07:03", "09:07:03 05/10/2011"},
      {"1/2/2012 12:30:00 PM", "12:30:00 02/01/2012"},  // noon
      {"1/2/2012 12:30:00 AM", "00:30:00 02/01/2012"},  // just after midnight
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    // Passes one more than the text length, as a TIFF count includes the closing zero; the call
    // replaces it with the length of the result.
    int length = static_cast<int>(in.size()) + 1;
    CONVERT_DATE_TIME(text, length);
    EXPECT_EQ(text, out) << in;
    EXPECT_EQ(length, 19) << in;
  }
  // A text in neither form, including one with the time first, is emptied and its length set to 0.
  for (const std::string in : {"yesterday", "", "3/7", "13:45 3/7/2009"}) {
    std::string text = in;
    int length = static_cast<int>(in.size()) + 1;
    CONVERT_DATE_TIME(text, length);
    EXPECT_EQ(text, "") << in;
    EXPECT_EQ(length, 0) << in;
  }
}

// Only the argument that matches the type of the name may change; the other two keep what the
// caller put in.
TEST_F(TiffReadTest, EachNameAnswersThroughItsOwnType) {
  test::write_with_libtiff("full.tif", full_libtiff_image());
  ASSERT_EQ(read_status("full.tif"), 0);
  std::string text = "kept";
  double real = 1.5;
  int integer = 7;
  GET_TIFF_INFO(text, real, integer, "NUMX");
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(real, 1.5);
  EXPECT_EQ(integer, 40);
  EXPECT_STOP(GET_TIFF_INFO(text, real, integer, "NUMZ"), "BUG(get_tiff_info ) Unknown NAME=NUMZ");
  EXPECT_EQ(screen_text(), " NAME=NUMZ\n");
}

// The simulator's image files: libtiff decodes them, and the reader gets back what the
// simulator put in.
TEST_F(TiffReadTest, SimulatorImageFilesReadBack) {
  for (const std::string instrument : {"TAMBO", "ORSAMIN"}) {
    const std::string sub = "sim_" + instrument;
    const test::ProcessResult run =
        test::run_process(test::simulate_binary(), {"--dir", sub, "--images", "3", "--spots", "30", "--tiff",
                                                    "--instrument", instrument, "--date", "05/04/2024"},
                          dir_.path());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const test::SimTruth truth = test::read_truth(dir_.path() / sub / "velno_truth.txt");
    // The first image starts at 08:00:00, and each further one starts when the exposure before it
    // ends.
    double start_seconds = 8 * 3600;
    for (int image = 1; image <= 3; ++image) {
      const std::string file = sub + "/sim_00" + std::to_string(image) + ".tif";
      EXPECT_TRUE(test::libtiff_decodes(file)) << file;
      ASSERT_EQ(read_status(file), 0) << file;
      const double exposure = 1800.0 * truth.param("FILE_SCALE", image);
      // Only the printed time drops the fraction; start_seconds keeps it, so the error does not
      // add up over the images.
      const long t = static_cast<long>(start_seconds);
      char when[64];
      // For t = 30600 this gives 08:30:00.
      std::snprintf(when, sizeof when, "%02ld:%02ld:%02ld 05/04/2024", t / 3600, t / 60 % 60, t % 60);
      EXPECT_EQ(text_of("HOST"), instrument) << file;
      EXPECT_EQ(text_of("DATETIME"), when) << file;
      EXPECT_EQ(integer_of("NUMX"), static_cast<int>(truth.param("NUMX"))) << file;
      EXPECT_EQ(integer_of("NUMY"), static_cast<int>(truth.param("NUMY"))) << file;
      EXPECT_EQ(integer_of("IXYRES"), 200);
      EXPECT_EQ(integer_of("ISTARTX"), 1);
      EXPECT_EQ(integer_of("ISTARTY"), 1);
      // Stays below the 1000 from which the reader logs the offset.
      EXPECT_LT(integer_of("IOFFSET"), 1000);
      EXPECT_DOUBLE_EQ(real_of("EXPOSE_TIME"), exposure) << file;
      EXPECT_DOUBLE_EQ(real_of("EXPOSE_PHI"), (image - 1) * truth.param("ROT_STEP")) << file;
      EXPECT_EQ(text_of("BEAM"), "White Beam");
      EXPECT_LT(real_of("TEMP_MIN"), real_of("TEMP_BEGIN"));
      EXPECT_GT(real_of("TEMP_MAX"), real_of("TEMP_END"));
      // The description of an ORSAMIN image serves to identify the instrument, so no comment
      // remains.
      EXPECT_EQ(text_of("COMMENT").empty(), instrument == "ORSAMIN") << file;
      start_seconds += exposure;
    }
  }
}

TEST_F(TiffReadTest, SimulatorHeaderCutAtEveryByte) {
  // Without "--dir" the image lands directly in dir_.path().
  const test::ProcessResult run = test::run_process(
      test::simulate_binary(), {"--images", "1", "--spots", "10", "--tiff"}, dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The directory, its texts and reals and the pixel row lie in the first 1000 bytes; the strip
  // arrays fill the rest.
  expect_every_cut_safe("sim_001.tif", 1100);
}

}  // namespace
}  // namespace velno
