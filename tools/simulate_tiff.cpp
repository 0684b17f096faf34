/*
 * Writes a blank 16-bit greyscale TIFF whose header fields describe one simulated image.
 * simulated_image_header derives those fields from the DataSet and the detector size in G, so
 * set_up_truth must have run. write_tiff_image hands them as tags to a TiffBuilder, which lays out
 * the file as header, directory, long values, one shared strip of pixels and finally the strip
 * arrays. Offsets depend on the sizes of what precedes them, so file_bytes fixes the layout in
 * stages.
 */
#include "tools/simulate_tiff.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "src/core/report.hpp"

namespace velno::sim {

namespace {

using Bytes = std::vector<unsigned char>;

enum TiffType : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kDouble = 12 };

constexpr std::uint16_t kCompressionPackBits = 32773;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint32_t kStripOffsetLimit = 1000;  // velno refuses an image whose pixels start later
constexpr std::size_t kEntryBytes = 12;

void append_little_endian(Bytes& out, std::uint64_t v, int n) {
  // Least significant byte first: 1000 in two bytes becomes E8 03. Bits above n bytes are dropped.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes little_endian(std::uint64_t v, int n) {
  Bytes out;
  append_little_endian(out, v, n);
  return out;
}

// The image file directory of one image, with one strip per row; every strip holds the same
// bytes, so a blank image costs one row of data.
class TiffBuilder {
 public:
  void ascii(std::uint16_t tag, const std::string& text) {
    Bytes data(text.begin(), text.end());
    // TIFF texts end in a zero byte, which is part of the count.
    data.push_back(0);
    const auto count = static_cast<std::uint32_t>(data.size());
    add(tag, kAscii, count, std::move(data));
  }
  void short_value(std::uint16_t tag, std::uint16_t v) { add(tag, kShort, 1, little_endian(v, 2)); }
  void long_value(std::uint16_t tag, std::uint32_t v) { add(tag, kLong, 1, little_endian(v, 4)); }
  void rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
    Bytes data = little_endian(numerator, 4);
    append_little_endian(data, denominator, 4);
    add(tag, kRational, 1, std::move(data));
  }
  void real(std::uint16_t tag, double v) { add(tag, kDouble, 1, little_endian(std::bit_cast<std::uint64_t>(v), 8)); }
  void strips(std::uint32_t count, Bytes strip) {
    strip_count_ = count;
    strip_ = std::move(strip);
  }

  // Needs strips() and all tags beforehand, and suits a single call, as it adds the strip entries
  // to the directory itself.
  Bytes file_bytes() {
    // The strip offset is unknown until the directory and long values are placed, but the number
    // of entries and their sizes must be settled first; zeros of the final length stand in.
    Bytes placeholder(4 * static_cast<std::size_t>(strip_count_));
    add(kStripOffsets, kLong, strip_count_, placeholder);
    add(kStripByteCounts, kLong, strip_count_, placeholder);
    // TIFF requires directory entries in ascending tag order, so callers may add them in any
    // order.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // 8 bytes of file header, 2 for the entry count, 12 per entry and 4 for the next directory: 20
    // entries end at 254.
    const std::uint32_t directory_end = 8 + 2 + static_cast<std::uint32_t>(entries_.size() * kEntryBytes) + 4;
    Bytes data;  // everything after the directory
    place_outside_entries(data, directory_end, false);
    const std::uint32_t strip_offset = directory_end + static_cast<std::uint32_t>(data.size());
    if (strip_offset >= kStripOffsetLimit) throw std::runtime_error("image header texts too long");
    data.insert(data.end(), strip_.begin(), strip_.end());
    pad_to_word(data);
    // Must precede the placing of the strip arrays, which copies their bytes into the file data.
    fill_strip_arrays(strip_offset);
    place_outside_entries(data, directory_end, true);
    return assemble(data);
  }

 private:
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes data;
    std::uint32_t offset = 0;
  };

  void add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, Bytes data) {
    entries_.push_back({tag, type, count, std::move(data)});
  }

  static bool is_strip_array(const Entry& e) { return e.tag == kStripOffsets || e.tag == kStripByteCounts; }
  static void pad_to_word(Bytes& data) {
    if (data.size() % 2 != 0) data.push_back(0);
  }

  // Appends the data of the entries that do not fit in their value field: the strip arrays
  // (after the pixels, which must start early in the file) or all others.
  void place_outside_entries(Bytes& data, std::uint32_t base, bool strip_arrays) {
    for (Entry& e : entries_) {
      // Values of up to 4 bytes sit in the directory entry itself. With a single strip this holds
      // for the strip arrays too.
      if (e.data.size() <= 4 || is_strip_array(e) != strip_arrays) continue;
      e.offset = base + static_cast<std::uint32_t>(data.size());
      data.insert(data.end(), e.data.begin(), e.data.end());
      pad_to_word(data);
    }
  }

  void fill_strip_arrays(std::uint32_t strip_offset) {
    for (Entry& e : entries_) {
      if (!is_strip_array(e)) continue;
      // Each row points to the same offset and length, which is how one strip serves the whole
      // image.
      const std::uint32_t v = e.tag == kStripOffsets ? strip_offset : static_cast<std::uint32_t>(strip_.size());
      e.data.clear();
      for (std::uint32_t i = 0; i < strip_count_; ++i) append_little_endian(e.data, v, 4);
    }
  }

  Bytes assemble(const Bytes& data) const {
    Bytes out = {'I', 'I'};
    append_little_endian(out, 42, 2);
    // The directory follows this 8-byte header directly; directory_end in file_bytes relies on
    // that.
    append_little_endian(out, 8, 4);
    append_little_endian(out, entries_.size(), 2);
    for (const Entry& e : entries_) {
      append_little_endian(out, e.tag, 2);
      append_little_endian(out, e.type, 2);
      append_little_endian(out, e.count, 4);
      // The last 4 bytes of an entry hold the value, padded with zeros at the end, or else the
      // file offset of the value.
      Bytes field = e.data.size() <= 4 ? e.data : little_endian(e.offset, 4);
      field.resize(4, 0);
      out.insert(out.end(), field.begin(), field.end());
    }
    append_little_endian(out, 0, 4);  // no further directory
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  std::vector<Entry> entries_;
  std::uint32_t strip_count_ = 0;
  Bytes strip_;
};

// One row of n zero bytes in PackBits: runs of up to 128 repeats, a lone byte as a literal.
Bytes packbits_zero_row(std::size_t n) {
  Bytes out;
  for (std::size_t left = n; left > 0;) {
    const std::size_t run = std::min<std::size_t>(left, 128);
    // In PackBits a control byte of 257 - n repeats the next byte n times, and 0 copies one byte.
    // A row of 8000 zero bytes takes 62 runs of 128 and one of 64, 126 bytes in all.
    out.push_back(run == 1 ? 0 : static_cast<unsigned char>(257 - run));
    out.push_back(0);
    left -= run;
  }
  return out;
}

// "dd/mm/yyyy" and seconds after midnight as "yyyy:mm:dd hh:mm:ss".
std::string tiff_date_time(const std::string& date, long seconds) {
  seconds %= 86400;
  char text[40];
  // The date is cut by position, so it must have the full ten characters. 29000 seconds become
  // 08:03:20.
  std::snprintf(text, sizeof text, "%s:%s:%s %02ld:%02ld:%02ld", date.substr(6, 4).c_str(),
                date.substr(3, 2).c_str(), date.substr(0, 2).c_str(), seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

}  // namespace

ImageHeader simulated_image_header(const DataSet& data, int image) {
  const SimConfig& c = data.config;
  // Images count from 1 and file_scales from 0. A file's scale thus shows up as a proportionally
  // longer or shorter exposure.
  auto exposure = [&](int i) { return kNominalExposureSeconds * data.file_scales[static_cast<std::size_t>(i - 1)]; };
  double start = 8.0 * 3600.0;
  // Exposures follow each other without a gap from 8 o'clock, so the start is the sum of the
  // earlier ones.
  for (int i = 1; i < image; ++i) start += exposure(i);
  const bool orsamin = c.instrument == "ORSAMIN";
  ImageHeader h;
  h.width = static_cast<std::uint32_t>(G.NUMX);
  h.height = static_cast<std::uint32_t>(G.NUMY);
  h.description = (orsamin ? "Simulated_CCD_Orsamin_image " : "Simulated image ") + std::to_string(image) +
                  " of " + std::to_string(c.images) + ", seed " + std::to_string(c.seed);
  h.date_time = tiff_date_time(c.date, static_cast<long>(start));
  h.artist = "velno_simulate";
  // An empty host makes write_tiff_image leave out tag 316.
  h.host = orsamin ? "" : c.instrument;
  h.sample = "Simulated crystal, class " + std::to_string(c.itype);
  h.beam = "White Beam";
  h.exposure_time = exposure(image);
  // The same angle by which simulate_spots rotates the crystal for this image.
  h.exposure_phi = (image - 1) * data.rot_step;
  h.temp_begin = 295.0;
  h.temp_end = 295.4;
  h.temp_min = 294.8;
  h.temp_max = 295.6;
  return h;
}

void write_tiff_image(const std::string& path, const ImageHeader& h) {
  TiffBuilder b;
  b.long_value(256, h.width);
  b.long_value(257, h.height);
  b.short_value(258, 16);  // BitsPerSample
  b.short_value(259, kCompressionPackBits);
  b.short_value(262, 1);  // PhotometricInterpretation: black is zero
  b.ascii(270, h.description);
  b.short_value(277, 1);  // SamplesPerPixel
  b.long_value(278, 1);   // RowsPerStrip
  b.rational(282, h.resolution_numerator, h.resolution_denominator);
  b.rational(283, h.resolution_numerator, h.resolution_denominator);
  b.short_value(296, 1);  // ResolutionUnit: none
  b.ascii(306, h.date_time);
  b.ascii(315, h.artist);
  if (!h.host.empty()) b.ascii(316, h.host);
  b.real(1000, h.temp_begin);
  b.real(1001, h.temp_end);
  b.ascii(1002, h.sample);
  b.real(1003, h.exposure_time);
  b.real(1004, h.exposure_phi);
  b.long_value(1005, h.start_x);
  b.short_value(1006, h.start_y);
  b.real(1008, h.temp_min);
  b.real(1009, h.temp_max);
  b.ascii(1010, h.beam);
  // RowsPerStrip is 1, so the strip count must equal the height, and a row holds two bytes per
  // pixel to match the 16 bits above.
  b.strips(h.height, packbits_zero_row(2 * static_cast<std::size_t>(h.width)));
  const Bytes bytes = b.file_bytes();
  AtomicFile file(path);
  file.stream().write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.commit();
}

}  // namespace velno::sim
