/*
 * Reads two text lists that name single spots by data file and indices, one of spots to refuse and
 * one of spots to trace in the log, and formats the lines of a new reject list. Both lists go
 * through READ_NAME_HKLM, which delivers one entry per call. The results stay in the global store
 * G, in slots counted from 1: IREJ up to NREJ and DEBUG_NAME with DEBUG_HKL up to NDEBUG_HKL.
 * READ_REJECT_HKLS must run for a data file before IS_REJECT_HKL is asked about its spots, and
 * LOAD_DEBUG_HKLS before the OUTPUT_DEBUG functions, which return at once when the debug list is
 * empty.
 */
#include "src/input/reject_debug.hpp"

#include <algorithm>
#include <fstream>

#include "src/core/misc.hpp"
#include "src/input/read_files.hpp"
#include "src/core/report.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr const char* DEBUG_LIST_FILE = "velno_debug.dat";
constexpr const char* REJECTS_HEADER_TEXT = "Orvex Rejects File Version";
constexpr const char* REJECTS_HEADER_OPTION = ", Option";
constexpr std::size_t LIST_LINE_LENGTH = 132;
constexpr std::size_t INTEGER_TOKEN_LENGTH = 10;
// With one decimal, -99.9 still fits the five characters that rejects_file_line gives the
// deviation.
constexpr double MAX_LISTED_DEVIATION = 99.9;

// Blanks, tabs and the other control characters separate the items of a list line.
bool is_separator(char c) { return static_cast<unsigned char>(c) <= 32; }

// An empty line counts as blank too, so a line that fails this test has at least one character.
bool is_blank_line(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return is_separator(c); });
}

// The name in the form used for matching: lower case, with "/" taken as "\".
std::string comparable_name(std::string_view name) {
  // Used on both sides of a comparison only; messages keep the name as it was spelled.
  std::string out = UP2LOW_CASE(name);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The bracket opened before "File" stays open on purpose: each caller continues the text with ")".
std::string spot_prefix(int i) {
  const std::size_t s = static_cast<std::size_t>(i);
  return "DEBUG:" + hkl_fields(G.HKL[s]) + " (File" + fmt_i(G.IFILE[s], 3);
}

bool is_debug_spot(int i) {
  const std::size_t s = static_cast<std::size_t>(i);
  return IS_DEBUG_HKL(G.IFILE[s], G.HKL[s][0], G.HKL[s][1], G.HKL[s][2]);
}

// Splits the rest of an entry line into `count` integers; false when the line is malformed.
bool read_entry_integers(const std::string& line, std::size_t pos, int* values, int count) {
  for (int n = 0; n < count; ++n) {
    while (pos < line.size() && is_separator(line[pos])) ++pos;
    if (pos >= line.size()) return false;
    const std::size_t start = pos;
    while (pos < line.size() && !is_separator(line[pos])) ++pos;
    // The scan has already passed the whole token, so characters beyond the length limit are
    // dropped and not taken for the next integer.
    const std::string token = line.substr(start, std::min(pos - start, INTEGER_TOKEN_LENGTH));
    if (!parse_int_token(token, values[n])) return false;
  }
  // Text after the last wanted integer is not looked at, which lets an entry carry a trailing
  // comment such as the one rejects_file_line writes.
  return true;
}

[[noreturn]] void stop_reject_header(const std::string& what, int value, const std::string& list_file_name,
                                     const std::string& stop_message) {
  log_line("");
  log_line("ERROR: Invalid header " + what + "=" + fmt_i(value, 2) + " in " + list_file_name);
  stop_run(stop_message);
}

// Reads and checks the header of a rejects file; returns its option.
int read_reject_header(std::istream& in, const std::string& list_file_name, int data_mode) {
  std::string header;
  std::getline(in, header);
  header = header.substr(0, std::min(header.size(), LIST_LINE_LENGTH));
  int version = 0, option = 0;
  // The header is read by fixed columns. In "Orvex Rejects File Version 2, Option 1" the text
  // fills columns 1-26, the version 27-28, ", Option" 29-36 and the option 37-38.
  if (column_text(header, 1, 26) != REJECTS_HEADER_TEXT || column_text(header, 29, 8) != REJECTS_HEADER_OPTION ||
      !read_int_field(header, 27, 2, version) || !read_int_field(header, 37, 2, option)) {
    log_line("");
    log_line("ERROR: Invalid header in " + list_file_name);
    stop_run("ERROR: Invalid header in reject file");
  }
  if (version != 1 && version != 2) {
    stop_reject_header("version", version, list_file_name, "ERROR: Invalid header version in reject file");
  }
  // Version 1 thus allows option 1 only, version 2 allows 1 or 2. Option 1 entries hold h k l,
  // option 2 entries h k l m.
  if (option < 1 || option > version) {
    stop_reject_header("option", option, list_file_name, "ERROR: Invalid header option in reject file");
  }
  if (data_mode == DATA_MODE_NORMAL && option != 1) {
    log_line("");
    log_line("ERROR: Rejects file contains twin/satellite numbers");
    stop_run("ERROR: Rejects file contains twins/satellite numbers");
  }
  // The counterpart of the test above: these modes need the fourth index. Any other data mode
  // passes with either option.
  if ((data_mode == DATA_MODE_TWINNED || data_mode == DATA_MODE_MODULATED) && option == 1) {
    log_line("ERROR: Rejects file does not contain twin/satellite numbers");
    stop_run("ERROR: Rejects file does not contain twins/satellite numbers");
  }
  return option;
}

}  // namespace

std::string hkl_fields(const Hkl& hkl) { return fmt_i(hkl[0], 4) + fmt_i(hkl[1], 4) + fmt_i(hkl[2], 4); }

// Returns 0 for an entry, -1 at the end of the file and 1 for a malformed line, which is echoed on
// the screen. The name is changed only on success, but values may be partly overwritten on
// failure, so callers must not use them then.
int READ_NAME_HKLM(std::istream& in, std::string& name, int* values, int count) {
  std::string line;
  do {
    if (!std::getline(in, line)) return -1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = line.substr(0, std::min(line.size(), LIST_LINE_LENGTH));
  } while (is_blank_line(line));
  std::size_t end = 0;
  while (end < line.size() && !is_separator(line[end])) ++end;
  // The name has to start in the first column. Looking at line[0] is valid because the loop above
  // lets no empty line through.
  if (line[0] != ' ' && read_entry_integers(line, end, values, count)) {
    name = line.substr(0, end);
    return 0;
  }
  screen_line(count == 3 ? "Expected \"file-name h k l\", instead of:" : "Expected \"file-name h k l m\", instead of:");
  screen_line(line);
  return 1;
}

int READ_REJECT_HKLS(std::string_view data_file_name, const std::string& list_file_name, int data_mode) {
  // Each call replaces the table of the previous data file; a list that cannot be opened leaves it
  // empty and gives -1, unlike 0 for a list without matching entries.
  G.NREJ = 0;
  std::ifstream in(list_file_name);
  if (!in) return -1;
  const int option = read_reject_header(in, list_file_name, data_mode);
  std::string skipped;
  // Skips the two lines after the header, the empty one and the column titles, as
  // rejects_file_header writes them.
  std::getline(in, skipped);
  std::getline(in, skipped);
  const std::string wanted = comparable_name(data_file_name);
  // Option 1 gives 3 integers per entry, option 2 gives 4.
  const int count = option + 2;
  std::string name;
  Hklm entry{};
  while (true) {
    // With three integers per entry the fourth index stays 0, so such an entry matches a lookup
    // with m = 0 only.
    entry = {0, 0, 0, 0};
    const int status = READ_NAME_HKLM(in, name, entry.data(), count);
    if (status < 0) break;
    if (status > 0) stop_run("ERROR: Invalid data in reject file");
    if (comparable_name(name) != wanted) continue;
    reserve_rejects(G.NREJ + 1);
    G.IREJ[static_cast<std::size_t>(++G.NREJ)] = entry;
  }
  // IS_REJECT_HKL does a binary search and fails on unsorted entries. Slot 0 is unused, hence the
  // offset of 1. Duplicate entries do no harm to the lookup but are counted in the result.
  std::sort(G.IREJ.begin() + 1, G.IREJ.begin() + 1 + G.NREJ);  // for the lookup of every spot read
  return G.NREJ;
}

// Returns the names in the reject list that match none of the data files, in order of first
// appearance and as spelled there. G.IDATA_MODE must already be set, since the header is checked
// against it. A missing list gives an empty result, and reading ends at the first malformed line.
std::vector<std::string> reject_names_without_file(const std::vector<std::string>& data_file_names,
                                                   const std::string& list_file_name) {
  std::ifstream in(list_file_name);
  if (!in) return {};
  const int count = read_reject_header(in, list_file_name, G.IDATA_MODE) + 2;
  std::string skipped;
  std::getline(in, skipped);
  std::getline(in, skipped);
  std::vector<std::string> read;
  for (const std::string& file : data_file_names) read.push_back(comparable_name(file));
  std::vector<std::string> unknown;
  std::string name;
  Hklm entry{};
  while (READ_NAME_HKLM(in, name, entry.data(), count) == 0) {
    const std::string wanted = comparable_name(name);
    if (std::find(read.begin(), read.end(), wanted) != read.end()) continue;
    if (std::find(unknown.begin(), unknown.end(), name) == unknown.end()) unknown.push_back(name);
  }
  return unknown;
}

// All four indices must agree. The data file is not an argument: the table holds the entries of
// the file last given to READ_REJECT_HKLS.
bool IS_REJECT_HKL(int h, int k, int l, int m) {
  return std::binary_search(G.IREJ.begin() + 1, G.IREJ.begin() + 1 + G.NREJ, Hklm{h, k, l, m});
}

void LOAD_DEBUG_HKLS() {
  // Stays 0 when there is no debug list, which switches off all debug output.
  G.NDEBUG_HKL = 0;
  std::ifstream in(DEBUG_LIST_FILE);
  if (!in) return;
  log_line(std::string("DEBUG: Loading ") + DEBUG_LIST_FILE);
  log_line("");
  std::string name;
  Hkl hkl{};
  while (true) {
    const int status = READ_NAME_HKLM(in, name, hkl.data(), 3);
    if (status < 0) break;
    if (status > 0) stop_run("ERROR: Invalid data in debug file");
    // Tested before the count goes up, so slot MAX_DEBUG is still filled and one more entry stops
    // the run.
    if (G.NDEBUG_HKL >= MAX_DEBUG) stop_run("ERROR: Too many debug HKLs");
    ++G.NDEBUG_HKL;
    // Only the case is unified here, unlike the reject list, where "/" and "\" also count as
    // equal.
    G.DEBUG_NAME[static_cast<std::size_t>(G.NDEBUG_HKL)] = UP2LOW_CASE(name);
    G.DEBUG_HKL[static_cast<std::size_t>(G.NDEBUG_HKL)] = hkl;
  }
}

// file_position is an index into the file table, not the file number itself; the number is looked
// up there to build the name.
bool IS_DEBUG_HKL(int file_position, int h, int k, int l) {
  if (G.NDEBUG_HKL == 0) return false;
  const Hkl wanted{h, k, l};
  // The blank extension gives the name without one, so entries in the debug list must leave the
  // extension out to match.
  const std::string file_name = UP2LOW_CASE(MAKE_FILE_NAME(G.FILE_NUMBER[static_cast<std::size_t>(file_position)], " "));
  for (int i = 1; i <= G.NDEBUG_HKL; ++i) {
    const std::size_t d = static_cast<std::size_t>(i);
    if (G.DEBUG_HKL[d] == wanted && G.DEBUG_NAME[d] == file_name) return true;
  }
  return false;
}

void OUTPUT_DEBUG_DATA(int NDATA) {
  if (G.NDEBUG_HKL == 0) return;
  bool matched = false;
  for (int i = 1; i <= NDATA; ++i) {
    if (!is_debug_spot(i)) continue;
    matched = true;
    const std::size_t s = static_cast<std::size_t>(i);
    log_line(spot_prefix(i) + ") in global array" + fmt_i(i, 6));
    log_line("DEBUG: WAV,XY,TTH,COUNT,DCOUNT=" + fmt_f(G.WAV[s], 7, 3) + fmt_f(G.XY[s][0], 7, 1) +
             fmt_f(G.XY[s][1], 7, 1) + fmt_f(G.TTH[s], 8, 2) + fmt_f(G.COUNTS[s], 8, 1) + fmt_f(G.DCOUNTS[s], 7, 1));
    if (G.IDATA_MODE != DATA_MODE_NORMAL) {
      // Twin links are not computed, so their two indices are always 0.
      log_line("DEBUG: ITWIN,ISEQ_TWIN,ISPOT_TWIN=" + fmt_i(G.ITWIN[s], 7) + fmt_i(0, 7) + fmt_i(0, 7));
    }
  }
  // Tells a list whose entries match no spot apart from having no list, which logs nothing.
  if (!matched) log_line("DEBUG: No matching HKLs for OUTPUT_DEBUG_DATA");
}

void OUTPUT_DEBUG_CALC() {
  if (G.NDEBUG_HKL == 0) return;
  // The sequences cover the spots 1..NDATA without gaps, so the last one ends at NDATA.
  const int ndata = spots_in_sequences();
  bool matched = false;
  for (int i = 1; i <= ndata; ++i) {
    if (!is_debug_spot(i)) continue;
    matched = true;
    const std::size_t s = static_cast<std::size_t>(i);
    const std::string values = fmt_f(G.ICALC[s], 10, 1) + fmt_f(G.IOBS[s], 10, 1) + fmt_f(G.ISIG[s], 10, 1);
    if (G.IDATA_MODE == DATA_MODE_NORMAL) {
      log_line(spot_prefix(i) + ") ICALC,IOBS,ISIG=" + values);
    } else {
      log_line(spot_prefix(i) + ") ITWIN,ICALC,IOBS,ISIG=" + fmt_i(G.ITWIN[s], 3) + values);
    }
  }
  if (!matched) log_line("DEBUG: No matching HKLs for OUTPUT_DEBUG_CALC");
}

void OUTPUT_DEBUG_SEQ() {
  if (G.NDEBUG_HKL == 0) return;
  bool matched = false;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const std::size_t q = static_cast<std::size_t>(iseq);
    // Both ends belong to the sequence. COUNTS_SEQ is held per sequence, so debug spots of the
    // same sequence show the same value.
    for (int i = G.SEQ_FIRST[q]; i <= G.SEQ_LAST[q]; ++i) {
      if (!is_debug_spot(i)) continue;
      matched = true;
      const std::string values = fmt_count(iseq, 5) + fmt_f(G.COUNTS_SEQ[q], 10, 1);
      if (G.IDATA_MODE == DATA_MODE_NORMAL) {
        log_line(spot_prefix(i) + ") ISEQ,COUNTS_SEQ=" + values);
      } else {
        log_line(spot_prefix(i) + ") ITWIN,ISEQ,COUNTS_SEQ=" + fmt_i(G.ITWIN[static_cast<std::size_t>(i)], 2) +
                 values);
      }
    }
  }
  if (!matched) log_line("DEBUG: No matching HKLs for OUTPUT_DEBUG_SEQ");
}

// The option follows the data mode in the way read_reject_header demands, so the list can be read
// back in the same mode.
std::string rejects_file_header() {
  if (G.IDATA_MODE == DATA_MODE_NORMAL) {
    return "Orvex Rejects File Version 2, Option 1\n\n"
           "Base-name                                  h   k   l   Comments ...\n";
  }
  return "Orvex Rejects File Version 2, Option 2\n\n"
         "Base-name                                  h   k   l   m   Comments ...\n";
}

std::string rejects_file_line(int spot, double deviation) {
  const std::size_t s = static_cast<std::size_t>(spot);
  const int file_number = G.FILE_NUMBER[static_cast<std::size_t>(G.IFILE[s])];
  // Name first, then the indices, in the order READ_NAME_HKLM expects; the fourth index is added
  // only when the header announces option 2.
  std::string line = pad_right(MAKE_FILE_NAME(file_number, " "), 40) + hkl_fields(G.HKL[s]);
  if (G.IDATA_MODE != DATA_MODE_NORMAL) line += fmt_i(G.ITWIN[s], 4);
  // Limits only the printed number: a deviation of 250.0 appears as 99.9 and -250.0 as -99.9.
  const double shown = std::clamp(deviation, -MAX_LISTED_DEVIATION, MAX_LISTED_DEVIATION);
  return line + "  ! wav=" + fmt_f(G.WAV[s], 5, 2) + "  x,y=(" + fmt_i(round_half_away(G.XY[s][0]), 5) +
         fmt_i(round_half_away(G.XY[s][1]), 5) + ")  I(hkl) - Imerge =" + fmt_f(shown, 5, 1) + " esds";
}

std::string rejects_file_line(int spot) { return rejects_file_line(spot, normalised_deviation(spot)); }

// The difference of observed and calculated intensity in units of its error: IOBS 120, ICALC 100
// and ISIG 8 give 2.5. A spot with no positive ISIG gives 0, which avoids the division and reads
// as no deviation.
double normalised_deviation(int spot) {
  const std::size_t s = static_cast<std::size_t>(spot);
  return G.ISIG[s] > 0.0 ? (G.IOBS[s] - G.ICALC[s]) / G.ISIG[s] : 0.0;
}

}  // namespace velno
