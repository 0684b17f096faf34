#include "src/output/reflection_formats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velno {
namespace {

std::string c_library_text(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// The returned length must equal that of the stored text, which holds here because 64 characters
// are enough for every case tried.
std::string gemmi_text(const char* format, double v) {
  char text[64];
  const int length = format_for_gemmi(text, sizeof text, format, v);
  EXPECT_EQ(length, static_cast<int>(std::string(text).size())) << format << ' ' << v;
  return text;
}

// The mmCIF loops must read exactly as the C library would write them: rounding at the last
// digit (ties of exact binary values included), the switch to exponents, trailing zeros dropped.
TEST(FormatForGemmi, GivesTheCLibraryTextForEveryFormat) {
  // Exact ties show the rounding to even: with %g, 123456.5 gives 123456, while 999999.5 carries
  // over into 1e+06. Negative zero must keep its sign.
  const double values[] = {0.0,        -0.0,     1.0,          46.0,      -3.0,         0.5,      0.125,
                           0.000125,   1e-5,     0.0001,       123456.5,  1234565.0,    999999.5, 9.999995,
                           1065.28125, 2.338465, -1.2345678e-7, 3.4e38,   1.17549435e-38, 4.9e-324,
                           static_cast<float>(0.1), static_cast<float>(5.89876)};
  for (const char* format : {"%g", "%.5g", "%.1g", "%.12g", "%8.4f", "%e", "%.3f"}) {
    for (const double v : values) EXPECT_EQ(gemmi_text(format, v), c_library_text(format, v)) << format << ' ' << v;
  }
  for (const double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::nan("")}) {
    EXPECT_EQ(gemmi_text("%g", v), c_library_text("%g", v));
  }
}

// The return value is the full length the text needs, not the number stored: 123456 needs 6, but
// four bytes hold three digits and the terminating null.
TEST(FormatForGemmi, ATooSmallBufferIsTruncatedAsByTheCLibrary) {
  char text[4];
  EXPECT_EQ(format_for_gemmi(text, sizeof text, "%g", 123456.0), 6);
  EXPECT_STREQ(text, "123");
  char other[8];
  EXPECT_EQ(format_for_gemmi(other, sizeof other, "%d %d", 12, 345), 6);
  EXPECT_STREQ(other, "12 345");
}

// A data set of images 1-3, 7, 8, 150 and 151 (three sweeps as gemmi counts them) with rows of
// every kind of value: negative, zero, tiny, huge and missing intensities, esds of many digits.
ReflectionSetInfo small_set_info() {
  ReflectionSetInfo info;
  info.hall_symbol = "P 2 2";
  info.cell = {10.0, 12.0, 14.0, 90.0, 90.0, 90.0};
  info.name = "chunks";
  info.base_name = "chunks_";
  info.batch_numbers = {1, 2, 3, 7, 8, 150, 151};
  info.wavelength = 0.8;
  info.laue_band = {0.8, 3.2};
  return info;
}

std::vector<UnmergedReflection> varied_unmerged_rows(int count) {
  const std::vector<int> images = small_set_info().batch_numbers;
  const double intensities[] = {0.0, -12.5, 1234567.0, 3.0e-7, std::nan(""), 46.0, 0.1};
  std::vector<UnmergedReflection> rows;
  for (int i = 0; i < count; ++i) {
    UnmergedReflection r;
    r.hkl = {i % 17 - 8, i % 23 - 11, i % 5 + 1};
    r.corrected_intensity = intensities[i % 7] * (1.0 + i * 1e-4);
    r.corrected_esd = 0.123456789 * (i % 11 + 1);
    r.wav = 0.8 + 2.4 * (i % 997) / 997.0;
    r.file_number = images[static_cast<std::size_t>(i) % images.size()];
    rows.push_back(r);
  }
  return rows;
}

// The mmCIF text of the rows, with the unmerged rows formatted by run_chunks (none: by gemmi).
std::string mmcif_text(const std::vector<UnmergedReflection>& rows, const ChunkRunner& run_chunks) {
  const std::vector<MergedReflection> merged{{{1, 2, 3}, 100.0, 2.0, 0}, {{0, 0, 2}, 55.5, 1.25, 0}};
  std::ostringstream merged_mtz, unmerged_mtz, mmcif;
  const UnmergedRowSource source = [&](const std::function<void(const UnmergedReflection&)>& each) {
    for (const UnmergedReflection& r : rows) each(r);
  };
  write_reflection_files(small_set_info(), merged, rows.size(), source, {&merged_mtz, &unmerged_mtz, &mmcif, run_chunks});
  return mmcif.str();
}

void chunks_in_order(int chunks, const std::function<void(int)>& work) {
  for (int c = 0; c < chunks; ++c) work(c);
}

void chunks_backwards(int chunks, const std::function<void(int)>& work) {
  for (int c = chunks - 1; c >= 0; --c) work(c);
}

void chunks_on_four_threads(int chunks, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int c = t; c < chunks; c += 4) work(c);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The unmerged rows formatted in chunks, whichever order and threads the chunks take, read
// exactly as gemmi's own writer gives them, across several chunks.
TEST(UnmergedMmcifRows, AreGemmisTextInAnyChunkOrder) {
  const std::vector<UnmergedReflection> rows = varied_unmerged_rows(20000);
  const std::string by_gemmi = mmcif_text(rows, nullptr);
  ASSERT_NE(by_gemmi.find("\n1 1 -8 -11 1 0 0.12346 0.8 1\n"), std::string::npos);
  ASSERT_NE(by_gemmi.find("\n3 6 -3 -6 1 46.023 0.74074 0.812036 50\n"), std::string::npos);
  for (const ChunkRunner& runner : {ChunkRunner(chunks_in_order), ChunkRunner(chunks_backwards),
                                    ChunkRunner(chunks_on_four_threads)}) {
    EXPECT_TRUE(mmcif_text(rows, runner) == by_gemmi);
  }
}

// A row of an image without a batch header is refused as gemmi's writer refuses it.
TEST(UnmergedMmcifRows, ARowOfAnUnknownImageIsRefused) {
  std::vector<UnmergedReflection> rows = varied_unmerged_rows(3);
  rows[1].file_number = 99;
  EXPECT_THROW(mmcif_text(rows, nullptr), std::runtime_error);
  EXPECT_THROW(mmcif_text(rows, chunks_in_order), std::runtime_error);
}

}  // namespace
}  // namespace velno
