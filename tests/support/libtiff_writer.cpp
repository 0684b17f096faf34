/*
 * Writes blank 16-bit TIFF files through libtiff and tests whether libtiff can decode a given
 * file. Callers make fields with the tiff_ functions and collect them in a LibtiffImage; the
 * writer sets the layout tags, then those fields, then the rows. The first failure stops the
 * remaining steps, and the file is closed before the exception is thrown. Both entry points switch
 * off libtiff's warnings for the whole process.
 */
#include "tests/support/libtiff_writer.hpp"

#include <stdexcept>

#include <tiffio.h>

namespace velno::test {

namespace {

// libtiff's field description of a tag it does not know, typed by the value.
TIFFFieldInfo private_field_info(const LibtiffField& field) {
  // Static, so the pointer in the returned struct outlives the call.
  static char name[] = "VelnoTestTag";
  // Indexed by the value of LibtiffKind, so the order must match that enum.
  static constexpr TIFFDataType types[] = {TIFF_ASCII, TIFF_DOUBLE, TIFF_LONG, TIFF_SHORT};
  const TIFFDataType type = types[static_cast<int>(field.kind)];
  const short count = field.kind == LibtiffKind::text ? TIFF_VARIABLE : 1;
  return TIFFFieldInfo{field.tag, count, count, type, FIELD_CUSTOM, 1, 0, name};
}

bool set_field(TIFF* tif, const LibtiffField& field) {
  // A tag libtiff knows keeps its own type; only unknown ones are registered.
  if (TIFFFindField(tif, field.tag, TIFF_ANY) == nullptr) {
    const TIFFFieldInfo info = private_field_info(field);
    if (TIFFMergeFieldInfo(tif, &info, 1) != 0) return false;
  }
  switch (field.kind) {
    case LibtiffKind::text: return TIFFSetField(tif, field.tag, field.text.c_str()) == 1;
    case LibtiffKind::real: return TIFFSetField(tif, field.tag, field.real) == 1;
    case LibtiffKind::long_integer: return TIFFSetField(tif, field.tag, field.integer) == 1;
    // Passed as int, the type a short is promoted to in a variadic call.
    case LibtiffKind::short_integer: return TIFFSetField(tif, field.tag, static_cast<int>(field.integer)) == 1;
  }
  return false;
}

}  // namespace

LibtiffField tiff_text(std::uint16_t tag, std::string text) {
  return {tag, LibtiffKind::text, std::move(text), 0.0, 0};
}
LibtiffField tiff_real(std::uint16_t tag, double v) { return {tag, LibtiffKind::real, {}, v, 0}; }
LibtiffField tiff_long(std::uint16_t tag, std::uint32_t v) { return {tag, LibtiffKind::long_integer, {}, 0.0, v}; }
LibtiffField tiff_short(std::uint16_t tag, std::uint16_t v) { return {tag, LibtiffKind::short_integer, {}, 0.0, v}; }

void write_with_libtiff(const std::string& path, const LibtiffImage& image) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), image.big_endian ? "wb" : "wl");
  if (tif == nullptr) throw std::runtime_error("libtiff cannot create " + path);
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) == 1 &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) == 1 &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) == 1 && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height) == 1;
  for (const LibtiffField& field : image.fields) ok = ok && set_field(tif, field);
  // One row of zeros serves for every line.
  std::vector<std::uint16_t> row(image.width, 0);
  for (std::uint32_t y = 0; ok && y < image.height; ++y) ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  TIFFClose(tif);
  if (!ok) throw std::runtime_error("libtiff refused to write " + path);
}

bool libtiff_decodes(const std::string& path) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  std::uint32_t height = 0;
  bool ok = TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1;
  std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
  for (std::uint32_t y = 0; ok && y < height; ++y) ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
  TIFFClose(tif);
  return ok;
}

}  // namespace velno::test
