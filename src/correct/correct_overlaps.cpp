// The screening of overlapped twin spots before the final merge (part of the correct_data module).
// The twin factor merges an overlap as (1 + r) times its reflection, which holds only
// where the reflection of twin 2 under it is equivalent; the data show where that is so.
#include <algorithm>
#include <cmath>
#include <vector>

#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "src/correct/correct_data.hpp"
#include "src/model/calc_counts.hpp"

namespace velno {

namespace {

constexpr int kOverlapItwin = 12;

bool is_valid_overlap(int spot) { return G.ITWIN[spot] == kOverlapItwin && G.ISIG[spot] >= 0.0; }

// The merge of one sequence's valid spots other than its overlaps and the esd of that intensity.
struct Reference {
  double intensity = 0.0, esd = 0.0;
};

// The overlaps of the sequence are left out for the merge and put back afterwards.
Reference reference_without_overlaps(int iseq, const std::vector<int>& overlaps) {
  const int first = G.SEQ_FIRST[iseq], last = G.SEQ_LAST[iseq];
  for (int j : overlaps) G.ISIG[j] = -G.ISIG[j];
  const double intensity = CALC_COUNTS_SEQ(G.COUNTS_SEQ[iseq], first, last);
  double curvature = 0.0;
  for (int j = first; j <= last; ++j) {
    if (G.ISIG[j] < 0.0) continue;
    double icalc = 0.0, dcalc = 0.0;
    DERIV_COUNTS_SEQ(icalc, dcalc, intensity, j);
    curvature += dcalc * dcalc / (G.ISIG[j] * G.ISIG[j]);
  }
  for (int j : overlaps) G.ISIG[j] = -G.ISIG[j];
  return {intensity, 1.0 / std::sqrt(std::max(1e-30, curvature))};
}

// An overlapped spot's counts against those its reflection's other spots predict for it.
struct OverlapResidual {
  int spot = 0;
  double residual = 0.0;   // IOBS - ICALC at the reference intensity
  double slope = 0.0;      // DCALC there
  double deviation = 0.0;  // overlap_deviation
};

OverlapResidual overlap_residual(int spot, const Reference& reference) {
  double icalc = 0.0, dcalc = 0.0;
  DERIV_COUNTS_SEQ(icalc, dcalc, reference.intensity, spot);
  return {spot, G.IOBS[spot] - icalc, dcalc, overlap_deviation(spot, reference.intensity, reference.esd)};
}

// How far the overlaps taken together are from the reference.  The overlaps of one reflection
// often hold the same reflection of twin 2, so deviations within the limit one by one can add up:
// this is the deviation in esds of the intensity they give together from the reference, and, where
// they outweigh the reference, the shift they would give the merged intensity in its own esds
// (a bias the reference cannot see must not move the merge by more than the limit).
double joint_deviation(const std::vector<OverlapResidual>& overlaps, const Reference& reference) {
  double gradient = 0.0, weight = 0.0;
  for (const OverlapResidual& r : overlaps) {
    const double w = 1.0 / (G.ISIG[r.spot] * G.ISIG[r.spot]);
    gradient += r.residual * r.slope * w;
    weight += r.slope * r.slope * w;
  }
  weight = std::max(1e-30, weight);
  const double reference_weight = 1.0 / (reference.esd * reference.esd);
  const double offset = gradient / weight;
  const double deviation = offset / std::sqrt(1.0 / weight + 1.0 / reference_weight);
  return deviation * std::max(1.0, std::sqrt(weight / reference_weight));
}

// The overlap that deviates most in the direction of the joint deviation.
std::vector<OverlapResidual>::iterator farthest_in_direction(std::vector<OverlapResidual>& overlaps, double joint) {
  return std::max_element(overlaps.begin(), overlaps.end(), [joint](const OverlapResidual& a, const OverlapResidual& b) {
    return std::copysign(1.0, joint) * a.deviation < std::copysign(1.0, joint) * b.deviation;
  });
}

void hold_out(int spot) {
  G.ISIG[spot] = -G.ISIG[spot];
  G.HELD_OUT_OVERLAP[spot] = 1;
}

// Screens the overlaps of one sequence; returns its share of the counts.
OverlapScreening screen_sequence(int iseq) {
  OverlapScreening result;
  std::vector<int> overlaps;
  int others = 0;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (is_valid_overlap(j)) {
      overlaps.push_back(j);
    } else if (G.ISIG[j] >= 0.0) {
      ++others;
    }
  }
  if (overlaps.empty()) return result;
  if (others == 0) {
    for (int j : overlaps) hold_out(j);
    result.unchecked = static_cast<int>(overlaps.size());
    result.unchecked_reflections = 1;
    return result;
  }
  const Reference reference = reference_without_overlaps(iseq, overlaps);
  std::vector<OverlapResidual> agreeing;
  for (int j : overlaps) {
    const OverlapResidual r = overlap_residual(j, reference);
    if (std::fabs(r.deviation) <= kOverlapAgreementEsds) {
      agreeing.push_back(r);
    } else {
      hold_out(j);
      ++result.disagreeing;
    }
  }
  while (!agreeing.empty() && std::fabs(joint_deviation(agreeing, reference)) > kOverlapAgreementEsds) {
    const auto farthest = farthest_in_direction(agreeing, joint_deviation(agreeing, reference));
    hold_out(farthest->spot);
    ++result.disagreeing;
    agreeing.erase(farthest);
  }
  result.merged = static_cast<int>(agreeing.size());
  return result;
}

void log_screening(const OverlapScreening& s) {
  log_line("");
  log_line("Overlapped twin spots tested against the other spots of their reflection (limit" +
           fmt_f(kOverlapAgreementEsds, 4, 1) + " esd):");
  log_line(fmt_count(s.merged, 7) + " agree and are merged");
  log_line(fmt_count(s.disagreeing, 7) + " disagree and are left out of the merge");
  log_line(fmt_count(s.unchecked, 7) + " belong to " + fmt_count(s.unchecked_reflections, 5) +
           " reflections without other spots, left out of the merged files");
  if (s.unchecked_reflections > 0) {
    screen_line(fmt_count(s.unchecked_reflections, 6) +
                " reflections measured only in overlapped twin spots are left out of the merged files");
  }
}

}  // namespace

double overlap_deviation(int spot, double reference_intensity, double reference_esd) {
  double icalc = 0.0, dcalc = 0.0;
  DERIV_COUNTS_SEQ(icalc, dcalc, reference_intensity, spot);
  const double isig = G.ISIG[spot];
  const double spread = dcalc * reference_esd;
  return (G.IOBS[spot] - icalc) / std::sqrt(isig * isig + spread * spread);
}

OverlapScreening SCREEN_TWIN_OVERLAPS() {
  G.HELD_OUT_OVERLAP.assign(static_cast<std::size_t>(spots_in_sequences()) + 1, 0);
  OverlapScreening total;
  if (G.IDATA_MODE != DATA_MODE_TWINNED) return total;
  if (G.FLAGS.merge_all_overlaps) {
    log_line("");
    log_line("Overlapped twin spots merged with their reflection as (1 + twin ratio) times its intensity");
    return total;
  }
  std::vector<OverlapScreening> by_sequence(static_cast<std::size_t>(G.NSEQ) + 1);
  for_each_sequence_in_parallel([&](int iseq) { by_sequence[static_cast<std::size_t>(iseq)] = screen_sequence(iseq); });
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const OverlapScreening& s = by_sequence[static_cast<std::size_t>(iseq)];
    total.merged += s.merged;
    total.disagreeing += s.disagreeing;
    total.unchecked += s.unchecked;
    total.unchecked_reflections += s.unchecked_reflections;
  }
  log_screening(total);
  return total;
}

bool is_twin_overlap(int spot) {
  return G.IDATA_MODE == DATA_MODE_TWINNED && G.ITWIN[static_cast<std::size_t>(spot)] == kOverlapItwin;
}

bool is_held_out_overlap(int spot) {
  const auto j = static_cast<std::size_t>(spot);
  return j < G.HELD_OUT_OVERLAP.size() && G.HELD_OUT_OVERLAP[j] != 0;
}

}  // namespace velno
