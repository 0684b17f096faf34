// Builders of small spot stores for the tests: spots appended in order and grouped into
// sequences, image files at unit scale, and the nominal spectrum table.
#pragma once

#include <vector>

#include "src/core/store.hpp"

namespace velno::test {

// One spot of a test store; every spot lies at the centre of the detector.
struct Spot {
  Hkl hkl{};
  int file = 1;
  double counts = 0.0, esd = 1.0;
  double wav = 1.0, tth = 90.0;
};

// Fills the spot store from spot 1 on: add the members of a sequence, then close it.
class SpotStoreBuilder {
 public:
  SpotStoreBuilder();  // starts with no sequences
  void add_spot(const Spot& spot);
  void close_sequence();  // the spots added since the last close form the next sequence
  int open_sequence() const { return G.NSEQ + 1; }  // number the sequence being filled will get
  int spot_count() const { return spots_; }

 private:
  int spots_ = 0;
  int first_open_ = 1;
};

// Appends the sequence of spots first..last to the sequence table.
void add_sequence(int first, int last);

// Image files 1..nfiles numbered first_number, first_number + 1, ..., all at scale 1.
void set_image_files(int nfiles, int first_number);

// Nominal spectrum table with `values` at start, start + step, ...
void set_spectrum(double start, double step, const std::vector<double>& values);

// A spot model whose only factors are the Lorentz factor and the file scale: flat nominal
// spectrum and spline, no efficiency, absorption or extinction correction.  A spot at the
// detector centre then has the factor wav^4 / sin^2(tth/2) times its file scale.
void set_lorentz_only_model();

// Every refinable correction off (file scale, wavelength, efficiency, absorption, extinction): the
// spot factor is the Lorentz factor times the nominal spectrum and the fixed detector efficiency.
void switch_off_corrections();

}  // namespace velno::test
