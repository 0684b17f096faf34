/*
 * Defines G, the one Store the program's stages share, and puts it back to its starting state:
 * default values first, then arrays of fixed capacity filled with zeros or empty elements.
 */
#include "src/store.hpp"

#include "src/report.hpp"

namespace velno {

Store G;

namespace {

template <class T>
void size_to(std::vector<T>& v, int capacity) {
  // One element beyond the capacity lets loops that count from 1 reach v[capacity]: a capacity of
  // 100 gives elements 0..100.
  v.assign(static_cast<std::size_t>(capacity) + 1, T{});
}

}  // namespace

void reset_store() {
  // Has to precede the sizing, since it replaces the arrays too.
  G = Store{};
  clear_run_record();
  size_to(G.FILE_NUMBER, MAX_FILES);
  for (auto* v : {&G.ITWIN, &G.IFILE, &G.IMULT}) size_to(*v, MAX_SPOTS);
  size_to(G.HKL, MAX_SPOTS);
  size_to(G.XY, MAX_SPOTS);
  for (auto* v : {&G.WAV, &G.COUNTS, &G.DCOUNTS, &G.TTH, &G.ICALC, &G.IOBS, &G.ISIG, &G.ISIG_INIT,
                  &G.DCALC, &G.SPOT_LORENTZ, &G.SPOT_EFFIC_FIXED, &G.SPOT_WAV_ROUGH, &G.SPOT_COS_TTH,
                  &G.SPOT_SIN_TTH}) {
    size_to(*v, MAX_SPOTS);
  }
  size_to(G.SPOT_FIXED_AT, MAX_SPOTS);
  size_to(G.SPOT_FIXED_BEFORE, MAX_SPOTS);
  size_to(G.SEQ_FIRST, MAX_SEQS);
  size_to(G.SEQ_LAST, MAX_SEQS);
  size_to(G.COUNTS_SEQ, MAX_SEQS);
  size_to(G.WAV_CALIB, MAX_WAV_CALIB);
  size_to(G.FILE_SCALE, MAX_FILES);
  size_to(G.FILE_SCALE_ESD, MAX_FILES);
  size_to(G.WAV_SPLINE, MAX_NWAV);
  size_to(G.WAV_SPLINE_ESD, MAX_NWAV);
  size_to(G.WAVS_CORR, MAX_WAVS);
  size_to(G.IREJ, MAX_REJECTS);
  size_to(G.DEBUG_NAME, MAX_DEBUG);
  size_to(G.DEBUG_HKL, MAX_DEBUG);
}

}  // namespace velno
