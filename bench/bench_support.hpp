// Set-up shared by the benchmark kernels.
#pragma once

#include <cmath>

#include "src/core/store.hpp"

namespace velno::bench {

// A smooth nominal spectrum on 0.5 .. 2.5 Angstrom.
inline void fill_smooth_calibration() {
  G.NWAV_CALIB = 1001;
  G.WAV_CALIB_START = 0.5;
  G.WAV_CALIB_STEP = 0.002;
  for (int i = 1; i <= G.NWAV_CALIB; ++i) {
    const double wav = G.WAV_CALIB_START + (i - 1) * G.WAV_CALIB_STEP;
    G.WAV_CALIB[i] = 1e3 * std::pow(wav, -5.0) * std::exp(-1.2 / (wav * wav));
  }
}

}  // namespace velno::bench
