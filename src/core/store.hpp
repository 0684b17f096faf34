// The process-wide data store shared by every stage of a run.
//
// All arrays count from 1 (element 0 unused).  The tables that follow the data (files, spots,
// sequences, reject entries) start small and grow to what is read, within the memory ceiling;
// the others are reserved to their fixed capacities when the store is reset.  Spot fields are
// parallel arrays so that the hot loops touch only what they need.
//
// Reads / writes: every stage reads and writes the store in place; the stage list in driver.hpp
// says which fields each one sets.  Filled in this order in a run: the options and the experiment
// (G.opt, file table, CELL, instrument), the calibration table, the spot store and the sequence
// table (twice: the refinement data, then the correction data, the refined parameters carried
// over), the fit arrays IOBS, ISIG, ISIG_INIT, ISIG_SHARED and the fixed spot factors SPOT_* at each
// loading (LOAD_LSQ_DATA), COUNTS_SEQ, ICALC and DCALC at every merge (CALC_ALL_COUNTS_SEQ), the
// refinable parameters from their starting values (INIT_*) by each refinement.
// Needs: reset_store() before a run, as run_velno and every test call it.
#pragma once

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace velno {

// Capacities fixed at build time; reaching one stops the run with its own message.
inline constexpr int MAX_BASE_NAME = 255;
inline constexpr int MAX_WAV_CALIB = 10000;
inline constexpr int MAX_DEBUG = 99;
inline constexpr int MAX_HKL_INDEX = 999;
inline constexpr int MAX_WAVS = 10000;  // points of the non-parametric wavelength table
inline constexpr int MAX_EFF_COEF = 10;
inline constexpr int MAX_NWAV = 20;

// The experiment description before an image header is read: the instrument code and the image
// size in pixels.
inline constexpr int DEFAULT_HOST = 1;
inline constexpr int DEFAULT_IMAGE_WIDTH = 4000;
inline constexpr int DEFAULT_IMAGE_HEIGHT = 2000;

using Hkl = std::array<int, 3>;
using Xy = std::array<double, 2>;
using Hklm = std::array<int, 4>;

// Data modes declared by the intensity files.
inline constexpr int DATA_MODE_NORMAL = 1;
inline constexpr int DATA_MODE_TWINNED = 2;
inline constexpr int DATA_MODE_MODULATED = 3;

// Harmonic correction methods: the fitted ratio to an assumed intensity at d/2, or the
// deconvolution of two-order spots with the measured intensity of 2h.
inline constexpr int HARM_METHOD_FIT = 1;
inline constexpr int HARM_METHOD_DECONVOLVE = 2;

// Run modes chosen at start.
inline constexpr int RUN_MODE_SUITE = 1;
inline constexpr int RUN_MODE_INTERACTIVE = 2;
// The suite's input file, whose presence chooses suite mode, and its flag file, which decides
// whether the input file is deleted at the end of a run.
inline constexpr const char* SUITE_INPUT_FILE = "___orvex_velno.in";
inline constexpr const char* SUITE_DELETE_FLAG_FILE = "___orvex_delete_files.in";
inline constexpr int RUN_MODE_MTZ = 3;  // unmerged MTZ files named after --mtz

// The processing options of a run.  The initial values are the defaults that SET_DEFAULT_OPTIONS
// restores, except for the merging rule (ITYPE, IFRIEDEL, ITYPE_ORIG), which it leaves alone.
struct Options {
  bool LFILE_CORR = true;
  bool LWAV_CORR = true;
  bool LEFF_CORR = true;
  bool LEXTI_CORR = false;
  bool LHARM_CORR = false;
  bool LABS_CORR = false;
  int ITYPE = 12;
  int IFRIEDEL = 0;
  int ITYPE_ORIG = 12;
  int IWAV_OPT = 2;
  int NWAV = 10;
  double WAV_GAMMA = 300.0;
  int IEFF_OPT = 2;
  int IEXTI_OPT = 1;
  int IABS_OPT = 1;
  double UR0 = 0.0;
  double UR_LIN = 0.1;
  int NSEQ_MIN = 2;
  double SEQ_FRAC = 0.75;
  double X_LO = 53.0, X_HI = 3931.0, Y_LO = 51.0, Y_HI = 1906.0;
  double WAV_LO = 0.85, WAV_HI = 1.7;
  double CELL_MULT = 1.0;
  double ALL_SIG_MULT = 1.0;
  double ALL_REL_ERR = 0.005;
  double EFF_WIDTH = 796.0;
  double EFF_THICK = 1.0;
  double WAV_ERR1 = 0.1, WAV_ERR2 = 0.1;
  double EXTI_ERR = 0.2;
  int NWAV_NONPAR = 700;
  double EXTI_CORR_MAX = 0.1;
  double HARM_CUTOFF_MULT = 1.0;
  double WEAK_SIG_MULT = 1.0;
  int IVERBOSE = 0;
  int IHARM_OPT = HARM_METHOD_FIT;
  double DMIN = 0.0;  // resolution limit in Angstrom: spots of shorter d-spacing are left out; 0 = none
  // Polarisation of a synchrotron X-ray beam (off for neutrons): the fraction of the intensity
  // polarised along the detector's X axis and the beam centre on the detector in pixels (0, 0
  // stands for the centre of the image).
  bool LPOLAR_CORR = false;
  double POLAR_FRAC = 0.95;
  double POLAR_X0 = 0.0, POLAR_Y0 = 0.0;
  // Order of the refined efficiency polynomial along detector X (0: none), for flat detectors; its
  // coefficients follow those along Y in EFF_COEF, IEFF_OPT + IEFF_X_OPT of them in all.
  int IEFF_X_OPT = 0;
};

// The spot order of the first reading's equivalence sort (1..n) and where neighbours in it have
// equal keys: keys of a second reading that ascend along it and are equal at the same places make
// the heap sort compare alike at every step, so it would give this order again.
struct EquivSortOrder {
  std::vector<int> order;  // 1..n
  std::vector<bool> ties;  // ties[p]: the keys at order[p] and order[p + 1] are equal (1..n-1)
};

// What one refinement cost, kept for the run summary, benchmarks and tests.
struct LsqRunRecord {
  int npars = 0;
  int nobs = 0;
  int outcome = 0;
  int iterations = 0;
  int model_evaluations = 0;     // merges of every sequence by the solver's callbacks
  int function_evaluations = 0;  // the solver's model calls outside its Jacobian
  int most_unconverged_merges = 0;  // the most sequences left unconverged by one of those merges
  int refused_nonpositive_points = 0;  // trial points refused for a spot factor zero or negative
  int jacobian_evaluations = 0;
  int qr_fallbacks = 0;          // iterations that needed the dense pivoted QR
  double seconds = 0.0;          // wall time of the solver run
  double weighted_sum_of_squares = 0.0;  // at the returned parameters
  std::vector<std::string> labels;  // what each entry of the vector is (parameter_labels)
  std::vector<double> parameters;  // refined vector, 0-based (empty when the refinement stopped)
  std::vector<double> esds;        // their esds
  std::string stage;               // the stage it belongs to (set_lsq_stage)
};

// What the refinement module keeps of the run's refinements (model/lsq).
struct LsqState {
  std::vector<LsqRunRecord> records;  // one per refinement, in order
  std::vector<std::size_t> kept;      // indices into records of the refinements whose results were kept
  std::string stage;                  // the stage the next refinements belong to
  std::vector<double> esds;           // 1-based esds of the latest refinement; empty before the first
  double weighted_sum_of_squares = 0.0;  // at the solution of the latest refinement
  int residual_dof = 0;                  // of the latest refinement
  // The solver's callbacks in the current refinement: the 1-based parameter vector they unpack
  // (grown once, so that later evaluations allocate nothing), the 0-based point of their latest
  // merge (whose intensities and counts the store holds; empty before the first), how many merges
  // they made and the most sequences one of them left unconverged.
  std::vector<double> callback_pars;
  std::vector<double> merged_point;
  int model_evaluations = 0;
  int most_unconverged_merges = 0;
  // Trial points of the current refinement refused because they made a spot factor zero or negative.
  int refused_nonpositive_points = 0;
};

// The header record of the image header read last (READ_TIFF_INFO); the initial values are the
// defaults before reading.  IOFFSET keeps its value from one reading to the next.
struct TiffHeader {
  std::string COMMENT, SAMPLE, USER, DATETIME, HOST;
  std::string BEAM = "White Beam";
  int NUMX = 0, NUMY = 0, IXYRES = 1, ISTARTX = 1, ISTARTY = 1, IOFFSET = 0;
  double EXPOSE_TIME = 0.0, EXPOSE_PHI = 0.0;
  double TEMP_BEGIN = 0.0, TEMP_END = 0.0, TEMP_MIN = 0.0, TEMP_MAX = 0.0;
};

// How unmerged MTZ files are read (MTZ mode).
struct MtzInputFlags {
  std::vector<std::string> files;                      // the files after --mtz, in order; empty = another mode
  std::vector<std::pair<std::string, std::string>> columns;  // --mtz-column ROLE=NAME, in order
  double esd_offset = 0.0;             // added to every esd read (1 reads the esds as the .int reader does)
  bool two_theta_from_cell = false;    // --two-theta cell: derive 2theta even where the file has a TTH column
  int numx = 0, numy = 0;              // --image-size; 0 = from the batch headers or the positions
  int data_mode = DATA_MODE_NORMAL;    // twinned or modulated with a twin column (--mtz-data-mode)
  std::string instrument;              // --instrument: the instrument's name; empty = unknown
  std::string source;                  // --source: the radiation source for the CIF; empty = unknown
  std::string date;                    // --date: day/month/year of the measurement; empty = unknown
  double exposure_shortest = 0.0;      // --exposure-time: the shortest and longest exposure in seconds;
  double exposure_longest = 0.0;       //   0 = unknown
};

// A spot row read once from an input file and handed to both reading passes (MTZ input).
struct InputSpot {
  Hkl hkl{};
  int itwin = 0, imult = 1;
  double wav = 0.0, counts = 0.0, esd = 0.0, tth = 0.0;
  Xy xy{};
  bool failed = false;  // an integration failure: no usable esd or no usable two-theta
};

// What the command-line flags ask of a run besides the file names.
struct RunFlags {
  std::string options_file;  // options file read before the menu; empty = none
  bool skip_menu = false;    // take the options as they stand
  bool batch = false;        // no console read at all: every question takes its default
  bool cutoffs_given = false;
  std::vector<double> outlier_cutoffs;  // outlier cycles run without a prompt, in order
  int harmonic_method = 0;              // IHARM_OPT for this run; 0 = as the options say
  bool merge_all_overlaps = false;      // twinned data: every overlapped spot merges with its reflection
  double free_set_fraction = 0.0;       // FreeR_flag column of this fraction in the merged MTZ; 0 = none
  std::string free_set_reference;       // MTZ file whose FreeR_flag column the merged MTZ copies
  std::string space_group;              // the crystal's space group for the MTZ and mmCIF files; empty = the merging rule's
  double dmin = 0.0;                    // DMIN for this run (--dmin); 0 = as the options say
  std::string output_folder;            // where every written file goes (--output-dir); empty = the working directory
  bool xray = false;                    // synchrotron X-ray data: SET_XRAY_OPTIONS before the options file
  std::vector<double> polarisation;     // the polarisation fraction [, beam centre X, Y]; empty = as the options say
  int efficiency_x_order = -1;          // IEFF_X_OPT for this run; -1 = as the options say
  std::vector<double> band;             // WAV_LO, WAV_HI for this run (--band); empty = as the options say
  MtzInputFlags mtz;                    // MTZ input mode
  int threads = -1;                     // --threads: threads of the run, 0 = one per core; -1 = not given
};

// The other order of a two-order spot held in the refinement model: its wavelength and intensity.
struct HeldOtherOrder {
  int spot = 0;
  double wav = 0.0;
  double intensity = 0.0;
};

struct Store {
  // Command-line arguments that are not flags (the file names), the program name not counted.
  std::vector<std::string> COMMAND_ARGS;
  RunFlags FLAGS;

  // Rows of the MTZ input per image, 1..NFILES (MTZ mode; empty otherwise).
  std::vector<std::vector<InputSpot>> INPUT_IMAGE_SPOTS;
  std::vector<std::string> INPUT_IMAGE_NAMES;  // "FILE.mtz, batch N", 1..NFILES, for the log

  // File table.
  int NFILES = 0;
  std::vector<int> FILE_NUMBER;  // 1..NFILES
  std::string BASE_NAME;
  int LEN_BASE = 0;
  bool LPLAIN_NUMBERS = true;

  // Spot store, 1..NDATA (NDATA itself is held by the driver).
  std::vector<Hkl> HKL;
  std::vector<int> ITWIN;
  std::vector<int> IMULT;  // superposed orders as read (2: its ray also carries 2h at wav/2)
  std::vector<int> IFILE;
  std::vector<double> WAV;
  std::vector<double> COUNTS;
  std::vector<double> DCOUNTS;
  std::vector<double> TTH;
  std::vector<Xy> XY;
  int IDATA_MODE = 0;
  bool LTWINS_CORR = false;

  // Per-spot working arrays of the fits.
  std::vector<double> ICALC;
  std::vector<double> IOBS;
  std::vector<double> ISIG;
  std::vector<double> ISIG_INIT;
  std::vector<double> DCALC;
  // Overlapped twin spots that the correction pass left out of the merge (1), 1..spots; empty
  // before that pass.  They keep a negative ISIG and are written, marked, to the unmerged file.
  std::vector<char> HELD_OUT_OVERLAP;
  // The part of a spot's uncertainty that it shares with the other spots of its sequence, because
  // one estimate (the harmonic correction's other order) corrected them all; not part of ISIG,
  // which stays the spot's own.  0 until the harmonic correction sets it.
  std::vector<double> ISIG_SHARED;
  // Two-order spots of the refinement data whose other order the model holds at a fixed
  // intensity: their calculated counts are those of the spot's own order plus those of the other
  // order at its own wavelength.  Ascending spot index; empty except in the refinements that
  // model the other orders (the harmonic deconvolution over a band above 4 dmin).
  std::vector<HeldOtherOrder> HELD_OTHER_ORDERS;
  // The longest wavelength of the two-order spots that the deconvolution took out of the latest
  // refinement data (0 when it took none).
  double TWO_ORDER_WAV_MAX = 0.0;

  // Per-spot factors that no refinable parameter changes, filled once per loading of the fit
  // arrays (Lorentz-type factor lambda^4/sin^2(theta), fixed detector efficiency, nominal spectrum,
  // cosine and sine of 2theta, X-ray polarisation factor).
  std::vector<double> SPOT_LORENTZ;
  std::vector<double> SPOT_EFFIC_FIXED;
  std::vector<double> SPOT_WAV_ROUGH;
  std::vector<double> SPOT_COS_TTH;
  std::vector<double> SPOT_SIN_TTH;
  std::vector<double> SPOT_POLAR;

  // Sequence table, 1..NSEQ.
  int NSEQ = 0;
  std::vector<int> SEQ_FIRST;
  std::vector<int> SEQ_LAST;
  std::vector<double> COUNTS_SEQ;

  // Experiment description.
  int IHOST = DEFAULT_HOST;
  bool INSTRUMENT_KNOWN = true;  // false: no image header or calibration file named the instrument
  int NUMX = DEFAULT_IMAGE_WIDTH, NUMY = DEFAULT_IMAGE_HEIGHT;
  std::string EXPT_DATE;  // day/month/year of the measurement; empty = unknown
  std::array<double, 7> CELL{};  // 1..6: a, b, c, alpha, beta, gamma
  int ICENTRE = 1;
  TiffHeader TIFF_HEADER;

  // Wavelength calibration table, 1..NWAV_CALIB.
  int NWAV_CALIB = 0;
  double WAV_CALIB_START = 0.0;
  double WAV_CALIB_STEP = 0.0;
  std::vector<double> WAV_CALIB;

  Options opt;

  // Refinable parameters (UR0 and UR_LIN live in the options).
  std::vector<double> FILE_SCALE;      // 1..NFILES
  std::vector<double> FILE_SCALE_ESD;  // 1..NFILES
  double TWIN_RATIO = 1.0;
  double WAV_SPLINE_START = 0.0;
  double WAV_SPLINE_STEP = 0.0;
  std::vector<double> WAV_SPLINE;      // 1..NWAV
  std::vector<double> WAV_SPLINE_ESD;  // 1..NWAV
  std::array<double, MAX_EFF_COEF + 1> EFF_COEF{};  // 1..IEFF_OPT along Y, then IEFF_X_OPT along X
  double EXTI_PARAM = 0.0;
  // The extinction parameter's starting estimate, the full stage's second start.
  double EXTI_PARAM_START = 0.0;
  // A refinement found uR (the extinction parameter) not determined by the data: later
  // refinements leave absorption (extinction) out.
  bool LABS_NOT_DETERMINED = false;
  bool LEXTI_NOT_DETERMINED = false;
  // The full stage's two starts of extinction ended at different parameters that the data cannot
  // tell apart: a large extinction correction then has no support of its own.
  bool LEXTI_AMBIGUOUS = false;

  // Selection of the parameter groups of the next refinement and their end indices.
  bool LREFINE_FILE = false, LREFINE_TWIN = false, LREFINE_WAV = false;
  bool LREFINE_EFF = false, LREFINE_ABS = false, LREFINE_EXTI = false;
  int IEND_FILE = 0, IEND_TWIN = 0, IEND_WAV = 0, IEND_EFF = 0, IEND_ABS = 0, IEND_EXTI = 0;

  // Non-parametric wavelength correction table, 1..NWAVS (0 = no correction).
  int NWAVS = 0;
  double WAVS_START = 0.0;
  double WAVS_STEP = 0.0;
  std::vector<double> WAVS_CORR;

  // Included spots whose factor the latest merge of every sequence found zero or negative.
  int NFACTOR_NOT_POSITIVE = 0;

  // Error model: typical esd of a weak spot, computed at first use.
  double WEAK_ESD = 0.0;

  // Reject entries of the current data file and the debug list.
  int NREJ = 0;
  std::vector<Hklm> IREJ;  // 1..NREJ, in ascending order
  int NDEBUG_HKL = 0;
  std::vector<std::string> DEBUG_NAME;  // 1..NDEBUG_HKL, lower case
  std::vector<Hkl> DEBUG_HKL;           // 1..NDEBUG_HKL

  // The order of the refinement data's equivalence sort, until the correction data take it.
  EquivSortOrder EQUIV_SORT_ORDER;

  // Harmonic correction counters.
  int HARM_NCORR = 0;
  double HARM_CORR_MAX = 0.0;

  // Outcomes of the outlier analysis and the absence search, for the run summary.
  int NOUTLIERS_REMOVED = 0;     // spots the user chose to leave out as outliers
  std::string ABSENCES_VERDICT;  // the search's closing line; empty before the search

  // The refinements of the run.
  LsqState LSQ;

  // The run mode (RUN_MODE_*, 0 before it is known) and the options as the run took them, before
  // the refinements wrote their values into G.opt.
  int RUN_MODE = 0;
  Options RUN_OPTIONS;

  // Bytes the growing tables may take together; set at reset from the machine's limits.
  double MEMORY_CEILING = 0.0;
};

// The one store of the process.
extern Store G;

// Puts the store back to its start state: the growing tables at their start sizes, the fixed
// ones at their capacities, the memory ceiling at the machine's.
void reset_store();

// A modulation satellite: in modulated mode every spot whose ITWIN is not 1.
inline bool is_satellite(int spot) {
  return G.IDATA_MODE == DATA_MODE_MODULATED && G.ITWIN[static_cast<std::size_t>(spot)] != 1;
}

// The stop of a data set whose tables or refinement work space the memory ceiling does not allow.
inline constexpr const char* MEMORY_STOP = "ERROR: Data set too large for the memory available";

// Bytes one spot takes in the store and in the work arrays of the stages that go over every spot.
std::size_t bytes_per_spot();

// Makes the spot store (and every per-spot working array) hold spots 1..n, keeping the spots it
// holds; stops the run before any allocation when the ceiling does not allow n spots.
void reserve_spots(int n);
// The same for the sequence table (1..n), the file table with its scales (1..n) and the reject
// entries of the current data file (1..n).
void reserve_sequences(int n);
void reserve_files(long long n);
void reserve_rejects(int n);
// Sizes the spot store ahead of reading for n spots, a bound of the spots to come, where memory
// allows; otherwise the tables grow with the spots read, up to the stop at the ceiling.
void reserve_spots_ahead(long long n);

// Number of spots covered by the sequence table (the sequences run from spot 1 without gaps).
inline int spots_in_sequences() { return G.NSEQ > 0 ? G.SEQ_LAST[static_cast<std::size_t>(G.NSEQ)] : 0; }

}  // namespace velno
