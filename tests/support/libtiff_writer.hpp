// TIFF files written and decoded by Debian's libtiff, an independent check of velno's image
// header reader and of the simulator's image files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velno::test {

enum class LibtiffKind { text, real, long_integer, short_integer };

// One tag with its value: a text, a real (DOUBLE, or RATIONAL for the standard tags that are
// rationals), a LONG or a SHORT.
struct LibtiffField {
  std::uint16_t tag = 0;
  LibtiffKind kind = LibtiffKind::text;
  std::string text;
  double real = 0.0;
  std::uint32_t integer = 0;
};

LibtiffField tiff_text(std::uint16_t tag, std::string text);
LibtiffField tiff_real(std::uint16_t tag, double v);
LibtiffField tiff_long(std::uint16_t tag, std::uint32_t v);
LibtiffField tiff_short(std::uint16_t tag, std::uint16_t v);

// A blank 16-bit image with its tags.  Tags that libtiff does not know are registered with the
// type of their value.
struct LibtiffImage {
  std::uint32_t width = 8, height = 4;
  bool big_endian = false;
  std::vector<LibtiffField> fields;
};

// Writes the image with libtiff; throws std::runtime_error when libtiff refuses it.
void write_with_libtiff(const std::string& path, const LibtiffImage& image);

// Whether libtiff opens the file and decodes every row of its first image.
bool libtiff_decodes(const std::string& path);

}  // namespace velno::test
