#include "src/input/read_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>

#include "src/core/misc.hpp"
#include "src/input/options.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/core/text_io.hpp"
#include "src/input/mtz_input.hpp"
#include "src/input/tiff_read_edit.hpp"

namespace velno {

namespace {

constexpr const char* WAV_CALIB_FILE = "velno_wav.dat";
constexpr const char* WAV_CALIB_HEADER = "===VELNO WAVELENGTH CALIBRATION FILE===";
constexpr const char* INT_HEADER_TEXT = "Orvex Intensities File Version";
constexpr const char* INT_HEADER_OPTION = ", Option";
constexpr const char* REJECT_LIST_FILE = "velno_rej.dat";
constexpr int SUITE_FILE_VERSION = 4;
constexpr std::size_t SUITE_LINE_LENGTH = 100;
constexpr std::size_t INT_HEADER_LENGTH = 100;
constexpr std::size_t WAV_CALIB_LINE_LENGTH = 80;
constexpr double WAV_CALIB_SPACING_TOLERANCE = 0.001;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The file number as written in a file name: nothing below 1, plain digits, or at least three
// digits with leading zeros.
std::string number_text(int file_number, bool plain) {
  if (file_number < 1) return "";
  std::string digits = std::to_string(file_number);
  if (!plain && digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

std::string base_name() { return G.BASE_NAME.substr(0, static_cast<std::size_t>(G.LEN_BASE)); }

// Makes room for nfiles entries in the file table; a count beyond the integer file index stops
// the run, a count beyond the memory ceiling stops it in the store.
void reserve_file_table(long long nfiles) {
  if (nfiles > std::numeric_limits<int>::max()) {
    log_line("");
    log_line("ERROR: Number of input files exceeds " + std::to_string(std::numeric_limits<int>::max()));
    stop_run("ERROR: Too many input files");
  }
  reserve_files(nfiles);
}

// The code 1..4 of one of the instruments' names; 0 for any other name.
int instrument_code(const std::string& name) {
  for (int code = 1; code <= 4; ++code) {
    if (trim_right(GET_HOST_NAME(code, 9)) == name) return code;
  }
  return 0;
}

// An instrument named by --instrument in MTZ mode that is none of the four.
bool instrument_named_freely() {
  const std::string& named = G.FLAGS.mtz.instrument;
  return G.RUN_MODE == RUN_MODE_MTZ && !named.empty() && instrument_code(named) == 0;
}

void log_data_from_line() {
  const std::string name = instrument_name();
  const std::string instrument = name.empty() ? std::string("an unknown instrument") : name + " instrument";
  log_line("");
  log_line("Data from " + instrument + ", measured on " +
           (G.EXPT_DATE.empty() ? std::string("an unknown date") : trim_right(G.EXPT_DATE)));
}

// Without an image header to name it, the instrument is the one the calibration file's
// "Instrument:" line names, if that is one of the instruments.
void take_instrument_from_calibration(const std::string& line) {
  constexpr std::string_view key = "Instrument:";
  if (G.INSTRUMENT_KNOWN || !line.starts_with(key)) return;
  const std::vector<std::string> words = split_free_tokens(line.substr(key.size()));
  if (words.empty()) return;
  const int code = instrument_code(words.front());
  if (code == 0) return;
  G.IHOST = code;
  G.INSTRUMENT_KNOWN = true;
  log_line("  The instrument, " + words.front() + ", is taken from " + WAV_CALIB_FILE);
}

// ---- Command-line arguments.

[[noreturn]] void stop_invalid_command(const std::string& complaint) {
  both_line(complaint);
  both_line("");
  both_line("Please try again using a command similar to:");
  both_line("  velno Si_7 Si_24");
  both_line("");
  stop_run("ERROR: Invalid command syntax");
}

// A name without a three-letter extension such as ".int", or without ".geasc".
std::string drop_extension(const std::string& name) {
  constexpr std::string_view geasc = ".geasc";
  const std::size_t n = name.size();
  if (n > geasc.size() && name.ends_with(geasc)) return name.substr(0, n - geasc.size());
  if (n > 4 && !is_digit(name[n - 1]) && name[n - 4] == '.') return name.substr(0, n - 4);
  return name;
}

struct SplitName {
  std::string base;
  std::string digits;
};

SplitName split_at_last_non_digit(const std::string& name) {
  std::size_t cut = name.size();
  while (cut > 0 && is_digit(name[cut - 1])) --cut;
  return {name.substr(0, cut), name.substr(cut)};
}

// ---- Unit cell, from the cell file or the suite input file.

constexpr int MAX_ICENTRE = 7;  // lattice centring codes 1..7: P, A, B, C, I, F, R

// Whether a, b, c, alpha, beta, gamma (1..6) are positive lengths and angles between 0 and 180
// that close a cell.
bool is_unit_cell(const std::array<double, 7>& cell) {
  for (std::size_t i = 1; i <= 3; ++i) {
    if (!(cell[i] > 0.0) || !(cell[i + 3] > 0.0 && cell[i + 3] < 180.0)) return false;
  }
  return angles_close_a_cell(cell[4], cell[5], cell[6]);
}

// The lengths with 4 decimals and the angles with 3, in fields of 8 columns.
std::string cell_text(const std::array<double, 7>& cell) {
  return fmt_f(cell[1], 8, 4) + fmt_f(cell[2], 8, 4) + fmt_f(cell[3], 8, 4) + fmt_f(cell[4], 8, 3) +
         fmt_f(cell[5], 8, 3) + fmt_f(cell[6], 8, 3);
}

// ---- Suite input file: one table line per read, counted as in the file's layout.

class SuiteFileReader {
 public:
  explicit SuiteFileReader(std::istream& in) : reader_(in) {}

  template <class... T>
  void values(T&... targets) {
    ++line_;
    const int before = reader_.lines_read();
    const ReadStatus status = reader_.read_values(targets...);
    // The values of a short line are taken from the next ones: a later failure is this line's.
    if (reader_.lines_read() - before > 1 && short_line_ == 0) short_line_ = line_;
    check(status);
  }

  // Values of the option record, refused when the record cannot take them.  After a short line
  // the values are those of later lines, so the short line is what the message names.
  template <class... T>
  void options(T&... targets) {
    const Options before = G.opt;
    values(targets...);
    const std::optional<OptionFault> fault = find_option_fault(G.opt, before);
    if (fault && short_line_ > 0) check(ReadStatus::bad_value);
    stop_on_option_fault(fault, place());
  }

  // The line read last, as the messages that refuse one of its values name it.
  std::string place() const { return "in line " + std::to_string(line_) + " of the Orvex input file"; }

  // The next line as text, cut to the working length of the file's lines.
  std::string text() {
    ++line_;
    std::string line;
    if (!reader_.read_line(line)) check(ReadStatus::end_of_file);
    return line.substr(0, std::min(line.size(), SUITE_LINE_LENGTH));
  }

 private:
  void check(ReadStatus status) const {
    if (status == ReadStatus::end_of_file) {
      log_line("ERROR: Orvex input file truncated at line" + fmt_i(line_, 3));
      log_short_line();
      stop_run("ERROR: Orvex input file is truncated");
    }
    if (status == ReadStatus::bad_value) {
      log_line("ERROR: Reading line" + fmt_i(line_, 3) + " of the Orvex input file");
      log_short_line();
      stop_run("ERROR: Error reading the Orvex input file");
    }
  }

  // Names the first line that lacked values, where there was one: the failure is that line's.
  void log_short_line() const {
    if (short_line_ > 0) log_line("ERROR: Line" + fmt_i(short_line_, 3) + " of the Orvex input file has too few values");
  }

  FreeFormatReader reader_;
  int line_ = 0;
  int short_line_ = 0;  // the first table line whose values ran onto the next line
};

void read_suite_file_numbers(SuiteFileReader& reader, int count) {
  if (count < 0) {
    log_line("ERROR: Negative number of files in Orvex input file");
    stop_run("ERROR: Error reading the Orvex input file");
  }
  if (count > 0) {
    reserve_file_table(count);
    for (int i = 1; i <= count; ++i) reader.values(G.FILE_NUMBER[static_cast<std::size_t>(i)]);
    G.NFILES = count;
    return;
  }
  int first = 0, last = 0;
  reader.values(first, last);
  const long long nfiles = static_cast<long long>(last) - first + 1;
  if (nfiles < 1) {
    log_line("ERROR: Last file number smaller than first in Orvex input file");
    stop_run("ERROR: Error reading the Orvex input file");
  }
  reserve_file_table(nfiles);
  G.NFILES = static_cast<int>(nfiles);
  for (int i = 1; i <= G.NFILES; ++i) G.FILE_NUMBER[static_cast<std::size_t>(i)] = first + i - 1;
}

void read_suite_experiment(SuiteFileReader& reader) {
  reader.values(G.NUMX, G.NUMY);
  if (G.NUMX < 1 || G.NUMY < 1) {
    stop_invalid_value("Image size =" + fmt_i(G.NUMX, 6) + " x" + fmt_i(G.NUMY, 6) + " pixels is not positive",
                       reader.place(), "Invalid image size in the Orvex input file");
  }
  G.IHOST = GET_IHOST(trim_right(reader.text()));
  const std::string date = trim_right(reader.text());
  if (date.size() > 7) G.EXPT_DATE = trim_right(date.substr(0, 10));
}

// The centring code and the cell; a code or a cell the run cannot use stops it with the line.
void read_suite_cell(SuiteFileReader& reader) {
  reader.values(G.ICENTRE, G.CELL[1], G.CELL[2], G.CELL[3], G.CELL[4], G.CELL[5], G.CELL[6]);
  const std::string centrings = "1 - " + std::to_string(MAX_ICENTRE);
  if (G.ICENTRE < 1 || G.ICENTRE > MAX_ICENTRE) {
    stop_invalid_value("ICENTRE =" + fmt_i(G.ICENTRE, 6) + " is outside the range of " + centrings, reader.place(),
                       "Lattice centring code outside " + centrings);
  }
  if (!is_unit_cell(G.CELL)) {
    stop_invalid_value("Cell =" + cell_text(G.CELL) + " is not a unit cell", reader.place(),
                       "Invalid cell in the Orvex input file");
  }
}

void read_suite_options(SuiteFileReader& reader) {
  Options& o = G.opt;
  reader.options(o.LFILE_CORR);
  reader.options(o.LWAV_CORR);
  reader.options(o.LEFF_CORR);
  reader.options(o.LEXTI_CORR);
  reader.options(o.LHARM_CORR);
  reader.options(o.LABS_CORR);
  reader.options(o.ITYPE, o.IFRIEDEL, o.ITYPE_ORIG);
  read_suite_cell(reader);
  reader.options(o.IWAV_OPT, o.NWAV, o.WAV_GAMMA, o.NWAV_NONPAR);
  reader.options(o.IEFF_OPT);
  reader.options(o.IEXTI_OPT, o.EXTI_CORR_MAX);
  reader.options(o.IABS_OPT, o.UR0, o.UR_LIN);
  reader.options(o.NSEQ_MIN, o.SEQ_FRAC);
  reader.options(o.X_LO, o.X_HI, o.Y_LO, o.Y_HI);
  reader.options(o.WAV_LO, o.WAV_HI);
  reader.options(o.CELL_MULT);
  reader.options(o.ALL_SIG_MULT, o.ALL_REL_ERR, o.WEAK_SIG_MULT);
  reader.options(o.EFF_WIDTH, o.EFF_THICK);
  reader.options(o.WAV_ERR1, o.WAV_ERR2, o.EXTI_ERR);
  reader.options(o.IVERBOSE, o.HARM_CUTOFF_MULT);
}

// ---- Intensity files.

// Column layout of a spot line; modes 2 and 3 insert ITWIN after l and shift the rest by four.
struct SpotLine {
  Hkl hkl{};
  int itwin = 0;
  double wav = 0.0;
  int imult = 0;
  double x = 0.0, y = 0.0, tth = 0.0;
  int counts = 0;
  int esd = 0;
};

bool parse_spot_line(const std::string& line, int data_mode, SpotLine& s) {
  const int shift = data_mode == DATA_MODE_NORMAL ? 0 : 4;
  // The esd is the last field and right-justified: a line that stops before its end was cut, and
  // its blank esd would give the spot the largest weight of all.
  const std::size_t length = trim_right(line).size();
  if (length > 0 && length < static_cast<std::size_t>(58 + shift)) return false;
  bool ok = read_int_field(line, 1, 4, s.hkl[0]) && read_int_field(line, 5, 4, s.hkl[1]) &&
            read_int_field(line, 9, 4, s.hkl[2]);
  s.itwin = 0;
  if (shift > 0) ok = ok && read_int_field(line, 13, 4, s.itwin);
  return ok && read_fixed_field(line, 13 + shift, 7, 3, s.wav) && read_int_field(line, 20 + shift, 3, s.imult) &&
         read_fixed_field(line, 23 + shift, 8, 1, s.x) && read_fixed_field(line, 31 + shift, 7, 1, s.y) &&
         read_fixed_field(line, 38 + shift, 8, 2, s.tth) && read_int_field(line, 46 + shift, 7, s.counts) &&
         read_int_field(line, 53 + shift, 6, s.esd);
}

void log_spot_read(const SpotLine& s, int data_mode, const std::string& file_name, int file_index) {
  log_line("DEBUG:" + hkl_fields(s.hkl) + " (File" + fmt_i(file_index, 3) + ") read from " + file_name);
  const std::string fields = fmt_f(s.wav, 7, 3) + fmt_i(s.imult, 3) + fmt_f(s.x, 8, 1) + fmt_f(s.y, 7, 1) +
                             fmt_f(s.tth, 8, 2) + fmt_i(s.counts, 7) + fmt_i(s.esd, 6);
  if (data_mode == DATA_MODE_NORMAL) {
    log_line("DEBUG: WAV,IMULT,X,Y,TTH,COUNTS+ESD=" + fields);
  } else {
    log_line("DEBUG: ITWIN,WAV,IMULT,X,Y,TTH,COUNTS+ESD=" + fmt_i(s.itwin, 4) + fields);
  }
}

void stop_invalid_header(const std::string& file_name) {
  log_line("");
  log_line("ERROR: Invalid header in " + file_name);
  stop_run("ERROR: Invalid data file header");
}

// Checks the header line of a ".int" file and returns its data mode.
int read_int_header(const std::string& header, const std::string& file_name) {
  if (column_text(header, 1, 30) != INT_HEADER_TEXT || column_text(header, 33, 8) != INT_HEADER_OPTION) {
    stop_invalid_header(file_name);
  }
  int version = 0, option = 0;
  if (!read_int_field(header, 31, 2, version) || !read_int_field(header, 41, 2, option)) {
    stop_invalid_header(file_name);
  }
  if (version != 1) {
    log_line("");
    log_line("ERROR: Invalid header version=" + fmt_i(version, 2) + " in " + file_name);
    stop_run("ERROR: Invalid data file header");
  }
  if (option < DATA_MODE_NORMAL || option > DATA_MODE_MODULATED) {
    log_line("");
    // The literal is split so that its three question marks do not form a trigraph.
    log_line("ERROR: Invalid header option??" "?=" + fmt_i(option, 2) + " in " + file_name);
    stop_run("ERROR: Invalid data file header");
  }
  return option;
}

// Applies the acceptance rules to one spot; true when it is accepted.
bool accept_spot(const SpotLine& s, RefusalCounters& counters, double WAV_LO, bool debug) {
  const char* refusal = nullptr;
  if (IS_REJECT_HKL(s.hkl[0], s.hkl[1], s.hkl[2], s.itwin)) {
    ++counters.rejected;
    refusal = "DEBUG: Rejected";
  } else if (s.esd < 0) {
    ++counters.integration_failures;
    refusal = "DEBUG: Integration failure";
  } else if (s.imult >= 3) {
    ++counters.multiplicity_above_2;
    refusal = "DEBUG: 3 or more multiples";
  } else if (s.imult == 2 && !two_order_spot_kept(s.wav, WAV_LO)) {
    ++counters.multiplicity_2_outside;
    refusal = "DEBUG: 2 multiples and not within wav/2 limits";
  }
  if (refusal != nullptr && debug) log_line(refusal);
  return refusal == nullptr;
}

void store_in_buffer(SpotBuffer& buffer, int n, const SpotLine& s) {
  buffer.make_room(n);
  const std::size_t i = static_cast<std::size_t>(n);
  buffer.hkl[i] = s.hkl;
  buffer.itwin[i] = s.itwin;
  buffer.imult[i] = s.imult;
  buffer.wav[i] = s.wav;
  buffer.counts[i] = s.counts;
  buffer.esd[i] = s.esd;
  buffer.tth[i] = s.tth;
  buffer.x[i] = s.x;
  buffer.y[i] = s.y;
}

int total_refused(const RefusalCounters& c) {
  return c.rejected + c.integration_failures + c.multiplicity_above_2 + c.multiplicity_2_outside;
}

void add_counters(RefusalCounters& total, const RefusalCounters& file) {
  total.rejected += file.rejected;
  total.integration_failures += file.integration_failures;
  total.multiplicity_above_2 += file.multiplicity_above_2;
  total.multiplicity_2_outside += file.multiplicity_2_outside;
}

// The rows of one image of the MTZ input through the acceptance rules into the buffer.
int read_mtz_image(SpotBuffer& buffer, RefusalCounters& counters, double WAV_LO, int file_index) {
  int count = 0;
  for (const InputSpot& row : G.INPUT_IMAGE_SPOTS[static_cast<std::size_t>(file_index)]) {
    SpotLine probe;
    probe.hkl = row.hkl;
    probe.itwin = row.itwin;
    probe.wav = row.wav;
    probe.imult = row.imult;
    probe.esd = row.failed ? -1 : 0;
    const bool debug = IS_DEBUG_HKL(file_index, row.hkl[0], row.hkl[1], row.hkl[2]);
    if (!accept_spot(probe, counters, WAV_LO, debug)) continue;
    store_in_buffer(buffer, ++count, probe);
    const std::size_t i = static_cast<std::size_t>(count);
    buffer.counts[i] = row.counts;
    buffer.esd[i] = row.esd;
    buffer.tth[i] = row.tth;
    buffer.x[i] = row.xy[0];
    buffer.y[i] = row.xy[1];
  }
  return count;
}

int read_data_file(int run_mode, SpotBuffer& buffer, RefusalCounters& counters, double WAV_LO,
                   const std::string& file_name, int file_index) {
  if (run_mode == RUN_MODE_MTZ) {
    G.IDATA_MODE = G.FLAGS.mtz.data_mode;
    return read_mtz_image(buffer, counters, WAV_LO, file_index);
  }
  if (run_mode == RUN_MODE_SUITE) {
    return READ_INT_FILE(buffer, G.IDATA_MODE, counters, WAV_LO, file_name, file_index);
  }
  const int count = READ_GEASC_FILE(buffer, counters, WAV_LO, file_name);
  if (count >= 0) G.IDATA_MODE = DATA_MODE_NORMAL;
  return count;
}

// Appends the buffered spots of the file at table position ifile to the spot store.
// The esd offset adds one count to every esd of the suite's and the interactive files (integer
// esds of 0 are real); MTZ input takes its own (0 unless asked).
void append_spots(int& NDATA, const SpotBuffer& buffer, int count, int ifile, double CELL_MULT, double esd_offset) {
  if (static_cast<long long>(NDATA) + count > std::numeric_limits<int>::max()) {
    log_line("");
    log_line("ERROR: Total number of valid spots exceeds " + std::to_string(std::numeric_limits<int>::max()));
    stop_run("ERROR: Too many spots in total");
  }
  reserve_spots(NDATA + count);
  for (int n = 1; n <= count; ++n) {
    ++NDATA;
    const std::size_t b = static_cast<std::size_t>(n);
    const std::size_t i = static_cast<std::size_t>(NDATA);
    G.HKL[i] = buffer.hkl[b];
    G.ITWIN[i] = buffer.itwin[b];
    G.IMULT[i] = buffer.imult[b];
    G.IFILE[i] = ifile;
    G.WAV[i] = buffer.wav[b] * CELL_MULT;
    G.COUNTS[i] = buffer.counts[b];
    G.DCOUNTS[i] = std::max(buffer.esd[b], 0.0) + esd_offset;
    G.TTH[i] = buffer.tth[b];
    G.XY[i] = {buffer.x[b], buffer.y[b]};
    const Hkl& hkl = G.HKL[i];
    if (IS_DEBUG_HKL(ifile, hkl[0], hkl[1], hkl[2])) {
      const std::string twin = G.IDATA_MODE == DATA_MODE_NORMAL ? "" : fmt_i(G.ITWIN[i], 4);
      log_line("DEBUG:" + hkl_fields(hkl) + twin + " (File" + fmt_i(ifile, 3) + ") moved to global array " +
               fmt_count(NDATA, 5));
    }
  }
}

// The mode line on the screen; twinned data switch the twin-ratio refinement on.
void announce_data_mode() {
  G.LTWINS_CORR = G.IDATA_MODE == DATA_MODE_TWINNED;
  if (G.IDATA_MODE == DATA_MODE_TWINNED) screen_line("Reflection data processed in TWINNED mode");
  if (G.IDATA_MODE == DATA_MODE_MODULATED) screen_line("Reflection data processed in MODULATED mode");
}

// The log block that counts the spots of each twin component or of main and satellite reflections.
void log_twin_counts(int NDATA) {
  if (G.IDATA_MODE != DATA_MODE_TWINNED && G.IDATA_MODE != DATA_MODE_MODULATED) return;
  int ones = 0, twos = 0;
  for (int i = 1; i <= NDATA; ++i) {
    const int itwin = G.ITWIN[static_cast<std::size_t>(i)];
    if (itwin == 1) ++ones;
    if (itwin == 2) ++twos;
  }
  log_line("");
  if (G.IDATA_MODE == DATA_MODE_TWINNED) {
    log_line("Reflection data processed in TWINNED mode");
    log_line(fmt_i(ones, 7) + " distinct reflections for Twin 1");
    log_line(fmt_i(twos, 7) + " distinct reflections for Twin 2");
    log_line(fmt_i(NDATA - ones - twos, 7) + " overlapped reflections for Twins 1 & 2");
  } else {
    log_line("Reflection data processed in MODULATED mode");
    log_line(fmt_i(ones, 7) + " main reflections");
    log_line(fmt_i(NDATA - ones, 7) + " satellite reflections");
  }
}

// Entries of the reject list that name no file read reject nothing: the user should know.
void warn_reject_names_without_file(const std::vector<std::string>& stems_read) {
  const std::vector<std::string> unknown = reject_names_without_file(stems_read, REJECT_LIST_FILE);
  if (unknown.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < unknown.size() && i < 5; ++i) names += (i > 0 ? ", " : "") + unknown[i];
  if (unknown.size() > 5) names += ", ...";
  const std::string text = "WARNING: " + std::to_string(unknown.size()) +
                           " file names in \"velno_rej.dat\" match no data file read: " + names;
  // The files are read twice, the reject list with them: once is enough.
  const std::vector<std::string>& given = run_warnings();
  if (std::find(given.begin(), given.end(), text) != given.end()) return;
  screen_line(text);
  log_line(text);
}

void report_reject_list(bool list_found, int refused, int entries) {
  if (!list_found) {
    log_line("");
    log_line("Rejection list file \"velno_rej.dat\" not found");
  } else if (refused == entries) {
    log_line("");
    log_line(fmt_i(refused, 7) + " rejected as entries in \"velno_rej.dat\"");
  } else {
    const std::string text =
        fmt_i(refused, 7) + " rejected (WARNING: " + fmt_i(entries, 5) + " entries in \"velno_rej.dat\")";
    screen_line(text);
    log_line("");
    log_line(text);
  }
}

// ---- Cell file.

constexpr const char* CELL_LINE_COMPLAINT = "A,B,C,ALPHA,BETA,GAMMA line is invalid or missing";
constexpr std::size_t LDM_WORD_LENGTH = 20;
constexpr std::size_t SYSTEM_WORD_LENGTH = 4;
constexpr int CLASS_UNKNOWN = 0;
constexpr int CLASS_INCONSISTENT = -1;

[[noreturn]] void stop_invalid_ldm(const std::string& complaint) {
  both_line(complaint);
  stop_run("ERROR: First *.ldm file is invalid");
}

// The centring code (ICENTRE 1..7) of a "LATTICE" line's letter P, A, B, C, I, F or R, any case.
int ldm_lattice_code(const std::vector<std::string>& words) {
  constexpr std::string_view letters = "PABCIFR";
  const std::size_t at = words.size() == 2 && words[1].size() == 1
                             ? letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(words[1][0]))))
                             : std::string_view::npos;
  if (at == std::string_view::npos) stop_invalid_ldm("LATTICE line is invalid: expected one of P, A, B, C, I, F, R");
  return static_cast<int>(at) + 1;
}

// The cell of a line "a A b B c C alpha AL beta BE gamma GA"; false when the line cannot be read
// as six name-and-number pairs ending in "gamma", or its numbers are no cell.
bool parse_cell_line(const std::vector<std::string>& words, std::array<double, 7>& cell) {
  if (words.size() < 12 || UP2LOW_CASE(words[10]) != "gamma") return false;
  for (std::size_t i = 1; i <= 6; ++i) {
    if (!parse_real_token(words[2 * i - 1], cell[i])) return false;
  }
  return is_unit_cell(cell);
}

// ITYPE_ORIG of a crystal-system word and its cell, CLASS_UNKNOWN for an unknown word and
// CLASS_INCONSISTENT for a tetragonal or monoclinic cell that does not fit the system.
int cell_file_class(const std::string& system, const std::array<double, 7>& c) {
  constexpr double AXIS_TOLERANCE = 1e-5, ANGLE_TOLERANCE = 1e-4;
  auto equal_axes = [&](std::size_t i, std::size_t j) { return std::fabs(c[i] - c[j]) < AXIS_TOLERANCE; };
  auto oblique = [&](std::size_t i) { return std::fabs(c[i] - 90.0) > ANGLE_TOLERANCE; };
  if (system == "cubi") return 1;
  if (system == "tetr") {
    if (equal_axes(1, 2)) return 4;
    if (equal_axes(1, 3)) return 3;
    if (equal_axes(2, 3)) return 2;
    return CLASS_INCONSISTENT;
  }
  if (system == "orth") return 5;
  if (system == "hexa") return 6;
  if (system == "rhom") return 8;
  if (system == "mono") {
    if (oblique(6)) return 11;
    if (oblique(5)) return 10;
    if (oblique(4)) return 9;
    return CLASS_INCONSISTENT;
  }
  if (system == "tric") return 12;
  return CLASS_UNKNOWN;
}

// ---- GEASC files.

constexpr const char* GEASC_DATA_LINE = "REFLECTION DATA";
constexpr const char* GEASC_COUNT_TEXT = " REFLECTIONS";
constexpr std::size_t GEASC_LINE_LENGTH = 100;

// Detector geometry of a GEASC header.  CTOF and RAST stay 0 when the header lacks them.
struct GeascGeometry {
  double CTOF = 0.0;  // radius of the detector cylinder
  double RAST = 0.0;  // pixel size
  double YSCA = 1.0;
  double XC_S = 0.0, YC_S = 0.0;
  double FIDX = 0.0, FIDY = 0.0;
};

struct GeascKey {
  const char* key;  // columns 1-5
  int width;        // value from column 6
  int decimals;
  double GeascGeometry::*value;
};

constexpr GeascKey GEASC_KEYS[] = {
    {"CTOF ", 10, 3, &GeascGeometry::CTOF}, {"RAST ", 10, 3, &GeascGeometry::RAST},
    {"YSCA ", 12, 5, &GeascGeometry::YSCA}, {"XC_S ", 12, 5, &GeascGeometry::XC_S},
    {"YC_S ", 12, 5, &GeascGeometry::YC_S}, {"FIDX ", 12, 5, &GeascGeometry::FIDX},
    {"FIDY ", 12, 5, &GeascGeometry::FIDY},
};

std::string geasc_line(const std::string& line) { return line.substr(0, std::min(line.size(), GEASC_LINE_LENGTH)); }

// Takes the value of a geometry key line; other header lines are ignored.
void read_geometry_key(const std::string& line, GeascGeometry& geometry, const std::string& file_name) {
  for (const GeascKey& k : GEASC_KEYS) {
    if (column_text(line, 1, 5) != k.key) continue;
    if (!read_fixed_field(line, 6, k.width, k.decimals, geometry.*k.value)) {
      log_line("");
      log_line("ERROR: Invalid " + trim_right(k.key) + " value in the header of " + file_name);
      stop_run("ERROR: Invalid data file header");
    }
  }
}

// Reads the header up to its "REFLECTION DATA" line and returns that line.
std::string read_geasc_header(FreeFormatReader& reader, GeascGeometry& geometry, const std::string& file_name) {
  std::string line;
  while (reader.read_line(line)) {
    line = geasc_line(line);
    if (line.starts_with(GEASC_DATA_LINE)) return line;
    read_geometry_key(line, geometry, file_name);
  }
  log_line("");
  log_line("ERROR: Cannot find \"REFLECTION DATA\" line in " + file_name);
  stop_run("ERROR: Invalid data file");
}

// Number of reflections of the "REFLECTION DATA" line.
int geasc_reflection_count(const std::string& line, const std::string& file_name) {
  int n = 0;
  if (column_text(line, 23, 12) != GEASC_COUNT_TEXT || !read_int_field(line, 16, 7, n)) {
    log_line("");
    log_line("ERROR: Invalid data file header in " + file_name);
    stop_run("ERROR: Invalid data file header");
  }
  return n;
}

// The cylinder radius and the pixel size divide every position.
void check_geasc_geometry(const GeascGeometry& geometry, const std::string& file_name) {
  for (const GeascKey& k : {GEASC_KEYS[0], GEASC_KEYS[1]}) {
    if (geometry.*k.value > 0.0) continue;
    const std::string message = "ERROR: Missing or non-positive " + trim_right(k.key) + " in the header of " + file_name;
    log_line("");
    log_line(message);
    stop_run(message);
  }
}

// The counts (first field) and esd (seventh) of record 4: six integers of width 7 (the first
// first_width wide) and six of width 6, with nothing beyond the last field.
bool parse_counts_record(const std::string& line, int first_width, int& counts, int& esd) {
  int column = 1;
  for (int field = 1; field <= 12; ++field) {
    const int width = field == 1 ? first_width : (field <= 6 ? 7 : 6);
    int value = 0;
    if (!read_int_field(line, column, width, value)) return false;
    if (field == 1) counts = value;
    if (field == 7) esd = value;
    column += width;
  }
  return trim_right(line).size() < static_cast<std::size_t>(column);
}

// Record 2, whose values are not used: a real, an integer and a real (12, 6 and 12 columns), with
// nothing beyond them.
bool is_geasc_record_2(const std::string& line) {
  double real = 0.0;
  int integer = 0;
  return read_fixed_field(line, 1, 12, 4, real) && read_int_field(line, 13, 6, integer) &&
         read_fixed_field(line, 19, 12, 4, real) && trim_right(line).size() <= 30;
}

// Record 3, whose values are not used: the layout of record 4 (six integers of 7 columns, six of 6).
bool is_geasc_record_3(const std::string& line) {
  int unused = 0;
  return parse_counts_record(line, 7, unused, unused);
}

// Two-theta in degrees of the point at x, y on the detector cylinder.
double geasc_two_theta(const GeascGeometry& g, double x, double y) {
  const double cos_tth = g.CTOF * std::cos(x / g.CTOF) / std::sqrt(g.CTOF * g.CTOF + y * y);
  return std::acos(std::clamp(cos_tth, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

[[noreturn]] void stop_invalid_reflection(const std::string& file_name, int line_number) {
  log_line("");
  log_line("ERROR: Invalid spot data in line " + std::to_string(line_number) + " of " + file_name);
  stop_run("ERROR: Invalid data file");
}

// Reads the four lines of one reflection into a spot in pixels with its derived two-theta.
SpotLine read_geasc_reflection(FreeFormatReader& reader, const GeascGeometry& g, const std::string& file_name) {
  std::array<std::string, 4> lines;
  for (std::string& line : lines) {
    if (!reader.read_line(line)) {
      log_line("");
      log_line("ERROR: " + file_name + " ends within its reflection data");
      stop_run("ERROR: Invalid data file");
    }
    line = geasc_line(line);
  }
  SpotLine s;
  double x = 0.0, y = 0.0;
  const bool ok = read_int_field(lines[0], 1, 5, s.hkl[0]) && read_int_field(lines[0], 6, 5, s.hkl[1]) &&
                  read_int_field(lines[0], 11, 5, s.hkl[2]) && read_fixed_field(lines[0], 16, 12, 2, x) &&
                  read_fixed_field(lines[0], 28, 12, 2, y) && read_fixed_field(lines[0], 40, 8, 3, s.wav) &&
                  read_int_field(lines[0], 48, 7, s.imult);
  if (!ok) stop_invalid_reflection(file_name, reader.lines_read() - 3);
  if (!is_geasc_record_2(lines[1])) stop_invalid_reflection(file_name, reader.lines_read() - 2);
  if (!is_geasc_record_3(lines[2])) stop_invalid_reflection(file_name, reader.lines_read() - 1);
  if (!parse_counts_record(lines[3], 7, s.counts, s.esd) && !parse_counts_record(lines[3], 8, s.counts, s.esd)) {
    stop_invalid_reflection(file_name, reader.lines_read());
  }
  s.tth = geasc_two_theta(g, x, y);
  s.x = (x + g.XC_S + g.FIDX) / g.RAST;
  s.y = (y + g.YC_S + g.FIDY) / g.RAST * g.YSCA;
  return s;
}

// ---- Wavelength calibration file.

[[noreturn]] void stop_wav_file(const std::string& message) {
  log_line(message);
  stop_run(message);
}

[[noreturn]] void stop_too_few_points() {
  stop_wav_file(std::string("ERROR: Fewer than two points in ") + WAV_CALIB_FILE);
}

// The interpolation in the calibration table divides by its step.
void check_increasing_step(double step) {
  if (step > 0.0) return;
  log_line(std::string("ERROR: Wavelengths of ") + WAV_CALIB_FILE + " do not increase");
  stop_run("ERROR: Wavelength calibration file not regular spaced");
}

// Reads the next point line; false at the end of the file.
bool read_wav_point(FreeFormatReader& reader, double& wav, double& value) {
  const ReadStatus status = reader.read_values(wav, value);
  if (status == ReadStatus::bad_value) {
    stop_wav_file("ERROR: Invalid point in line " + std::to_string(reader.lines_read()) + " of " +
                  WAV_CALIB_FILE);
  }
  return status == ReadStatus::ok;
}

// Reads the point lines into WAV_CALIB(1..n), checking the spacing against the first step;
// returns n with the first and last wavelengths.
int read_calibration_points(FreeFormatReader& reader, double& w1, double& wn) {
  double w2 = 0.0;
  if (!read_wav_point(reader, w1, G.WAV_CALIB[1]) || !read_wav_point(reader, w2, G.WAV_CALIB[2])) {
    stop_too_few_points();
  }
  const double trial_step = w2 - w1;
  int n = 2;
  wn = w2;
  double wi = 0.0, value = 0.0;
  while (read_wav_point(reader, wi, value)) {
    const int i = n + 1;
    if (std::fabs((wi - w1) / (i - 1) - trial_step) > WAV_CALIB_SPACING_TOLERANCE) {
      stop_run("ERROR: Wavelength calibration file not regular spaced");
    }
    if (i > MAX_WAV_CALIB) stop_run("ERROR: Wavelength file > 10,000 points");
    G.WAV_CALIB[static_cast<std::size_t>(i)] = value;
    n = i;
    wn = wi;
  }
  return n;
}

// ---- Unmerged MTZ input.

[[noreturn]] void stop_mtz_file(const std::string& name, const std::string& problem) {
  const std::string message = "ERROR: MTZ file " + name + " " + problem;
  screen_line(message);
  log_line("");
  log_line(message);
  stop_run("ERROR: Unable to use the MTZ input");
}

void warn_both(const std::string& text) {
  screen_line(text);
  log_line(text);
}

// The file's name without its folder and without ".mtz"; with several files (one per image)
// without its trailing image number as well.
std::string mtz_stem(const std::string& path, bool drop_number) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() > 4 && name.ends_with(".mtz")) name.resize(name.size() - 4);
  if (drop_number) name = split_at_last_non_digit(name).base;
  return name;
}

// Output names take their base from the first file: its stem, ending in "_".
void store_mtz_base_name(const std::vector<std::string>& files) {
  std::string base = mtz_stem(files.front(), files.size() > 1);
  if (base.empty() || base.back() != '_') base += '_';
  STORE_BASE_NAME(base);
}

MtzReadSettings mtz_settings() {
  MtzReadSettings settings;
  for (const auto& [role, name] : G.FLAGS.mtz.columns) settings.columns[role] = name;
  settings.two_theta_from_cell = G.FLAGS.mtz.two_theta_from_cell;
  settings.max_bytes = G.MEMORY_CEILING;
  return settings;
}

// An integration failure: an esd that gives no weight, a value that is not a number, or a
// two-theta the cell cannot give.
bool mtz_row_failed(const MtzRow& row, double esd_offset) {
  return !std::isfinite(row.intensity) || !std::isfinite(row.sigma) || !std::isfinite(row.wav) || row.sigma < 0.0 ||
         !(row.sigma + esd_offset > 0.0) || !row.valid_two_theta;
}

InputSpot input_spot(const MtzRow& row, const MtzContents& contents) {
  InputSpot spot;
  spot.hkl = row.hkl;
  spot.itwin = row.itwin;
  spot.imult = row.imult;
  spot.wav = row.wav;
  spot.counts = row.intensity;
  spot.esd = row.sigma;
  spot.tth = row.tth;
  spot.xy = contents.has_positions ? Xy{row.x, row.y} : Xy{0.5 * G.NUMX, 0.5 * G.NUMY};
  spot.failed = mtz_row_failed(row, G.FLAGS.mtz.esd_offset);
  return spot;
}

struct MtzImage {
  int number = 0;
  std::string name;
  std::vector<const MtzRow*> rows;
  const MtzContents* file = nullptr;
};

// The images of one file: one per batch, in batch order, the rows in file order.
std::vector<MtzImage> images_of(const MtzContents& contents, const std::string& path, int fallback_number) {
  std::vector<MtzImage> images;
  for (int batch : contents.batches) {
    MtzImage image;
    image.number = contents.batches.size() == 1 && batch == 0 ? fallback_number : batch;
    image.name = path + ", batch " + std::to_string(batch);
    image.file = &contents;
    images.push_back(image);
  }
  for (const MtzRow& row : contents.rows) {
    const auto at = std::lower_bound(contents.batches.begin(), contents.batches.end(), row.batch);
    images[static_cast<std::size_t>(at - contents.batches.begin())].rows.push_back(&row);
  }
  return images;
}

// The image number of a file of one image: the number its name ends in, else its position.
int number_in_name(const std::string& path, int position) {
  int number = 0;
  const std::string digits = split_at_last_non_digit(mtz_stem(path, false)).digits;
  return !digits.empty() && parse_int_token(digits, number) ? number : position;
}

// The experiment from the first file: cell, merging rule, centring and the space group of the
// output files.
void take_mtz_experiment(const MtzContents& c, const std::string& name) {
  G.CELL = {0.0, c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5]};
  if (!is_unit_cell(G.CELL)) stop_mtz_file(name, "has no unit cell (cell =" + cell_text(G.CELL) + ")");
  if (c.cell_from_batches && c.cell_spread > MTZ_CELL_SPREAD_LIMIT) {
    warn_both("WARNING: The cells of the batch headers of " + name + " spread by" + fmt_f(100.0 * c.cell_spread, 6, 2) +
              " % (rms); their mean is used");
  }
  int itype = c.itype, icentre = c.icentre;
  const std::string& chosen = G.FLAGS.space_group;
  if (!chosen.empty() && !merging_rule_of_space_group(chosen, itype, icentre)) {
    stop_mtz_file(name, "is read with --space-group \"" + chosen + "\", which is not a known space group");
  }
  if (itype == 0 || icentre == 0) {
    stop_mtz_file(name, "names no space group that gives a merging rule (\"" + c.space_group +
                            "\"): give one with --space-group");
  }
  if (chosen.empty()) G.FLAGS.space_group = c.space_group;
  G.opt.ITYPE = itype;
  G.opt.ITYPE_ORIG = itype;
  G.opt.IFRIEDEL = 1;
  G.ICENTRE = icentre;
}

// Image sides beyond this many pixels are no detector's: positions that large are no positions.
constexpr double MAX_IMAGE_PIXELS = 1.0e6;

// The image size: --image-size, else the batch headers' detector limits, else the largest
// positions; without positions the neutron default stays.
void take_mtz_image_size(const MtzContents& c, const std::string& name) {
  if (G.FLAGS.mtz.numx > 0) {
    G.NUMX = G.FLAGS.mtz.numx;
    G.NUMY = G.FLAGS.mtz.numy;
  } else if (c.numx > 0 && c.numy > 0) {
    G.NUMX = c.numx;
    G.NUMY = c.numy;
  } else if (c.has_positions) {
    double xmax = 0.0, ymax = 0.0;
    for (const MtzRow& row : c.rows) {
      if (std::isfinite(row.x)) xmax = std::max(xmax, row.x);
      if (std::isfinite(row.y)) ymax = std::max(ymax, row.y);
    }
    if (std::max(xmax, ymax) > MAX_IMAGE_PIXELS) {
      stop_mtz_file(name, "has positions up to" + fmt_es(std::max(xmax, ymax), 10, 2) +
                              " pixels and no detector limits: give the image size with --image-size");
    }
    G.NUMX = std::max(1, static_cast<int>(std::ceil(xmax)));
    G.NUMY = std::max(1, static_cast<int>(std::ceil(ymax)));
    warn_both("WARNING: No detector limits in " + name + ": the image size is taken from the positions, " +
              std::to_string(G.NUMX) + " x " + std::to_string(G.NUMY) + " pixels (--image-size sets it)");
  }
}

// Defaults that follow the data: the wavelength band of the rows, the whole image; what needs a
// position or an order is off, and the log says so.
void set_mtz_defaults(const MtzContents& c, const std::string& name) {
  Options& o = G.opt;
  double lo = 0.0, hi = 0.0;
  for (const MtzRow& row : c.rows) {
    if (!std::isfinite(row.wav) || row.wav <= 0.0) continue;
    lo = lo == 0.0 ? row.wav : std::min(lo, row.wav);
    hi = std::max(hi, row.wav);
  }
  if (hi > lo) {
    o.WAV_LO = lo;
    o.WAV_HI = hi;
  }
  o.X_LO = -1.0;
  o.X_HI = G.NUMX + 1.0;
  o.Y_LO = -1.0;
  o.Y_HI = G.NUMY + 1.0;
  log_line("");
  log_line("MTZ input: wavelength band of the data" + fmt_f(o.WAV_LO, 7, 3) + " to" + fmt_f(o.WAV_HI, 7, 3) +
           " A (--band sets another), X/Y limits the whole image of" + fmt_i(G.NUMX, 6) + " x" +
           fmt_i(G.NUMY, 6) + " pixels");
  if (!c.has_positions) {
    o.LEFF_CORR = false;
    warn_both("WARNING: No spot positions in " + name +
              ": the detector efficiency (fixed and refined) and the X/Y limits are off");
  }
  if (!c.has_orders) {
    warn_both("WARNING: No harmonic orders in " + name + ": every spot counts as one order");
  }
}

void log_mtz_contents(const MtzContents& c, const std::string& name) {
  log_line("");
  log_line("MTZ file " + name + ":" + fmt_i(static_cast<int>(c.rows.size()), 9) + " rows," +
           fmt_i(static_cast<int>(c.batches.size()), 6) + " images, space group " + c.space_group);
  std::string columns;
  for (const std::string& used : c.columns_used) columns += " " + used;
  log_line("  columns:" + columns);
  log_line("  two-theta " + std::string(c.has_tth ? "from the TTH column" : "from the cell and the wavelength") +
           (c.has_batch_headers ? "" : "; no batch headers"));
  if (c.partial_rows > 0) log_line(fmt_i(c.partial_rows, 9) + " rows refused as parts of a spot (M not 0)");
  if (c.beyond_limit_rows > 0) {
    warn_both("WARNING:" + fmt_i(c.beyond_limit_rows, 7) + " rows of " + name +
              " lie beyond the cell's two-theta limit; they count as integration failures");
  }
}

// An MTZ file names no instrument, source, date or exposure: they are the flags' or unknown (the
// calibration file may still name the instrument), and the log says which no flag gave.
void take_mtz_experiment_description() {
  const MtzInputFlags& mtz = G.FLAGS.mtz;
  G.INSTRUMENT_KNOWN = !mtz.instrument.empty();
  const int code = instrument_code(mtz.instrument);
  G.IHOST = code > 0 ? code : DEFAULT_HOST;
  G.EXPT_DATE = mtz.date;
  const std::vector<std::pair<bool, const char*>> items = {
      {mtz.instrument.empty(), "the instrument (--instrument NAME)"},
      {mtz.source.empty() && code == 0, "the radiation source (--source TEXT)"},
      {mtz.date.empty(), "the measurement date (--date DD/MM/YYYY)"},
      {mtz.exposure_longest <= 0.0, "the exposure times (--exposure-time SECONDS)"},
  };
  bool first = true;
  for (const auto& [unknown, item] : items) {
    if (!unknown) continue;
    if (first) log_line("");
    first = false;
    log_line(std::string("MTZ input: not in the file, nor given by a flag: ") + item);
  }
}

// Reads every MTZ file once; its rows become the images of the file table.
void read_mtz_input() {
  const std::vector<std::string>& files = G.FLAGS.mtz.files;
  store_mtz_base_name(files);
  const MtzReadSettings settings = mtz_settings();
  std::vector<MtzImage> images;
  std::vector<MtzContents> contents(files.size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    contents[f] = read_mtz_file(files[f], settings);
    if (!contents[f].error.empty()) stop_mtz_file(files[f], contents[f].error);
    if (contents[f].rows.empty()) stop_mtz_file(files[f], "has no rows");
    if (f == 0) {
      take_mtz_experiment_description();
      take_mtz_experiment(contents[f], files[f]);
      take_mtz_image_size(contents[f], files[f]);
      set_mtz_defaults(contents[f], files[f]);
    }
    log_mtz_contents(contents[f], files[f]);
    const int number = files.size() > 1 ? number_in_name(files[f], static_cast<int>(f) + 1) : 0;
    for (MtzImage& image : images_of(contents[f], files[f], number)) images.push_back(std::move(image));
  }
  reserve_file_table(static_cast<long long>(images.size()));
  G.NFILES = static_cast<int>(images.size());
  G.INPUT_IMAGE_SPOTS.assign(images.size() + 1, {});
  G.INPUT_IMAGE_NAMES.assign(images.size() + 1, "");
  for (std::size_t i = 1; i <= images.size(); ++i) {
    const MtzImage& image = images[i - 1];
    G.FILE_NUMBER[i] = image.number;
    G.INPUT_IMAGE_NAMES[i] = image.name;
    for (const MtzRow* row : image.rows) G.INPUT_IMAGE_SPOTS[i].push_back(input_spot(*row, *image.file));
  }
  commit_log_file();  // the input is there: from here the run keeps its own log
}

}  // namespace

void SpotBuffer::make_room(int n) {
  const std::size_t slots = static_cast<std::size_t>(n) + 1;
  if (slots <= hkl.size()) return;
  hkl.resize(slots);
  itwin.resize(slots);
  imult.resize(slots);
  for (auto* v : {&wav, &counts, &esd, &tth, &x, &y}) v->resize(slots);
}

std::string instrument_name() {
  if (!G.INSTRUMENT_KNOWN) return "";
  return instrument_named_freely() ? G.FLAGS.mtz.instrument : trim_right(GET_HOST_NAME(G.IHOST, 9));
}

bool one_of_the_instruments() { return G.INSTRUMENT_KNOWN && !instrument_named_freely(); }

// ---- File set.

std::string MAKE_FILE_NAME(int file_number, std::string_view extension) {
  return base_name() + number_text(file_number, G.LPLAIN_NUMBERS) + trim_right(extension);
}

void STORE_BASE_NAME(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(MAX_BASE_NAME)) stop_run("ERROR: Base name of file too long");
  G.BASE_NAME = std::string(text);
  G.LEN_BASE = static_cast<int>(text.size());
}

void CHECK_FILE_NAMES(int file_number, std::string_view extension) {
  const std::string ext = trim_right(extension);
  const std::string plain = base_name() + number_text(file_number, true) + ext;
  const std::string padded = base_name() + number_text(file_number, false) + ext;
  const bool plain_exists = file_exists(plain);
  const bool padded_exists = file_exists(padded);
  if (plain_exists && padded_exists && plain != padded) {
    log_line("ERROR: Found both " + plain + " and " + padded);
    stop_run("ERROR: Ambiguous input file names");
  }
  if (!plain_exists && !padded_exists) {
    log_line("ERROR: Unable to find " + plain + " or " + padded);
    stop_run("ERROR: Cannot find input files");
  }
  G.LPLAIN_NUMBERS = plain_exists;
}

// The names of the command line, each in quotes.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "\"" : " \"") + name + "\"";
  return text;
}

void GET_FILE_ARGS(int& first, int& last) {
  const std::vector<std::string>& names = G.COMMAND_ARGS;
  if (names.empty()) stop_invalid_command("First and last file names must follow command");
  if (names.size() == 1) {
    stop_invalid_command("Two file names are needed, the first and the last of the data set; got only " +
                         quoted_names(names));
  }
  if (names.size() > 2) {
    stop_invalid_command("Only two file names may be given, the first and the last of the data set; got " +
                         std::to_string(names.size()) + ": " + quoted_names(names));
  }
  const std::string name1 = drop_extension(trim_right(G.COMMAND_ARGS[0]));
  const std::string name2 = drop_extension(G.COMMAND_ARGS.size() > 1 ? trim_right(G.COMMAND_ARGS[1]) : "");
  const SplitName part1 = split_at_last_non_digit(name1);
  const SplitName part2 = split_at_last_non_digit(name2);
  if (part1.digits.empty() || part2.digits.empty()) {
    stop_invalid_command("Numeric part of one or both filenames is missing");
  }
  if (part1.base != part2.base) stop_invalid_command("The base part of the file names do not match");
  if (!parse_int_token(part1.digits, first) || !parse_int_token(part2.digits, last)) {
    stop_invalid_command("Numeric part of one or both filenames is too large");
  }
  if (first == last) stop_invalid_command("The two file names cannot be identical");
  if (last < first) stop_invalid_command("Numeric part of second file smaller than first");
  if (first < 1) stop_invalid_command("File numbers start at 1: the first file name has the number " + part1.digits);
  STORE_BASE_NAME(part1.base);
}

void READ_ORVEX_INPUT_FILE() {
  std::ifstream in(SUITE_INPUT_FILE);
  if (!in) {
    log_ff("ERROR: Unable to open Orvex input file");
    stop_run("ERROR: Unable to open input file");
  }
  SuiteFileReader reader(in);
  int version = 0;
  reader.values(version);
  if (version != SUITE_FILE_VERSION) {
    log_ff("ERROR: Invalid version of Orvex input file");
    stop_run("ERROR: Invalid version number of Orvex input file");
  }
  int count = 0;
  reader.values(count);
  STORE_BASE_NAME(trim_right(reader.text()));
  read_suite_file_numbers(reader, count);
  read_suite_experiment(reader);
  read_suite_options(reader);
}

void READ_PARAM_FILES(int run_mode) {
  if (run_mode == RUN_MODE_MTZ) {
    read_mtz_input();
    log_data_from_line();
    return;
  }
  if (run_mode == RUN_MODE_SUITE) {
    READ_ORVEX_INPUT_FILE();
    CHECK_FILE_NAMES(G.FILE_NUMBER[1], ".int");
    log_data_from_line();
    return;
  }
  int first = 0, last = 0;
  GET_FILE_ARGS(first, last);
  const long long nfiles = static_cast<long long>(last) - first + 1;
  reserve_file_table(nfiles);
  G.NFILES = static_cast<int>(nfiles);
  CHECK_FILE_NAMES(first, ".ldm");
  commit_log_file();  // the named data set is there: from here the run keeps its own log
  for (int i = 1; i <= G.NFILES; ++i) G.FILE_NUMBER[static_cast<std::size_t>(i)] = first + i - 1;
  READ_LDM_FILE(MAKE_FILE_NAME(first, ".ldm"));
  GET_IMAGE_INFO(first);
  log_data_from_line();
}

// ---- Cell file and first image.

void READ_LDM_FILE(const std::string& file_name) {
  std::ifstream in(file_name);
  if (!in) stop_run("BUG(read_ldm_file): Cannot open LDM file");
  FreeFormatReader reader(in);
  std::string system;
  std::array<double, 7> cell{};
  int icentre = 1;  // a cell file without a lattice line describes a primitive lattice
  std::string line;
  while (reader.read_line(line)) {
    const std::vector<std::string> words = split_free_tokens(line);
    if (words.empty()) continue;
    const std::string first = UP2LOW_CASE(words[0].substr(0, std::min(words[0].size(), LDM_WORD_LENGTH)));
    if (first == "system") {
      if (words.size() < 2 || words[1].empty()) {
        system.clear();
        break;
      }
      system = UP2LOW_CASE(words[1].substr(0, std::min(words[1].size(), SYSTEM_WORD_LENGTH)));
    } else if (first == "a" && !parse_cell_line(words, cell)) {
      stop_invalid_ldm(CELL_LINE_COMPLAINT);
    } else if (first == "lattice") {
      icentre = ldm_lattice_code(words);
    }
  }
  if (system.empty()) stop_invalid_ldm("SYSTEM line is invalid or missing");
  if (cell[1] == 0.0) stop_invalid_ldm(CELL_LINE_COMPLAINT);
  const int itype = cell_file_class(system, cell);
  if (itype == CLASS_UNKNOWN) {
    screen_line("Unknown SYSTEM type =" + system);
    stop_run("ERROR: Invalid first *.ldm file");
  }
  if (itype == CLASS_INCONSISTENT) {
    screen_line("Inconsistent cell=" + cell_text(cell) + " for " + system);
    stop_run("ERROR: Invalid first *.ldm file");
  }
  G.CELL = cell;
  G.ICENTRE = icentre;
  G.opt.ITYPE_ORIG = itype;
  // The hexagonal family is merged under its lower trigonal rule until the user picks another.
  G.opt.ITYPE = itype == 6 ? 7 : itype;
  G.opt.IFRIEDEL = 1;
}

void GET_IMAGE_INFO(int file_number) {
  // Without a readable header the image size takes its default and the instrument and date are
  // unknown (the calibration file may name the instrument); nothing invented reaches the outputs.
  G.IHOST = DEFAULT_HOST;
  G.INSTRUMENT_KNOWN = false;
  G.NUMX = DEFAULT_IMAGE_WIDTH;
  G.NUMY = DEFAULT_IMAGE_HEIGHT;
  G.EXPT_DATE.clear();
  const std::string name = MAKE_FILE_NAME(file_number, ".tif");
  int status = 0;
  READ_TIFF_INFO(status, name);
  std::string text;
  double real = 0.0;
  int height = 0;
  GET_TIFF_INFO(text, real, height, "NUMY");
  // The detector efficiency divides by the image height: a header without one is an invalid one.
  if (status == 0 && height <= 0) status = 1;
  if (status != 0) {
    const std::string problem = (status < 0 ? "Unable to find " + name : name + " appears invalid") +
                                ", cannot determine all experiment information";
    log_line("");
    log_line(problem);
    log_line("WARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels");
    screen_line(problem);
    screen_line("WARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels");
    screen_line(std::string("  (the instrument from ") + WAV_CALIB_FILE + " where it names one, the date unknown)");
    return;
  }
  G.INSTRUMENT_KNOWN = true;
  int integer = 0;
  GET_TIFF_INFO(text, real, G.NUMX, "NUMX");
  G.NUMY = height;
  GET_TIFF_INFO(text, real, integer, "DATETIME");
  const std::string date = trim_right(text);
  if (date.size() > 16) G.EXPT_DATE = date.substr(date.size() - 10);
  GET_TIFF_INFO(text, real, integer, "HOST");
  G.IHOST = GET_IHOST(text);
}

// ---- Intensity files.

bool two_order_spot_kept(double wav, double WAV_LO) { return 0.5 * wav > WAV_LO; }

int READ_INT_FILE(SpotBuffer& buffer, int& data_mode, RefusalCounters& counters, double WAV_LO,
                  const std::string& file_name, int file_index) {
  std::ifstream in(file_name);
  if (!in) return -1;
  FreeFormatReader reader(in);
  std::string line;
  reader.read_line(line);
  const int option = read_int_header(line.substr(0, std::min(line.size(), INT_HEADER_LENGTH)), file_name);
  if (data_mode == 0) data_mode = option;
  if (data_mode != option) {
    log_line("");
    log_line("ERROR: *.int files have mixed normal/twin/modulate options");
    stop_run("ERROR: *.int files have mixed normal/twin/modulate options");
  }
  reader.read_line(line);
  reader.read_line(line);
  int count = 0;
  SpotLine spot;
  while (reader.read_line(line)) {
    if (!parse_spot_line(line, data_mode, spot)) {
      log_line("");
      log_line("ERROR: Invalid spot data in line " + std::to_string(reader.lines_read()) + " of " + file_name);
      stop_run("ERROR: Invalid data file");
    }
    const bool debug = IS_DEBUG_HKL(file_index, spot.hkl[0], spot.hkl[1], spot.hkl[2]);
    if (debug) log_spot_read(spot, data_mode, file_name, file_index);
    if (!accept_spot(spot, counters, WAV_LO, debug)) continue;
    store_in_buffer(buffer, ++count, spot);
    if (debug) log_line("DEBUG: Added to local array " + fmt_count(count, 4));
  }
  return count;
}

int READ_GEASC_FILE(SpotBuffer& buffer, RefusalCounters& counters, double WAV_LO, const std::string& file_name) {
  std::ifstream in(file_name);
  if (!in) return -1;
  FreeFormatReader reader(in);
  GeascGeometry geometry;
  const int n = geasc_reflection_count(read_geasc_header(reader, geometry, file_name), file_name);
  counters = RefusalCounters{};
  if (n < 1) return 0;
  check_geasc_geometry(geometry, file_name);
  int count = 0;
  for (int r = 1; r <= n; ++r) {
    const SpotLine spot = read_geasc_reflection(reader, geometry, file_name);
    if (accept_spot(spot, counters, WAV_LO, false)) store_in_buffer(buffer, ++count, spot);
  }
  return count;
}

namespace {

// Lines of a file (a last line without its end counted too); 0 for a file that cannot be opened.
long long lines_in_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::array<char, 1 << 16> block{};
  long long lines = 0;
  char last = '\n';
  while (in) {
    in.read(block.data(), block.size());
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    lines += std::count(block.data(), block.data() + got, '\n');
    last = block[static_cast<std::size_t>(got - 1)];
  }
  return lines + (last != '\n' ? 1 : 0);
}

// Sizes the spot store for every line of the data files at once, which holds at least their
// spots, so that reading them does not copy the growing store over and over.
void reserve_spots_for_data_files(const std::string& extension) {
  long long lines = 0;
  for (const std::vector<InputSpot>& image : G.INPUT_IMAGE_SPOTS) lines += static_cast<long long>(image.size());
  for (int entry = 1; entry <= G.NFILES && G.INPUT_IMAGE_SPOTS.empty(); ++entry) {
    lines += lines_in_file(MAKE_FILE_NAME(G.FILE_NUMBER[static_cast<std::size_t>(entry)], " ") + extension);
  }
  reserve_spots_ahead(lines);
}

}  // namespace

void READ_DATA_FILES(int& NDATA, double WAV_LO, double CELL_MULT, int run_mode) {
  LOAD_DEBUG_HKLS();
  G.IDATA_MODE = 0;
  NDATA = 0;
  RefusalCounters totals;
  int accepted = 0;
  int reject_entries = 0;
  bool reject_list_found = false;
  SpotBuffer buffer;
  const std::string extension = run_mode == RUN_MODE_SUITE ? ".int" : ".geasc";
  int kept = 0;
  std::vector<std::string> stems_read;
  reserve_spots_for_data_files(extension);
  for (int entry = 1; entry <= G.NFILES; ++entry) {
    const int file_number = G.FILE_NUMBER[static_cast<std::size_t>(entry)];
    const std::string stem = MAKE_FILE_NAME(file_number, " ");
    const std::string name =
        run_mode == RUN_MODE_MTZ ? G.INPUT_IMAGE_NAMES[static_cast<std::size_t>(entry)] : stem + extension;
    log_line("Reading data file " + fmt_count(kept + 1, 2) + " : " + name);
    const int entries = READ_REJECT_HKLS(stem, REJECT_LIST_FILE, G.IDATA_MODE);
    if (entries >= 0) reject_list_found = true;
    RefusalCounters counters;
    const int count = read_data_file(run_mode, buffer, counters, WAV_LO, name, entry);
    if (count < 0) {
      screen_line("WARNING: Skipped the missing file " + name);
      log_ff("WARNING: Skipped the missing file " + name);
      continue;
    }
    ++kept;
    stems_read.push_back(stem);
    G.FILE_NUMBER[static_cast<std::size_t>(kept)] = file_number;
    add_counters(totals, counters);
    accepted += count;
    reject_entries += std::max(entries, 0);
    append_spots(NDATA, buffer, count, kept, CELL_MULT, run_mode == RUN_MODE_MTZ ? G.FLAGS.mtz.esd_offset : 1.0);
  }
  G.NFILES = kept;
  announce_data_mode();
  both_line(fmt_count(accepted + total_refused(totals), 7) + " reflections read from data files");
  if (std::fabs(CELL_MULT - 1.0) > 1e-6) {
    log_ff("Data file wavelengths have been scaled to simulate");
    log_line("   the cell lengths multiplied by" + fmt_f(CELL_MULT, 7, 3));
  }
  log_twin_counts(NDATA);
  report_reject_list(reject_list_found, totals.rejected, reject_entries);
  if (reject_list_found) warn_reject_names_without_file(stems_read);
  log_line(fmt_i(totals.integration_failures, 7) + " rejected due to integration failure");
  log_line(fmt_i(totals.multiplicity_above_2, 7) + " rejected due to multiplicity > 2");
  log_line(fmt_i(totals.multiplicity_2_outside, 7) + " rejected due to multiplicity = 2");
}

// ---- Wavelength calibration file.

void warn_calibration_range() {
  const double first = G.WAV_CALIB_START;
  const double last = G.WAV_CALIB_START + (G.NWAV_CALIB - 1) * G.WAV_CALIB_STEP;
  if (G.NWAV_CALIB < 2 || (G.opt.WAV_LO >= first && G.opt.WAV_HI <= last)) return;
  const std::string text = std::string("WARNING: ") + WAV_CALIB_FILE + " covers" + fmt_f(first, 6, 3) + " to" +
                           fmt_f(last, 6, 3) + " A, not all of WAV_LO to WAV_HI =" + fmt_f(G.opt.WAV_LO, 6, 3) +
                           " to" + fmt_f(G.opt.WAV_HI, 6, 3) + " A";
  screen_line(text);
  log_line("");
  log_line(text);
}

namespace {

// Without a calibration file (an instrument that has none) the nominal spectrum is derived from
// the data once they are read; until then it is flat.
void take_nominal_spectrum_from_data() {
  const std::string text = std::string("WARNING: No wavelength calibration file ") + WAV_CALIB_FILE +
                           ": the nominal spectrum is derived from the data";
  screen_line(text);
  log_line(text);
  G.NWAV_CALIB = 0;
}

}  // namespace

void READ_WAV_FILE() {
  log_line("");
  log_line(std::string("Reading wavelength calibration file: ") + WAV_CALIB_FILE);
  std::ifstream in(WAV_CALIB_FILE);
  if (!in) {
    take_nominal_spectrum_from_data();
    return;
  }
  FreeFormatReader reader(in);
  std::string line;
  if (!reader.read_line(line) || line.substr(0, 39) != WAV_CALIB_HEADER) {
    screen_line(std::string("Invalid header in wavelength calibration file ") + WAV_CALIB_FILE);
    stop_run(std::string("ERROR: Invalid (or old version) wavelength calibration file ") + WAV_CALIB_FILE);
  }
  for (int comment = 0; comment < 2; ++comment) {
    if (!reader.read_line(line)) stop_too_few_points();
    log_line("  " + trim_right(line.substr(0, std::min(line.size(), WAV_CALIB_LINE_LENGTH))));
    if (comment == 0) take_instrument_from_calibration(line);
  }
  double w1 = 0.0, wn = 0.0;
  const int n = read_calibration_points(reader, w1, wn);
  // The spacing test compares each point with the first step only, which may round to zero on a
  // fine grid; the mean step must still be positive, since the interpolation divides by it.
  const double step = (wn - w1) / (n - 1);
  check_increasing_step(step);
  G.NWAV_CALIB = n;
  G.WAV_CALIB_START = w1;
  G.WAV_CALIB_STEP = step;
  log_line("  Calibration data from" + fmt_f(w1, 6, 3) + " to" + fmt_f(wn, 6, 3) + " in steps of" +
           fmt_f(G.WAV_CALIB_STEP, 6, 3));
}

}  // namespace velno
