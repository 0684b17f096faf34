// The cell file of interactive mode, the instrument taken from the first image header, and the
// input stage of interactive mode that uses both.
#include <array>
#include <string>
#include <vector>

#include "src/input/read_files.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "tests/support/libtiff_writer.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::LibtiffImage;
using test::StoreTest;
using test::TempDir;
using test::write_file;

std::string cell_file(const std::string& system, const std::string& cell) {
  return "! orientation of image 7\nUB 0.1 0.0 0.0\n" + system + "\n" + cell + "\nLATTICE P\n";
}

// The class follows from the SYSTEM word and from which axis or angle stands apart. Tetragonal
// gives 4 when a = b, 3 when a = c and 2 when b = c; monoclinic gives 9, 10 or 11 for alpha, beta
// or gamma off 90, and 11 when all three are off. Hexagonal is the one row where ITYPE_ORIG and
// ITYPE differ, 6 against 7. Keywords match in any case, and commas separate as well as blanks.
TEST_F(StoreTest, CellFileSetsTheSymmetryClass) {
  TempDir dir;
  const struct {
    const char* system;
    const char* cell;
    int itype_orig, itype;
  } cases[] = {
      {"SYSTEM hexagonal", "a 4.9 b 4.9 c 5.4 alpha 90 beta 90 gamma 120", 6, 7},
      {"system Tetragonal", "A 5.0 B 5.0 C 7.0 ALPHA 90 BETA 90 GAMMA 90", 4, 4},
      {"System TETRA", "a 5.0 b 7.0 c 5.0 alpha 90 beta 90 gamma 90", 3, 3},
      {"system tetragonal", "a 7.0 b 5.0 c 5.0 alpha 90 beta 90 gamma 90", 2, 2},
      {"system tetragonal", "a 5.0 b 5.0 c 5.0 alpha 90 beta 90 gamma 90", 4, 4},  // a = b is tested first
      {"system monoclinic", "a 5.0 b 6.0 c 7.0 alpha 90 beta 101.2 gamma 90", 10, 10},
      {"system monoclinic", "a 5.0 b 6.0 c 7.0 alpha 90 beta 90 gamma 95.5", 11, 11},
      {"system monoclinic", "a 5.0 b 6.0 c 7.0 alpha 92 beta 90 gamma 90", 9, 9},
      {"system monoclinic", "a 5.0 b 6.0 c 7.0 alpha 92 beta 93 gamma 94", 11, 11},
      {"system cubic", "a 5.43,b 5.43,c 5.43,alpha 90,beta 90,gamma 90", 1, 1},
      {"system orthorhombic", "a 5 b 6 c 7 alpha 90 beta 90 gamma 90", 5, 5},
      {"system rhombohedral", "a 6 b 6 c 6 alpha 80 beta 80 gamma 80", 8, 8},
      {"system triclinic", "a 5 b 6 c 7 alpha 80 beta 85 gamma 95", 12, 12},
  };
  for (const auto& c : cases) {
    write_file("Si_7.ldm", cell_file(c.system, c.cell));
    // Cleared in each round so that the 1 expected below must come from this read and not from the
    // round before.
    G.opt.IFRIEDEL = 0;
    READ_LDM_FILE("Si_7.ldm");
    EXPECT_EQ(G.opt.ITYPE_ORIG, c.itype_orig) << c.system << " / " << c.cell;
    EXPECT_EQ(G.opt.ITYPE, c.itype) << c.system << " / " << c.cell;
    EXPECT_EQ(G.opt.IFRIEDEL, 1);
  }
  EXPECT_EQ(screen_text(), "");
}

// The lattice line gives the centring of the completeness and the files' space group.
TEST_F(StoreTest, CellFileLatticeLineSetsTheCentring) {
  TempDir dir;
  const std::string cell = "SYSTEM orthorhombic\na 5 b 6 c 7 alpha 90 beta 90 gamma 90\n";
  const struct {
    const char* lattice_line;
    int icentre;
  } cases[] = {
      {"LATTICE P\n", 1}, {"LATTICE A\n", 2}, {"lattice B\n", 3}, {"Lattice c\n", 4},
      {"LATTICE I\n", 5}, {"LATTICE F\n", 6}, {"LATTICE R\n", 7}, {"", 1},
      {"LATTICE C\nLATTICE I\n", 5},  // the last one counts, as for the other lines
  };
  for (const auto& c : cases) {
    write_file("Si_7.ldm", cell + c.lattice_line);
    // A centring from an earlier file must not survive: the row without a LATTICE line expects 1,
    // which passes only if the reader sets the default itself.
    G.ICENTRE = 3;
    READ_LDM_FILE("Si_7.ldm");
    EXPECT_EQ(G.ICENTRE, c.icentre) << c.lattice_line;
  }
  // An unknown letter, no letter, a second value and a two-letter word are refused: the line must
  // hold exactly one known letter.
  for (const char* bad : {"LATTICE X\n", "LATTICE\n", "LATTICE C 2\n", "LATTICE CC\n"}) {
    write_file("Si_7.ldm", cell + bad);
    EXPECT_STOP(READ_LDM_FILE("Si_7.ldm"), "ERROR: First *.ldm file is invalid");
  }
  // The screen text piles up over the four stops, so the message is looked for at position 0 and
  // not compared with the whole text.
  EXPECT_EQ(screen_text().find(" LATTICE line is invalid: expected one of P, A, B, C, I, F, R\n"), 0u);
}

// The SYSTEM and the cell line both occur twice, and the later of each must win: class 7 comes
// from hexagonal, and 4.9, 4.9, 5.4 replace 1, 2, 3.
TEST_F(StoreTest, CellFileStoresTheLastCellLine) {
  TempDir dir;
  write_file("Si_7.ldm", "SYSTEM triclinic\na 1 b 2 c 3 alpha 80 beta 81 gamma 82\nSYSTEM hexagonal\n"
                         "a 4.9 b 4.9 c 5.4 alpha 90 beta 90 gamma 120\n");
  READ_LDM_FILE("Si_7.ldm");
  EXPECT_EQ(G.opt.ITYPE, 7);
  // CELL counts from 1: the lengths are in 1 to 3, the angles in 4 to 6, and element 0 stays 0.
  const std::array<double, 7> expected = {0.0, 4.9, 4.9, 5.4, 90.0, 90.0, 120.0};
  EXPECT_EQ(G.CELL, expected);
}

// Two kinds of fault end in two stop messages. A readable cell that contradicts its system, or an
// unknown system word, gives "Invalid first"; a line that is absent, incomplete or out of range
// gives "is invalid". In the triclinic row each angle is in range, but 30 + 30 is less than 90, so
// no cell exists. A bare "system" after a good line is still a fault, since the last one counts.
TEST_F(StoreTest, CellFileFaults) {
  TempDir dir;
  const struct {
    std::string text;
    const char* screen;
    const char* message;
  } cases[] = {
      {"system tetragonal\na 5 b 6 c 7 alpha 90 beta 90 gamma 90\n",
       " Inconsistent cell=  5.0000  6.0000  7.0000  90.000  90.000  90.000 for tetr\n",
       "ERROR: Invalid first *.ldm file"},
      {"system monoclinic\na 5 b 6 c 7 alpha 90 beta 90 gamma 90\n",
       " Inconsistent cell=  5.0000  6.0000  7.0000  90.000  90.000  90.000 for mono\n",
       "ERROR: Invalid first *.ldm file"},
      {"system cube\na 5 b 5 c 5 alpha 90 beta 90 gamma 90\n", " Unknown SYSTEM type =cube\n",
       "ERROR: Invalid first *.ldm file"},
      {"system orthorhombic\nb 5 c 6\n", " A,B,C,ALPHA,BETA,GAMMA line is invalid or missing\n",
       "ERROR: First *.ldm file is invalid"},
      {"system orthorhombic\na 5 b 6 c 7 alpha 90 beta 90 delta 90\n",
       " A,B,C,ALPHA,BETA,GAMMA line is invalid or missing\n", "ERROR: First *.ldm file is invalid"},
      {"system orthorhombic\na 5 b 6 c 7 alpha 90 beta 90\n", " A,B,C,ALPHA,BETA,GAMMA line is invalid or missing\n",
       "ERROR: First *.ldm file is invalid"},
      {"system orthorhombic\na 5 b six c 7 alpha 90 beta 90 gamma 90\n",
       " A,B,C,ALPHA,BETA,GAMMA line is invalid or missing\n", "ERROR: First *.ldm file is invalid"},
      {"system orthorhombic\na 0 b 6 c 7 alpha 90 beta 90 gamma 90\n",
       " A,B,C,ALPHA,BETA,GAMMA line is invalid or missing\n", "ERROR: First *.ldm file is invalid"},
      {"system orthorhombic\na 5 b 6 c 7 alpha 90 beta 190 gamma 90\n",
       " A,B,C,ALPHA,BETA,GAMMA line is invalid or missing\n", "ERROR: First *.ldm file is invalid"},
      {"system triclinic\na 5 b 6 c 7 alpha 30 beta 30 gamma 90\n",  // angles that close no cell
       " A,B,C,ALPHA,BETA,GAMMA line is invalid or missing\n", "ERROR: First *.ldm file is invalid"},
      {"a 5 b 6 c 7 alpha 90 beta 90 gamma 90\n", " SYSTEM line is invalid or missing\n",
       "ERROR: First *.ldm file is invalid"},
      {"system orthorhombic\nsystem\na 5 b 6 c 7 alpha 90 beta 90 gamma 90\n", " SYSTEM line is invalid or missing\n",
       "ERROR: First *.ldm file is invalid"},
  };
  for (const auto& c : cases) {
    screen_.str("");
    write_file("Si_7.ldm", c.text);
    EXPECT_STOP(READ_LDM_FILE("Si_7.ldm"), c.message);
    EXPECT_EQ(screen_text(), c.screen) << c.text;
  }
  EXPECT_STOP(READ_LDM_FILE("Si_8.ldm"), "BUG(read_ldm_file): Cannot open LDM file");
}

// ---- The first image.

LibtiffImage image_with(const std::string& date_time, const std::string& host) {
  LibtiffImage image;
  image.width = 3000;
  image.height = 1500;
  // In the TIFF standard these tags are DateTime, HostComputer and ImageDescription; the
  // instrument is recognised by the host text.
  image.fields = {test::tiff_text(306, date_time), test::tiff_text(316, host), test::tiff_text(270, "first image")};
  return image;
}

TEST_F(StoreTest, FirstImageGivesInstrumentSizeAndDate) {
  TempDir dir;
  STORE_BASE_NAME("Si_");
  G.LPLAIN_NUMBERS = false;
  test::write_with_libtiff("Si_007.tif", image_with("2015:11:25 14:03:07", "QUENTAR"));
  GET_IMAGE_INFO(7);
  EXPECT_EQ(G.IHOST, 2);
  EXPECT_EQ(G.NUMX, 3000);
  EXPECT_EQ(G.NUMY, 1500);
  EXPECT_EQ(G.EXPT_DATE, "25/11/2015");
  EXPECT_EQ(log_text(), "");

  // The host name is compared with its case, and an unknown name stops the run instead of falling
  // back to the assumed instrument.
  test::write_with_libtiff("Si_008.tif", image_with("2015:11:25 14:03:07", "Quentar"));
  EXPECT_STOP(GET_IMAGE_INFO(8), "ERROR: Unknown instrument type");
}

TEST_F(StoreTest, FirstImageMissingOrInvalidKeepsTheDefaults) {
  TempDir dir;
  STORE_BASE_NAME("Si_");
  G.LPLAIN_NUMBERS = true;
  const char big_endian[] = "MM\0*\0\0\0\x08 a big-endian header";
  // The header holds zero bytes, so the length is passed explicitly; built from the pointer alone,
  // the string would end after "MM".
  write_file("Si_8.tif", std::string(big_endian, sizeof big_endian - 1));
  const struct {
    int number;
    const char* first_line;
  } cases[] = {
      {7, "Unable to find Si_7.tif, cannot determine all experiment information"},
      {8, "Si_8.tif appears invalid, cannot determine all experiment information"},
  };
  for (const auto& c : cases) {
    log_.str("");
    // These values differ from the defaults, so the checks below fail if GET_IMAGE_INFO leaves the
    // store as it found it.
    G.IHOST = 3;
    G.NUMX = G.NUMY = 1;
    G.EXPT_DATE = "01/01/2000";
    GET_IMAGE_INFO(c.number);
    EXPECT_EQ(G.IHOST, 1);
    EXPECT_EQ(G.NUMX, 4000);
    EXPECT_EQ(G.NUMY, 2000);
    EXPECT_EQ(G.EXPT_DATE, "");  // unknown
    EXPECT_FALSE(G.INSTRUMENT_KNOWN);
    EXPECT_EQ(log_text(), std::string("\n") + c.first_line +
                              "\nWARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels\n");
  }
}

TEST_F(StoreTest, InteractiveInputStageReadsCellAndFirstImage) {
  TempDir dir;
  write_file("Si_007.ldm", cell_file("SYSTEM hexagonal", "a 4.9 b 4.9 c 5.4 alpha 90 beta 90 gamma 120"));
  test::write_with_libtiff("Si_007.tif", image_with("3/7/2009 2:05:09 PM", "VELDRIM"));
  // The arguments carry plain numbers while the files on disk are padded, so the stage has to
  // settle the name form to find Si_007. The range 7 to 24 gives 24 - 7 + 1 = 18 files, although
  // just the first image exists.
  G.COMMAND_ARGS = {"Si_7.tif", "Si_24.tif"};
  READ_PARAM_FILES(RUN_MODE_INTERACTIVE);
  EXPECT_EQ(G.NFILES, 18);
  EXPECT_EQ(G.opt.ITYPE, 7);
  EXPECT_EQ(G.CELL[6], 120.0);
  EXPECT_EQ(G.IHOST, 3);
  // This header date has the month first: 3/7/2009 is 7 March, printed day first as 07/03/2009.
  EXPECT_EQ(log_text(), "\nData from VELDRIM instrument, measured on 07/03/2009\n");
}

}  // namespace
}  // namespace velno
