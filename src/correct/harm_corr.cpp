#include "src/correct/harm_corr.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/correct/isig_adjust.hpp"
#include "src/model/lsq.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kDistributionB = 0.2631906816;
constexpr double kStrongSigmas = 10.0;
constexpr int kImaxRank = 3;  // Imax is the third largest strong intensity
constexpr double kSpectrumFloor = 1.1e-6;
constexpr double kModelError = 0.1;  // relative error of the harmonic model, added in quadrature
constexpr double kMaxReportedCorrection = 999.9;
constexpr int kCoarseLowExponent = -3, kCoarseHighExponent = 3;
constexpr int kRefinePasses = 8;
constexpr double kRefineStartStep = 10.0;
constexpr int kTwoOrders = 2;                    // IMULT of a spot whose ray carries a second order
constexpr double kMaxJointCorrelation = 0.999;  // |correlation| of I(h), I(2h) that still separates them
constexpr double kJointSignificance = 3.0;       // a joint I(2h) below this many esds is insignificant
constexpr int kMaxJointSteps = 10;               // Gauss-Newton steps of the joint solution
constexpr double kJointTolerance = 1e-8;         // relative step that ends them
constexpr double kSatelliteWavRatio = 0.5;       // a satellite's other order is taken at wav/2
constexpr int kMostOrdersToAllowed = 6;          // every sixth multiple passes any centring

// d-spacing of a sequence, from its first spot.
double sequence_d_spacing(int iseq) {
  const int j = G.SEQ_FIRST[iseq];
  return G.WAV[j] / (2.0 * std::sin(0.5 * G.TTH[j] * kRadPerDeg));
}

// The other order on the ray of a spot; a satellite's is taken at half its wavelength.
OtherOrder spot_other_order(int spot) {
  const Hkl& h = G.HKL[spot];
  if (is_satellite(spot)) return {Hkl{2 * h[0], 2 * h[1], 2 * h[2]}, kSatelliteWavRatio};
  return other_order(h);
}

// d-spacing of the other order of a sequence's reflection.
double other_order_d_spacing(int iseq) {
  return sequence_d_spacing(iseq) * spot_other_order(G.SEQ_FIRST[iseq]).wav_ratio;
}

double estimated_harmonic_intensity(double imax, double dh) { return imax * std::exp(-kDistributionB / (dh * dh)); }

// What the trial fits of one sequence reuse, since no parameter and no input of its spots changes
// while it is fitted: the spot factors at the spots' wavelengths and at half of them (0 where the
// nominal spectrum is at its floor), and the observed counts, indexed from the first spot.
struct SequenceTrials {
  int iseq = 0, first = 0, last = 0;
  std::vector<double> factor, harmonic_factor, harmonic_wav, observed;
};

SequenceTrials sequence_trials(int iseq) {
  SequenceTrials t;
  t.iseq = iseq;
  t.first = G.SEQ_FIRST[iseq];
  t.last = G.SEQ_LAST[iseq];
  sequence_spot_factors(t.first, t.last, t.factor);
  for (int j = t.first; j <= t.last; ++j) {
    t.harmonic_factor.push_back(harmonic_counts(0.0, j).slope);
    t.harmonic_wav.push_back(other_order_wavelength(j));
    t.observed.push_back(G.IOBS[j]);
  }
  return t;
}

// The observed counts back in the store and the sequence's calculated counts merged from them.
void restore_sequence(const SequenceTrials& t) {
  for (int j = t.first; j <= t.last; ++j) G.IOBS[j] = t.observed[static_cast<std::size_t>(j - t.first)];
  merge_with_spot_factors(G.COUNTS_SEQ[t.iseq], t.first, t.last, t.factor);
}

double sequence_chi_square(int first, int last) {
  double chi = 0.0;
  for (int j = first; j <= last; ++j) {
    if (G.ISIG[j] < 0.0) continue;
    const double r = (G.ICALC[j] - G.IOBS[j]) / G.ISIG[j];
    chi += r * r;
  }
  return chi;
}

// Chi-square of a sequence merged after subtracting from its observed counts a harmonic of the
// given intensity; the store keeps the subtracted counts until restore_sequence.
double trial_chi_square(double harmonic_intensity, const SequenceTrials& t) {
  for (int j = t.first; j <= t.last; ++j) {
    const auto k = static_cast<std::size_t>(j - t.first);
    G.IOBS[j] = t.observed[k] - counts_of_factor(t.harmonic_factor[k], harmonic_intensity, t.harmonic_wav[k], j);
  }
  merge_with_spot_factors(G.COUNTS_SEQ[t.iseq], t.first, t.last, t.factor);
  return sequence_chi_square(t.first, t.last);
}

// Model factor of a spot at an intensity (the derivative stands in at zero intensity).
double spot_model_factor(int spot, double intensity) {
  double icalc = 0.0, dcalc = 0.0;
  DERIV_COUNTS_SEQ(icalc, dcalc, intensity, spot);
  return intensity != 0.0 ? icalc / intensity : dcalc;
}

double relative_model_error(const HarmFit& fit) {
  const double r = fit.alpha_esd / fit.alpha;
  return std::sqrt(r * r + kModelError * kModelError);
}

std::string value_with_esd(double value, double esd) { return fmt_f(value, 8, 1) + "(" + fmt_f(esd, 5, 1) + ")"; }

// The listing block of one sequence: each spot's counts before and after the correction and the
// harmonic part, all divided by the spot's model factor; dh is the harmonic's d-spacing.
void list_sequence(std::ostream& out, int iseq, double iest, const HarmFit& fit, double dh) {
  out << '\n';
  const double intensity = G.COUNTS_SEQ[iseq];
  const double err = relative_model_error(fit);
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    const double f = spot_model_factor(j, intensity);
    const double old_value = G.IOBS[j] / f;
    const double old_esd = std::fabs(G.ISIG[j]) / f;
    const double harmonic = CALC_ICALC_WAV2(fit.alpha * iest, j) / f;
    const double harmonic_esd = harmonic * err;
    const Hkl& hkl = G.HKL[j];
    out << fmt_i(hkl[0], 4) << fmt_i(hkl[1], 4) << fmt_i(hkl[2], 4) << fmt_f(G.WAV[j], 8, 3) << "   "
        << value_with_esd(old_value, old_esd)
        << value_with_esd(old_value - harmonic, std::sqrt(old_esd * old_esd + harmonic_esd * harmonic_esd))
        << value_with_esd(harmonic, harmonic_esd) << '\n';
  }
  out << "    Refined alpha =" << fmt_f(fit.alpha, 6, 2) << "(" << fmt_f(fit.alpha_esd, 6, 2)
      << ")  for harmonic d-spacing =" << fmt_f(dh, 6, 2) << '\n';
}

// Subtracts from a spot the counts of one estimate that corrects its whole sequence, and gives it
// that estimate's uncertainty as the error it shares with the other spots; counts the correction
// in the spot's esd with that share, unless the spot is excluded.
void subtract_shared_correction(int spot, double counts, double shared_esd) {
  G.IOBS[spot] -= counts;
  G.ISIG_SHARED[spot] = shared_esd;
  if (G.ISIG[spot] < 0.0) return;
  const double esd = std::hypot(G.ISIG[spot], shared_esd);
  G.HARM_CORR_MAX = std::max(G.HARM_CORR_MAX, counts / esd);
  if (counts >= esd) ++G.HARM_NCORR;
}

// Subtracts the fitted harmonic from every spot of a sequence, with its uncertainty shared by all.
void subtract_harmonic(int iseq, double iest, const HarmFit& fit) {
  const double err = relative_model_error(fit);
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    const double c = CALC_ICALC_WAV2(fit.alpha * iest, j);
    subtract_shared_correction(j, c, c * err);
  }
}

void log_distribution_table() {
  log_line("Assumed intensity distribution versus d-spacing");
  const double r2 = std::numbers::sqrt2;
  const std::array<double, 9> d = {4.0, 2.0 * r2, 2.0, r2, 1.0, 1.0 / r2, 0.5, 1.0 / (2.0 * r2), 0.25};
  std::string spacings(5, ' ');
  std::string values(5, ' ');
  for (const double x : d) {
    spacings += fmt_f(x, 6, 2);
    values += fmt_i(round_half_away(1000.0 * std::exp(-kDistributionB / (x * x))), 6);
  }
  log_line(spacings);
  log_line(values);
}

// The fits of every sequence of two or more spots, at the estimated harmonic intensities, on
// parallel threads: a fit touches only the spots of its own sequence.
std::vector<HarmFit> fit_all_sequences(const std::vector<double>& iest) {
  std::vector<HarmFit> fits(static_cast<std::size_t>(G.NSEQ) + 1);
  for_each_sequence_in_parallel([&](int iseq) {
    if (G.SEQ_LAST[iseq] > G.SEQ_FIRST[iseq]) fits[iseq] = FIT_HARM_INTS(iseq, iest[iseq]);
  });
  return fits;
}

struct CorrectionCounts {
  int significant = 0;
  int rejected = 0;
  int corrected = 0;
};

CorrectionCounts correct_all_sequences(const std::vector<double>& iest, const std::vector<HarmFit>& fits,
                                       std::ostream* listing) {
  CorrectionCounts counts;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    if (!(fits[iseq].alpha_esd > 0.0)) continue;
    ++counts.significant;
    if (HARMONIC_CORR_INTS(iseq, iest[iseq], fits[iseq], listing)) {
      ++counts.corrected;
    } else {
      ++counts.rejected;
    }
  }
  return counts;
}

// ---- Deconvolution.

bool has_two_order_spot(int iseq) {
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (is_two_order(j)) return true;
  }
  return false;
}

// Representative hkl of a sequence's group and of the group of its other order.
Hkl group_hkl(int iseq) { return CALC_EQUIV_HKL(G.HKL[G.SEQ_FIRST[iseq]]); }

Hkl other_order_group_hkl(int iseq) { return CALC_EQUIV_HKL(other_order(G.HKL[G.SEQ_FIRST[iseq]]).hkl); }

// The sequences of main reflections by the representative hkl of their group.
std::map<Hkl, int> main_sequences_by_hkl() {
  std::map<Hkl, int> groups;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    if (!is_satellite(G.SEQ_FIRST[iseq])) groups.emplace(group_hkl(iseq), iseq);
  }
  return groups;
}

// Sequences 1..NSEQ in increasing d-spacing (equal spacings in sequence order).
std::vector<int> sequences_by_d_spacing() {
  std::vector<int> order(static_cast<std::size_t>(G.NSEQ));
  std::vector<double> d(static_cast<std::size_t>(G.NSEQ) + 1);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    order[static_cast<std::size_t>(iseq - 1)] = iseq;
    d[static_cast<std::size_t>(iseq)] = sequence_d_spacing(iseq);
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d[a] < d[b]; });
  return order;
}

// A known intensity of the other order and where it came from, for the listing.
struct SecondOrder {
  double intensity = 0.0, esd = 0.0;
  const char* source = "";
};

// Subtracts the part of the other order from the two-order spots of a sequence, each sharing its
// uncertainty, and merges the sequence again; returns the number of spots corrected.
int subtract_second_order(int iseq, const SecondOrder& h2, std::ostream* listing) {
  if (listing) *listing << '\n';
  int corrected = 0;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (!is_two_order(j)) continue;
    const HarmonicCounts c = harmonic_counts(h2.intensity, j);
    const double added = c.slope * h2.esd;
    const double isig = G.ISIG[j];
    if (listing) {
      const double f = spot_model_factor(j, G.COUNTS_SEQ[iseq]);
      const Hkl& hkl = G.HKL[j];
      const double old_esd = std::fabs(isig) / f, part_esd = std::fabs(added) / f;
      *listing << fmt_i(hkl[0], 4) << fmt_i(hkl[1], 4) << fmt_i(hkl[2], 4) << fmt_f(G.WAV[j], 8, 3) << "   "
               << value_with_esd(G.IOBS[j] / f, old_esd)
               << value_with_esd((G.IOBS[j] - c.counts) / f, std::hypot(old_esd, part_esd))
               << value_with_esd(c.counts / f, part_esd) << '\n';
    }
    subtract_shared_correction(j, c.counts, added);
    ++corrected;
  }
  G.COUNTS_SEQ[iseq] = CALC_COUNTS_SEQ(G.COUNTS_SEQ[iseq], G.SEQ_FIRST[iseq], G.SEQ_LAST[iseq]);
  if (listing) {
    *listing << "    Other order" << hkl_fields(other_order(G.HKL[G.SEQ_FIRST[iseq]]).hkl) << ": I ="
             << value_with_esd(h2.intensity, h2.esd) << h2.source << '\n';
  }
  return corrected;
}

// Normal equations of the joint solution of I(h) and I(2h) at given values, with the residuals
// of the counts there.
struct JointNormals {
  double n11 = 0.0, n12 = 0.0, n22 = 0.0, b1 = 0.0, b2 = 0.0;
  int used = 0;
  double determinant() const { return n11 * n22 - n12 * n12; }
  // Two spots or more, both intensities acting, and not so correlated that they cannot be told apart.
  bool separable() const {
    return used >= 2 && n11 > 0.0 && n22 > 0.0 && n12 * n12 <= kMaxJointCorrelation * kMaxJointCorrelation * n11 * n22;
  }
};

JointNormals joint_normals(int iseq, double intensity, double harmonic) {
  JointNormals n;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (!(G.ISIG[j] > 0.0)) continue;
    const double w = 1.0 / (G.ISIG[j] * G.ISIG[j]);
    double counts = 0.0, d1 = 0.0;
    DERIV_COUNTS_SEQ(counts, d1, intensity, j);
    const HarmonicCounts other = is_two_order(j) ? harmonic_counts(harmonic, j) : HarmonicCounts{};
    const double r = G.IOBS[j] - counts - other.counts;
    n.n11 += w * d1 * d1;
    n.n12 += w * d1 * other.slope;
    n.n22 += w * other.slope * other.slope;
    n.b1 += w * d1 * r;
    n.b2 += w * other.slope * r;
    ++n.used;
  }
  return n;
}

// Excludes the valid two-order spots of a sequence, whose share of the other order nothing
// measures, and merges the rest again; returns the number excluded.
int leave_out_two_order_spots(int iseq) {
  int excluded = 0;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (!is_two_order(j) || G.ISIG[j] < 0.0) continue;
    G.ISIG[j] = -G.ISIG[j];
    ++excluded;
  }
  G.COUNTS_SEQ[iseq] = CALC_COUNTS_SEQ(G.COUNTS_SEQ[iseq], G.SEQ_FIRST[iseq], G.SEQ_LAST[iseq]);
  return excluded;
}

// Corrects one sequence with a two-order spot, from the 2h sequence when there is one with a valid
// spot, otherwise from the joint solution when the spots separate I(h) and I(2h).
void deconvolve_sequence(int iseq, const std::map<Hkl, int>& groups, DeconvolutionCounts& counts,
                         std::ostream* listing) {
  const auto found = groups.find(other_order_group_hkl(iseq));
  const double measured_esd = found == groups.end() ? -1.0 : CALC_DCOUNTS_SEQ(found->second);
  if (measured_esd >= 0.0) {
    ++counts.measured_2h;
    const SecondOrder h2{G.COUNTS_SEQ[found->second], measured_esd, "  from its merged group"};
    counts.measured_other_orders[found->first] = h2.intensity;
    counts.spots += subtract_second_order(iseq, h2, listing);
    return;
  }
  // An insignificant I(2h) is subtracted all the same: leaving it would leave its expected
  // contamination in I(h), while its esd carries the uncertainty honestly.
  const JointHarmonic joint = solve_joint_harmonic(iseq);
  if (!joint.separable) {
    ++counts.inseparable;
    counts.left_out += leave_out_two_order_spots(iseq);
    if (listing) {
      *listing << '\n' << hkl_fields(group_hkl(iseq)) << "    two-order spots left out: I(h) and I(2h) not separable\n";
    }
    return;
  }
  ++counts.joint;
  if (joint.harmonic < kJointSignificance * joint.harmonic_esd) ++counts.insignificant;
  const SecondOrder h2{joint.harmonic, joint.harmonic_esd, "  solved together with I(h)"};
  counts.spots += subtract_second_order(iseq, h2, listing);
}

// The corrected-spot count and largest correction, with the merge statistics when a spot moved
// by at least its esd, and the advice to switch the correction off when none did.
void log_significance() {
  if (G.HARM_NCORR > 0) {
    log_line(fmt_count(G.HARM_NCORR, 6) + " hkls corrected by > 1 esd   Max. correction =" +
             fmt_f(std::min(kMaxReportedCorrection, G.HARM_CORR_MAX), 5, 1) + " esds");
    screen_line("");
    screen_line("Merge statistics after harmonic (wav/2) correction:");
    PRINT_LSQ_MERGE();
    log_line("");
    log_line("Merge statistics after harmonic correction:");
    LOG_LSQ_MERGE();
  } else {
    log_line("");
    log_line("No significant harmonic contamination detected, suggest disabling correction");
  }
}

void log_outcome(const CorrectionCounts& counts) {
  log_line("Alpha esd limit set by HARM_CUTOFF_MULT=" + fmt_f(G.opt.HARM_CUTOFF_MULT, 6, 2));
  log_line("Limit increase linearly for d-space > 1");
  log_line("   Alpha is the ratio of harmonic intensity to max. intensity estimate");
  log_line("");
  log_line(fmt_count(G.NSEQ - counts.significant, 5) + " equivalence groups with insignificant contamination");
  log_line(fmt_count(counts.rejected, 5) + " equivalence groups with alpha exceeding limit");
  log_line(fmt_count(counts.corrected, 5) + " equivalence groups corrected using linear regression");
  log_significance();
}

void log_deconvolution(const DeconvolutionCounts& counts) {
  log_line("Two-order spots (IMULT = 2) corrected with the measured intensity of 2h");
  log_line("");
  log_line(fmt_count(G.NSEQ - counts.two_order_groups, 5) + " equivalence groups without two-order spots");
  log_line(fmt_count(counts.measured_2h, 5) + " equivalence groups corrected with the merged 2h group");
  log_line(fmt_count(counts.joint, 5) + " equivalence groups corrected with I(h) and I(2h) solved together");
  log_line(fmt_count(counts.insignificant, 5) + "   of them with I(2h) below" + fmt_f(kJointSignificance, 4, 1) + " esds");
  log_line(fmt_count(counts.inseparable, 5) + " equivalence groups left: no 2h group, I(h) and I(2h) not separable");
  log_line(fmt_count(counts.left_out, 5) + "   their two-order spots left out of the merged and unmerged data");
  log_line(fmt_count(counts.spots, 5) + " two-order spots corrected");
  if (G.IDATA_MODE == DATA_MODE_MODULATED) log_line("  Modulation satellites are not corrected");
  log_significance();
}

void close_listing(std::optional<AtomicFile>& listing) {
  if (!listing) return;
  log_line("");
  log_line(std::string("Details of corrections written to \"") + HARM_LISTING_FILE + "\"");
  listing->commit();
}

}  // namespace

IntensityDistribution CALC_Q_DISTRIB() {
  std::array<double, kImaxRank> largest = {-1.0, -2.0, -3.0};
  IntensityDistribution dist;
  std::vector<double> esd;
  CALC_ALL_DCOUNTS_SEQ(esd);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const double intensity = G.COUNTS_SEQ[iseq];
    if (intensity < kStrongSigmas * esd[iseq]) continue;
    ++dist.nstrong;
    if (intensity <= largest[kImaxRank - 1]) continue;
    largest[kImaxRank - 1] = intensity;
    std::sort(largest.begin(), largest.end(), std::greater<>());
  }
  dist.imax = largest[kImaxRank - 1];
  dist.b = kDistributionB;
  log_distribution_table();
  return dist;
}

namespace {

// A reflection hkl = order * primitive on its ray: order the greatest common divisor of the indices.
struct RayPosition {
  int order = 1;
  Hkl primitive{};
  Hkl multiple(int n) const { return Hkl{n * primitive[0], n * primitive[1], n * primitive[2]}; }
};

RayPosition ray_position(const Hkl& hkl) {
  const int g = std::max(1, std::gcd(std::gcd(hkl[0], hkl[1]), hkl[2]));
  return {g, Hkl{hkl[0] / g, hkl[1] / g, hkl[2] / g}};
}

}  // namespace

OtherOrder other_order(const Hkl& hkl) {
  const RayPosition ray = ray_position(hkl);
  const int g = ray.order;
  OtherOrder other;
  for (int n = g + 1; n <= g + kMostOrdersToAllowed; ++n) {
    other.hkl = ray.multiple(n);
    other.wav_ratio = static_cast<double>(g) / n;
    if (centring_allows(G.ICENTRE, other.hkl)) break;
  }
  return other;
}

HarmonicRange harmonic_range(const Hkl& hkl, double wav, double wav_lo, double wav_hi) {
  const RayPosition ray = ray_position(hkl);
  const int g = ray.order;
  HarmonicRange range{g, g};
  // Order n lies at g wav / n: inside the band for g wav / wav_hi <= n <= g wav / wav_lo.
  const double ray_wav = g * wav;
  if (!(wav_lo > 0.0) || !(wav_hi >= wav_lo)) return range;
  const int first = std::max(1, static_cast<int>(std::ceil(ray_wav / wav_hi)));
  const int last = static_cast<int>(std::floor(ray_wav / wav_lo));
  for (int n = first; n <= last; ++n) {
    if (!centring_allows(G.ICENTRE, ray.multiple(n))) continue;
    range.lowest = std::min(range.lowest, n);
    range.highest = std::max(range.highest, n);
  }
  return range;
}

HarmonicCounts harmonic_counts(double intensity, int spot) {
  if (CALC_WAV_ROUGH(G.WAV[spot]) < kSpectrumFloor) return {};
  HarmonicCounts c;
  counts_at_wavelength(c.counts, c.slope, intensity, spot, other_order_wavelength(spot));
  return c;
}

bool is_two_order(int spot) { return G.IMULT[spot] == kTwoOrders; }

double other_order_wavelength(int spot) { return G.WAV[spot] * spot_other_order(spot).wav_ratio; }

double CALC_ICALC_WAV2(double intensity, int spot) { return harmonic_counts(intensity, spot).counts; }

double FIT_HARM_FUNC(double alpha, int iseq, double iest) {
  const SequenceTrials trials = sequence_trials(iseq);
  const double chi = trial_chi_square(alpha * iest, trials);
  restore_sequence(trials);
  return chi;
}

HarmFit FIT_HARM_INTS(int iseq, double iest) {
  const SequenceTrials trials = sequence_trials(iseq);
  const auto chi_square = [&](double alpha) { return trial_chi_square(alpha * iest, trials); };
  // Coarse search over decades; the first trial starts the search so that alpha is always set.
  double alpha = std::pow(10.0, kCoarseLowExponent);
  double best = chi_square(alpha);
  for (int g = kCoarseLowExponent + 1; g <= kCoarseHighExponent; ++g) {
    const double trial = std::pow(10.0, g);
    const double chi = chi_square(trial);
    if (chi < best) {
      best = chi;
      alpha = trial;
    }
  }
  // Bisection of the decade in the logarithm of alpha.
  double step = kRefineStartStep;
  double lower = 0.0, upper = 0.0, best_before = best;
  for (int pass = 1; pass <= kRefinePasses; ++pass) {
    step = std::sqrt(step);
    lower = chi_square(alpha / step);
    upper = chi_square(alpha * step);
    best_before = best;
    if (upper > lower) {
      if (lower < best) {
        best = lower;
        alpha /= step;
      }
    } else if (upper < best) {
      best = upper;
      alpha *= step;
    }
  }
  restore_sequence(trials);
  const double curvature = 0.5 * (lower + upper) - best_before;
  HarmFit fit;
  if (!(curvature > 0.0)) return fit;
  fit.alpha = alpha;
  fit.alpha_esd = (step - 1.0) * alpha / std::sqrt(curvature);
  if (fit.alpha_esd > fit.alpha) fit.alpha_esd = -1.0;
  return fit;
}

bool HARMONIC_CORR_INTS(int iseq, double iest, const HarmFit& fit, std::ostream* listing) {
  const double d = sequence_d_spacing(iseq);
  const double limit = G.opt.HARM_CUTOFF_MULT * (1.0 + 2.0 * std::max(0.0, d - 1.0));
  if (listing) list_sequence(*listing, iseq, iest, fit, other_order_d_spacing(iseq));
  if (fit.alpha_esd > limit) {
    if (listing) *listing << "    Correction rejected: Alpha esd >" << fmt_f(limit, 6, 2) << '\n';
    return false;
  }
  const double old_intensity = G.COUNTS_SEQ[iseq];
  const double old_esd = CALC_DCOUNTS_SEQ(iseq);
  subtract_harmonic(iseq, iest, fit);
  G.COUNTS_SEQ[iseq] = CALC_COUNTS_SEQ(G.COUNTS_SEQ[iseq], G.SEQ_FIRST[iseq], G.SEQ_LAST[iseq]);
  const double new_esd = CALC_DCOUNTS_SEQ(iseq);
  if (listing) {
    *listing << "    Merged results" << value_with_esd(old_intensity, old_esd) << "  >>"
             << value_with_esd(G.COUNTS_SEQ[iseq], new_esd) << '\n';
  }
  OUTPUT_HARM_COUNTS(iseq, iest, fit);
  return true;
}

void OUTPUT_HARM_COUNTS(int iseq, double iest, const HarmFit& fit) {
  const double intensity = fit.alpha * iest;
  double x = 0.0;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    x = std::max(x, CALC_EXTI_FACTOR(intensity, other_order_wavelength(j), G.TTH[j]));
  }
  const double exti = extinction_error_share(x) * G.opt.EXTI_ERR * intensity;
  const double esd = std::hypot(fit.alpha_esd * iest, exti);
  const int first = G.SEQ_FIRST[iseq];
  const Hkl representative = CALC_EQUIV_HKL(G.HKL[first]);
  const Hkl hkl = is_satellite(first) ? Hkl{2 * representative[0], 2 * representative[1], 2 * representative[2]}
                                      : other_order(representative).hkl;
  log_line(hkl_fields(hkl) + fmt_f(10.0 * intensity, 8, 1) + fmt_f(10.0 * esd, 8, 1));
}

JointHarmonic solve_joint_harmonic(int iseq) {
  // Gauss-Newton on counts_j = m1_j(I(h)) + m2_j(I(2h)), the model counts of the spot and of its
  // other order (m2 = 0 for a spot of one order), weighted by 1/ISIG^2: without extinction the
  // first step is exact, with it each order's counts keep their own extinction.
  double intensity = G.COUNTS_SEQ[iseq], harmonic = 0.0;
  JointHarmonic joint;
  for (int step = 1; step <= kMaxJointSteps; ++step) {
    const JointNormals n = joint_normals(iseq, intensity, harmonic);
    if (!n.separable()) return joint;
    const double det = n.determinant();
    const double d1 = (n.n22 * n.b1 - n.n12 * n.b2) / det;
    const double d2 = (n.n11 * n.b2 - n.n12 * n.b1) / det;
    intensity += d1;
    harmonic += d2;
    if (std::fabs(d1) <= kJointTolerance * std::fabs(intensity) &&
        std::fabs(d2) <= kJointTolerance * std::max(std::fabs(harmonic), std::fabs(intensity))) {
      break;
    }
  }
  const JointNormals n = joint_normals(iseq, intensity, harmonic);
  if (!n.separable()) return joint;
  joint.separable = true;
  joint.intensity = intensity;
  joint.harmonic = harmonic;
  joint.esd = std::sqrt(n.n22 / n.determinant());
  joint.harmonic_esd = std::sqrt(n.n11 / n.determinant());
  return joint;
}

DeconvolutionCounts DECONVOLVE_HARMONICS(std::ostream* listing) {
  const std::map<Hkl, int> groups = main_sequences_by_hkl();
  DeconvolutionCounts counts;
  for (const int iseq : sequences_by_d_spacing()) {
    if (is_satellite(G.SEQ_FIRST[iseq]) || !has_two_order_spot(iseq)) continue;
    ++counts.two_order_groups;
    deconvolve_sequence(iseq, groups, counts, listing);
  }
  return counts;
}

void HARMONIC_CORR() {
  log_heading("Correction for harmonic (wav/2) contribution");
  log_line("");
  G.HARM_NCORR = 0;
  G.HARM_CORR_MAX = -1e-6;
  std::optional<AtomicFile> listing;
  if (G.opt.IVERBOSE != 0) {
    listing.emplace(HARM_LISTING_FILE);
    listing->stream() << "   H   K   L    wav    Ints (   Old,          New,         Wav/2 )\n";
  }
  if (G.opt.IHARM_OPT == HARM_METHOD_DECONVOLVE) {
    log_deconvolution(DECONVOLVE_HARMONICS(listing ? &listing->stream() : nullptr));
    close_listing(listing);
    return;
  }
  const IntensityDistribution dist = CALC_Q_DISTRIB();
  if (dist.nstrong < kImaxRank) {
    log_line("WARNING: Fewer than" + fmt_i(kImaxRank, 2) +
             " strong equivalence groups (I > 10 sig), harmonic correction not possible");
    if (listing) listing->commit();
    return;
  }
  std::vector<double> iest(static_cast<std::size_t>(G.NSEQ) + 1);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    iest[iseq] = estimated_harmonic_intensity(dist.imax, other_order_d_spacing(iseq));
  }
  const std::vector<HarmFit> fits = fit_all_sequences(iest);
  const CorrectionCounts counts = correct_all_sequences(iest, fits, listing ? &listing->stream() : nullptr);
  log_outcome(counts);
  close_listing(listing);
}

}  // namespace velno
