/*
 * Fills the global store G by hand, so that a test can run model code without input files. Spots,
 * files, sequences and table entries count from 1, and space is reserved before an entry is
 * written. The two model setters change options and tables but no spots.
 */
#include "tests/support/spot_fixture.hpp"

namespace velno::test {

SpotStoreBuilder::SpotStoreBuilder() { G.NSEQ = 0; }

void SpotStoreBuilder::add_spot(const Spot& spot) {
  reserve_spots(++spots_);
  G.HKL[spots_] = spot.hkl;
  G.IFILE[spots_] = spot.file;
  G.COUNTS[spots_] = spot.counts;
  G.DCOUNTS[spots_] = spot.esd;
  G.WAV[spots_] = spot.wav;
  G.TTH[spots_] = spot.tth;
  G.XY[spots_] = {1000.0, 0.5 * G.NUMY};
}

void SpotStoreBuilder::close_sequence() {
  // After three spots the first close stores 1..3 and the next sequence starts at spot 4.
  add_sequence(first_open_, spots_);
  first_open_ = spots_ + 1;
}

void add_sequence(int first, int last) {
  reserve_sequences(++G.NSEQ);
  G.SEQ_FIRST[G.NSEQ] = first;
  G.SEQ_LAST[G.NSEQ] = last;
}

void set_image_files(int nfiles, int first_number) {
  G.NFILES = nfiles;
  reserve_files(nfiles);
  for (int f = 1; f <= nfiles; ++f) {
    // With first_number 5, files 1, 2, 3 get the numbers 5, 6, 7.
    G.FILE_NUMBER[f] = first_number + f - 1;
    G.FILE_SCALE[f] = 1.0;
  }
}

void set_spectrum(double start, double step, const std::vector<double>& values) {
  G.NWAV_CALIB = static_cast<int>(values.size());
  G.WAV_CALIB_START = start;
  G.WAV_CALIB_STEP = step;
  for (int i = 1; i <= G.NWAV_CALIB; ++i) G.WAV_CALIB[i] = values[i - 1];
}

void set_lorentz_only_model() {
  G.opt.LWAV_CORR = true;
  G.opt.IWAV_OPT = 1;
  G.opt.NWAV = 3;
  // Three spline points at 0.5, 1.5 and 2.5, all 1, span the same range as the two-point spectrum
  // below.
  G.WAV_SPLINE_START = 0.5;
  G.WAV_SPLINE_STEP = 1.0;
  for (int i = 1; i <= 3; ++i) G.WAV_SPLINE[i] = 1.0;
  G.NWAVS = 0;
  set_spectrum(0.5, 2.0, {1.0, 1.0});
  G.opt.LEFF_CORR = false;
  G.opt.LABS_CORR = false;
  G.opt.LEXTI_CORR = false;
}

void switch_off_corrections() {
  G.opt.LFILE_CORR = false;
  G.opt.LWAV_CORR = false;
  G.opt.LEFF_CORR = false;
  G.opt.LABS_CORR = false;
  G.opt.LEXTI_CORR = false;
}

}  // namespace velno::test
