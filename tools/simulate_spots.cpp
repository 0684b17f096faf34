/*
 * Turns a simulated Laue experiment into a list of detector spots with counts, esds and statuses.
 * set_up_truth must run first: it fills the cell, source band, detector radius, spline,
 * calibration table and file scales that simulate_spots then reads from the same DataSet. For each
 * image the lattice points become rays, the rays become spot lines, and each line gets a run of
 * entries in the shared contributions list. Once all images are recorded, the intensity scale is
 * fixed from the strongest spot; noise, rejects and statuses follow in that order. Wavelengths and
 * positions are rounded to their text fields and read back before any factor is calculated, so the
 * expected counts follow the written values.
 */
#include "tools/simulate_spots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "tools/simulate_physics.hpp"

namespace velno::sim {

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr int kNumX = 4000, kNumY = 2000;
// Spots closer than this to the direct beam fall into the detector's entry hole.
constexpr double kMinTwoTheta = 8.0;
// The intensity scale puts the strongest expected counts here, so that counts (7 columns) and
// esds (6 columns) keep inside their fields with room for the noise.
constexpr double kTargetMaxCounts = 4.0e6;
constexpr long long kMaxEsdField = 999999;
// Characteristic wavelength of the Maxwellian nominal spectrum, Angstrom.
constexpr double kSpectrumLambda = 1.7;
// The calibration wavelengths are written with three decimals, so this step has to stay a multiple
// of 0.001; a finer one would round to uneven points, while the true model treats the table as a
// regular grid.
constexpr double kCalibStep = 0.01;

// Purposes of the seeded random streams, so that each stream is independent of the others.
enum Stream : long long { kOrientation = 1, kScales, kSelection, kNoise, kEvents, kRejects };

// The generator depends on nothing but seed, purpose and index, so the noise of image 7 does not
// change when another image draws more or fewer numbers. The enum values enter the hash:
// reordering them changes the data that a given seed produces.
std::mt19937_64 stream(std::uint64_t seed, Stream purpose, long long index = 0) {
  return std::mt19937_64(mix_hash(seed, purpose, index));
}

// x^5 exp(-x^2) is largest at x^2 = 2.5, and dividing by its value there makes the maximum 1. With
// the constant 1.7 that maximum falls at 1.7 / sqrt(2.5), about 1.075 Angstrom. The wavelength
// must be above zero.
double nominal_spectrum(double wav) {
  const double x = kSpectrumLambda / wav;
  const double peak = std::pow(2.5, 2.5) * std::exp(-2.5);
  return std::pow(x, 5) * std::exp(-x * x) / peak;
}

// A diffracted ray of one reflection of one image, before it becomes a spot line.
struct Candidate {
  // For a satellite these are the indices of its main reflection, and `order` tells the two
  // satellites apart.
  Hkl hkl{};
  int order = 0;  // satellite order, 0 for a main reflection
  // Unrounded values; record_image rounds them when the ray becomes a spot line.
  double wav = 0.0, tth = 0.0, x = 0.0, y = 0.0;
  double intensity = 0.0;
  // A run of entries in the harmonics list of the same ImageRays, so a candidate has no meaning
  // apart from the ImageRays it was built with.
  int first_harmonic = 0, harmonics = 0;
  int imult = 1;
};

// One further order n f of a ray of primitive f whose spot is labelled g f: its wavelength is
// g / n times the spot's.
struct Harmonic {
  double wav_ratio = 0.0;
  double intensity = 0.0;
};

// The rays of one image.
struct ImageRays {
  // Untwinned data, satellites included, go into domain1 alone; domain2 is filled only in twinned
  // mode.
  std::vector<Candidate> domain1, domain2;
  // Shared by both domains. Candidates refer to it by index, so entries may be appended but not
  // reordered or removed.
  std::vector<Harmonic> harmonics;
};

// One spot line of an image: a ray of domain 1 or 2 and the domain-2 rays overlapping it.
struct Line {
  int domain = 1;
  // Position in domain1 or domain2, as `domain` selects.
  int index = 0;
  int itwin = 0;
  // A run in the image's partner list, whose entries are in turn indices into domain2.
  int first_partner = 0, partners = 0;
};

// The geometry shared by every image.
struct Geometry {
  Mat3 b{};
  Mat3 orientation{};
  Mat3 twin{};
  // The modulation vector in the Cartesian frame of the points, so satellites are found by plain
  // addition.
  Vec3 bq{};
  std::vector<LatticePoint> points;
  // Runs parallel to `points`; satellite_intensity does too, but is filled for modulated data
  // alone.
  std::vector<double> intensity;                           // relative true intensity of each point
  std::vector<std::array<double, 2>> satellite_intensity;  // orders -1 and +1
};

// Relative true intensity of the equivalence class of hkl (satellite order `order`), computed
// from the class representative alone so that every equivalent gets exactly the same value.
double class_intensity(const SimConfig& c, const Mat3& b, const Hkl& hkl, int order) {
  // The d-spacing is taken from the representative as well as the indices. Calculated from each
  // equivalent's own indices it could differ in the last bits, and equivalents would then no
  // longer share one exact intensity.
  const Hkl representative = CALC_EQUIV_HKL(hkl);
  const Vec3 cart =
      mul(b, Vec3{representative[0] + order * c.modulation_q[0], representative[1] + order * c.modulation_q[1],
                  representative[2] + order * c.modulation_q[2]});
  const double intensity = wilson_intensity(c.seed, representative, order, 1.0 / std::sqrt(dot(cart, cart)));
  return order == 0 ? intensity : c.satellite_fraction * intensity;
}

// With the beam along +z, adding wav * v to the unit incident vector gives the unit direction of
// the diffracted ray. The detector is a cylinder about the vertical y axis: x is the arc length
// from the image centre, y the height where the ray meets the surface. A horizontal ray at 90
// degrees and a radius of 1000 gives x = 2000 + 1000 * 1.5708 = 3570.8. On a false return the
// candidate may be partly filled, so callers drop it.
bool on_detector(const DataSet& data, const Vec3& v, double wav, Candidate& c) {
  const double sx = wav * v[0], sy = wav * v[1], sz = 1.0 + wav * v[2];
  // Rounding can push the cosine just past 1 or -1, where acos would return NaN.
  c.tth = std::acos(std::clamp(sz, -1.0, 1.0)) / kRadPerDeg;
  if (c.tth < kMinTwoTheta) return false;
  const double horizontal = std::hypot(sx, sz);
  // A ray along the cylinder axis never meets its wall, and the height below divides by this
  // length.
  if (horizontal < 1e-9) return false;
  c.x = 0.5 * kNumX + data.radius * std::atan2(sx, sz);
  c.y = 0.5 * kNumY + data.radius * sy / horizontal;
  c.wav = wav;
  return c.x >= 0.0 && c.x <= kNumX && c.y >= 0.0 && c.y <= kNumY;
}

// A spot belongs to the lowest order of its ray that diffracts: every n f with n < g lies at the
// longer wavelength g wav / n and must be absent by centring or beyond the band.
bool is_lowest_order(const LatticePoint& p, const std::vector<RayOrder>& orders) {
  // Relies on ray_orders listing the orders in increasing n. Take 200, with g = 2, at 1.0 Angstrom
  // in a band of 0.8 to 2.5: order 1 lies at 2.0, inside the band, so unless the centring forbids
  // it the front is 1 and 200 is refused. The ray is then recorded once, through 100, with 200 as
  // its harmonic.
  return !orders.empty() && orders.front().n == p.gcd;
}

// The further orders n f (n > g) on the ray, each at g wav / n with the d-spacing g d / n: those of
// the ray's orders in the band that lie above the resolution limit.
void add_harmonics(const DataSet& data, const Geometry& geo, const LatticePoint& p, const std::vector<RayOrder>& orders,
                   ImageRays& rays, Candidate& c) {
  c.first_harmonic = static_cast<int>(rays.harmonics.size());
  // Without harmonics the ray keeps multiplicity 1, although the choice of its lowest order was
  // still made with the full list.
  if (!data.config.harmonics) return;
  const double g = p.gcd;
  for (const RayOrder& order : orders) {
    // For g = 1, d = 3.0 and dmin = 1.2, order 2 at d = 1.5 stays and order 3 at d = 1.0 is
    // dropped. g is held as a double so that this quotient is not cut to an integer.
    if (order.n <= p.gcd || !(p.d * g / order.n > data.config.dmin)) continue;
    rays.harmonics.push_back({order.wav_ratio, class_intensity(data.config, geo.b, order.hkl, 0)});
    ++c.harmonics;
  }
  c.imult = 1 + c.harmonics;
}

void diffract_mains(const DataSet& data, const Geometry& geo, const Mat3& m, ImageRays& rays,
                    std::vector<Candidate>& out) {
  for (std::size_t i = 0; i < geo.points.size(); ++i) {
    const LatticePoint& p = geo.points[i];
    const Vec3 v = mul(m, p.cart);
    // A point with no component against the beam would need a zero or negative wavelength to
    // diffract.
    if (v[2] >= 0.0) continue;
    // Bragg's condition solved for the wavelength, -2 v_z / |v|^2, with d^2 in place of 1 / |v|^2.
    // For d = 2 and v_z = -0.125 it gives 2 * 0.125 * 4 = 1.0 Angstrom.
    const double wav = -2.0 * v[2] * p.d * p.d;
    if (wav < data.band_lo || wav > data.band_hi) continue;
    const std::vector<RayOrder> orders = ray_orders(p.hkl, wav, data.band_lo, data.band_hi, data.config.centring);
    if (!is_lowest_order(p, orders)) continue;
    Candidate c;
    if (!on_detector(data, v, wav, c)) continue;
    c.hkl = p.hkl;
    c.intensity = geo.intensity[i];
    // Comes after the detector test so that rays which miss the detector leave no entries in the
    // shared harmonics list.
    add_harmonics(data, geo, p, orders, rays, c);
    out.push_back(c);
  }
}

void diffract_satellites(const DataSet& data, const Geometry& geo, const Mat3& m, std::vector<Candidate>& out) {
  for (std::size_t i = 0; i < geo.points.size(); ++i) {
    const LatticePoint& p = geo.points[i];
    for (int order : {1, -1}) {
      const Vec3 cart{p.cart[0] + order * geo.bq[0], p.cart[1] + order * geo.bq[1], p.cart[2] + order * geo.bq[2]};
      const double q2 = dot(cart, cart);
      // The points were enumerated by the d-spacing of the main reflection, and adding q can carry
      // a satellite past the resolution limit, so its own d is tested here.
      if (q2 * data.config.dmin * data.config.dmin >= 1.0) continue;
      const Vec3 v = mul(m, cart);
      // Also removes a satellite that falls on the origin, before the division by q2.
      if (v[2] >= 0.0) continue;
      const double wav = -2.0 * v[2] / q2;
      if (wav < data.band_lo || wav > data.band_hi) continue;
      Candidate c;
      if (!on_detector(data, v, wav, c)) continue;
      c.hkl = p.hkl;
      c.order = order;
      // Index 0 holds order -1 and index 1 order +1, as make_geometry stores them.
      c.intensity = geo.satellite_intensity[i][order > 0 ? 1 : 0];
      out.push_back(c);
    }
  }
}

// Folds column and row into one sortable number. floor is needed because neighbour cells can have
// negative coordinates, and truncation would merge cell -1 with cell 0. Should two cells ever
// share a key, the search only meets extra rays, which its distance test sorts out. The size must
// be positive.
long long cell_key(double x, double y, double size) {
  return static_cast<long long>(std::floor(x / size)) * 1000003LL + static_cast<long long>(std::floor(y / size));
}

// Pairs every domain-2 ray with the nearest domain-1 ray within the overlap radius, through a
// grid of cells one radius wide; returns for each domain-2 ray the domain-1 index or -1.
std::vector<int> find_overlaps(const ImageRays& rays, double radius) {
  std::vector<std::pair<long long, int>> grid;
  grid.reserve(rays.domain1.size());
  for (std::size_t i = 0; i < rays.domain1.size(); ++i) {
    grid.emplace_back(cell_key(rays.domain1[i].x, rays.domain1[i].y, radius), static_cast<int>(i));
  }
  // Sorting by key puts the rays of a cell side by side, so a binary search finds where the cell
  // begins.
  std::sort(grid.begin(), grid.end());
  std::vector<int> match(rays.domain2.size(), -1);
  for (std::size_t j = 0; j < rays.domain2.size(); ++j) {
    const Candidate& c2 = rays.domain2[j];
    double best = radius * radius;
    // Cells are one radius wide, so the 3 by 3 block around a ray covers its whole overlap circle.
    // With a radius of 5, a ray at x = 12 sits in column 2 and reaches from 7 to 17, that is,
    // columns 1 to 3.
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        const long long key = cell_key(c2.x + dx * radius, c2.y + dy * radius, radius);
        // The index -1 sorts before every real index, so the search lands on the first entry of
        // the cell.
        auto it = std::lower_bound(grid.begin(), grid.end(), std::make_pair(key, -1));
        for (; it != grid.end() && it->first == key; ++it) {
          const Candidate& c1 = rays.domain1[static_cast<std::size_t>(it->second)];
          const double dist2 = (c1.x - c2.x) * (c1.x - c2.x) + (c1.y - c2.y) * (c1.y - c2.y);
          // Equality counts: a ray exactly one radius away overlaps, and of two equally near rays
          // the one met later wins. Several domain-2 rays may choose the same domain-1 ray.
          if (dist2 <= best) {
            best = dist2;
            match[j] = it->second;
          }
        }
      }
    }
  }
  return match;
}

// The spot lines of one image in file order, and the overlapping partners they refer to.
std::vector<Line> image_lines(const DataSet& data, const ImageRays& rays, std::vector<int>& partners) {
  std::vector<Line> lines;
  const int mode = data.config.mode;
  if (mode != DATA_MODE_TWINNED) {
    for (std::size_t i = 0; i < rays.domain1.size(); ++i) {
      const int order = rays.domain1[i].order;
      // Modulated data reuse the twin column as a satellite label: 1 for the main reflection, 2
      // for order +1 and 3 for order -1.
      const int itwin = mode == DATA_MODE_NORMAL ? 0 : (order == 0 ? 1 : (order > 0 ? 2 : 3));
      lines.push_back({1, static_cast<int>(i), itwin, 0, 0});
    }
    return lines;
  }
  const std::vector<int> match = find_overlaps(rays, data.config.overlap_radius);
  std::vector<std::vector<int>> by_domain1(rays.domain1.size());
  for (std::size_t j = 0; j < match.size(); ++j) {
    if (match[j] >= 0) by_domain1[static_cast<std::size_t>(match[j])].push_back(static_cast<int>(j));
  }
  for (std::size_t i = 0; i < rays.domain1.size(); ++i) {
    // The partner run starts at the current end of the list, so the line must be built before its
    // partners are appended. One partner or several give the same label, 12.
    Line line{1, static_cast<int>(i), by_domain1[i].empty() ? 1 : 12, static_cast<int>(partners.size()),
              static_cast<int>(by_domain1[i].size())};
    partners.insert(partners.end(), by_domain1[i].begin(), by_domain1[i].end());
    lines.push_back(line);
  }
  // Domain-2 rays without a partner follow all domain-1 lines, as spots of twin 2.
  for (std::size_t j = 0; j < match.size(); ++j) {
    if (match[j] < 0) lines.push_back({2, static_cast<int>(j), 2, 0, 0});
  }
  return lines;
}

// Keeps a random subset of at most max_spots lines, in their order.
void limit_lines(std::vector<Line>& lines, int max_spots, std::mt19937_64& rng) {
  if (static_cast<int>(lines.size()) <= max_spots) return;
  std::vector<int> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // A partial shuffle: step i swaps a random choice from the entries not yet drawn into place i,
  // so after max_spots steps the front holds distinct lines, each subset being equally likely.
  // Sorting the indices afterwards restores the file order.
  for (int i = 0; i < max_spots; ++i) {
    std::uniform_int_distribution<int> pick(i, static_cast<int>(order.size()) - 1);
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(pick(rng))]);
  }
  order.resize(static_cast<std::size_t>(max_spots));
  std::sort(order.begin(), order.end());
  std::vector<Line> kept;
  kept.reserve(order.size());
  for (int i : order) kept.push_back(lines[static_cast<std::size_t>(i)]);
  lines = std::move(kept);
}

// Twin component whose factor applies to a ray of a domain.
int factor_itwin(int mode, int domain) {
  if (mode != DATA_MODE_TWINNED) return 0;
  // The ray's own component, not the label of its line: an overlap marked 12 is built up as a twin
  // 1 ray plus a twin 2 ray. Other modes get 0, since the label there does not name a twin.
  return domain;
}

// Adds the contributions of a ray, with its fields as written, and of its harmonics.
void add_ray_contributions(DataSet& data, const ImageRays& rays, const Candidate& c, const Contribution& labelled) {
  data.contributions.push_back(labelled);
  for (int h = 0; h < c.harmonics; ++h) {
    const Harmonic& harmonic = rays.harmonics[static_cast<std::size_t>(c.first_harmonic + h)];
    // A harmonic hits the same pixel at the same two-theta, so only intensity and wavelength
    // change. Its wavelength follows from the rounded one and is not rounded again: 1.235 with a
    // ratio of 1/2 gives 0.6175.
    Contribution order = labelled;
    order.intensity = harmonic.intensity;
    order.wav = labelled.wav * harmonic.wav_ratio;
    data.contributions.push_back(order);
  }
}

void record_image(DataSet& data, int image, const ImageRays& rays, const std::vector<Line>& lines,
                  const std::vector<int>& partners) {
  const int mode = data.config.mode;
  for (const Line& line : lines) {
    const Candidate& c = (line.domain == 1 ? rays.domain1 : rays.domain2)[static_cast<std::size_t>(line.index)];
    SpotRecord s;
    s.image = image;
    s.hkl = c.hkl;
    s.itwin = line.itwin;
    s.imult = c.imult;
    s.wav_text = field_text(c.wav, 7, 3);
    s.x_text = field_text(c.x, 8, 1);
    s.y_text = field_text(c.y, 7, 1);
    s.tth_text = field_text(c.tth, 8, 2);
    // Everything from here on uses the values as a reader of the spot file sees them; a wavelength
    // of 1.23456 counts as 1.235.
    s.wav = read_back(s.wav_text);
    s.x = read_back(s.x_text);
    s.y = read_back(s.y_text);
    s.tth = read_back(s.tth_text);
    s.first_contribution = static_cast<int>(data.contributions.size());
    // The labelled ray has to be the first contribution of its spot, because
    // assign_expected_counts takes the true intensity from there.
    add_ray_contributions(data, rays, c, {c.intensity, s.wav, s.tth, s.x, s.y, factor_itwin(mode, line.domain)});
    for (int p = 0; p < line.partners; ++p) {
      const Candidate& c2 =
          rays.domain2[static_cast<std::size_t>(partners[static_cast<std::size_t>(line.first_partner + p)])];
      // Both indices are sizes taken before the push they refer to: the spot joins the list at the
      // end of this loop pass, and the partner's contributions are added just below.
      data.overlap_partners.push_back(
          {static_cast<int>(data.spots.size()), c2.hkl, static_cast<int>(data.contributions.size())});
      add_ray_contributions(data, rays, c2,
                            {c2.intensity, read_back(field_text(c2.wav, 7, 3)), read_back(field_text(c2.tth, 8, 2)),
                             read_back(field_text(c2.x, 8, 1)), read_back(field_text(c2.y, 7, 1)),
                             factor_itwin(mode, 2)});
      // The larger multiplicity is kept, not the sum: a single ray over a ray of two orders gives
      // 2.
      s.imult = std::max(s.imult, c2.imult);
    }
    s.contributions = static_cast<int>(data.contributions.size()) - s.first_contribution;
    data.spots.push_back(std::move(s));
  }
}

Geometry make_geometry(const DataSet& data) {
  const SimConfig& c = data.config;
  Geometry geo;
  geo.b = reciprocal_basis(data.cell);
  geo.points = enumerate_points(geo.b, data.cell, c.dmin, c.centring);
  geo.intensity.reserve(geo.points.size());
  for (const LatticePoint& p : geo.points) {
    geo.intensity.push_back(class_intensity(c, geo.b, p.hkl, 0));
    if (c.mode == DATA_MODE_MODULATED) {
      geo.satellite_intensity.push_back({class_intensity(c, geo.b, p.hkl, -1), class_intensity(c, geo.b, p.hkl, 1)});
    }
  }
  std::mt19937_64 rng = stream(c.seed, kOrientation);
  geo.orientation = random_rotation(rng);
  // The inverse transpose of the reciprocal basis is the direct basis, so the twin axis is given
  // in direct-lattice coordinates.
  const Mat3 direct = transpose(inverse(geo.b));
  geo.twin = axis_rotation(mul(direct, c.twin_axis), c.twin_angle);
  geo.bq = mul(geo.b, c.modulation_q);
  return geo;
}

// A Gaussian dip in the spectrum. With a depth of 0.3 the factor is 0.7 at the centre and about
// 0.89 one width away. A depth of 1 reaches zero at the centre, which ray_factors rejects.
double dip_factor(const SimConfig& c, double wav) {
  if (!c.dip_given) return 1.0;
  const double t = (wav - c.dip_centre) / c.dip_width;
  return 1.0 - c.dip_depth * std::exp(-t * t);
}

// The true factors of a reflection seen as a spot of an image and twin component, each times the
// spectrum dip.
struct RayFactors {
  double without_extinction = 0.0;
  double with_extinction = 0.0;  // at the intensity asked for
};

// The true factors of a ray from the simulator's own physics of the experiment.
RayFactors ray_factors(const DataSet& data, double intensity, const RayAt& ray) {
  const TrueFactors f = true_factors(data.truth, ray, intensity);
  const double without_extinction = f.without_extinction() * dip_factor(data.config, ray.wav);
  const RayFactors r{without_extinction, without_extinction * f.extinction};
  // Written as a negated comparison so that NaN fails as well as zero and negative values.
  if (!(r.without_extinction > 0.0) || !std::isfinite(r.without_extinction)) {
    char where[128];
    std::snprintf(where, sizeof where, " at wavelength %.3f, two-theta %.2f, X %.1f, Y %.1f", ray.wav, ray.tth, ray.x,
                  ray.y);
    throw ArgError(std::string("the true corrections give a factor that is not positive") + where);
  }
  return r;
}

// Contributions do not store their image, so it comes from the spot that owns them.
RayAt ray_of(const Contribution& r, int image) { return {r.wav, r.tth, r.x, r.y, image, r.itwin}; }

// Fixes the intensity scale from the strongest spot and fills every spot's expected counts.
void assign_expected_counts(DataSet& data) {
  const SimConfig& c = data.config;
  double strongest = 0.0;
  for (const SpotRecord& s : data.spots) {
    double sum = 0.0;
    for (int k = 0; k < s.contributions; ++k) {
      const Contribution& r = data.contributions[static_cast<std::size_t>(s.first_contribution + k)];
      sum += r.intensity * ray_factors(data, 0.0, ray_of(r, s.image)).without_extinction;
    }
    strongest = std::max(strongest, sum);
  }
  // Extinction with a negative parameter can raise counts by up to 1/sqrt(0.5).
  const double headroom = data.truth.exti < 0.0 ? std::sqrt(2.0) : 1.0;
  // A strongest sum of 200 gives a scale of 20000, or about 14142 with the headroom. If there is
  // no spot with a positive sum the scale stays at 1.
  const double automatic = strongest > 0.0 ? kTargetMaxCounts / (strongest * headroom) : 1.0;
  data.intensity_scale = c.intensity_scale * automatic;
  for (Contribution& r : data.contributions) r.intensity *= data.intensity_scale;
  for (SpotRecord& s : data.spots) {
    const Contribution& label = data.contributions[static_cast<std::size_t>(s.first_contribution)];
    // Uses the label of the line, so an overlap gets the share for 12 here. With harmonics or
    // partners, true_intensity times factor is therefore not the expected count.
    const RayFactors spot = ray_factors(data, label.intensity, {s.wav, s.tth, s.x, s.y, s.image, s.itwin});
    s.true_intensity = label.intensity;
    s.factor = spot.with_extinction;
    data.max_exti_correction = std::max(data.max_exti_correction, spot.without_extinction / spot.with_extinction);
    s.noise_free = 0.0;
    for (int k = 0; k < s.contributions; ++k) {
      const Contribution& r = data.contributions[static_cast<std::size_t>(s.first_contribution + k)];
      // Each ray is weakened by extinction at its own intensity and wavelength before the rays are
      // added.
      s.noise_free += r.intensity * ray_factors(data, r.intensity, ray_of(r, s.image)).with_extinction;
    }
  }
}

// Counting noise, background, integration failures and the random share of multiplicity 3.
void measure_image(DataSet& data, int image, std::size_t first, std::size_t last) {
  const SimConfig& c = data.config;
  std::mt19937_64 noise = stream(c.seed, kNoise, image);
  std::mt19937_64 events = stream(c.seed, kEvents, image);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t i = first; i < last; ++i) {
    SpotRecord& s = data.spots[i];
    // The background varies from 0.5 to 1.5 times the setting. The three draws from `events`
    // happen for every spot in a fixed order and apart from the noise stream, so switching noise
    // off leaves the failures and multiplicities unchanged.
    const double background = c.background * (0.5 + uniform(events));
    const bool failed = uniform(events) < c.fail_fraction;
    if (uniform(events) < c.mult3_fraction) s.imult = std::max(s.imult, 3);
    double observed = s.noise_free;
    if (c.noise) {
      // A Poisson distribution needs a mean above zero.
      const double peak =
          s.noise_free > 0.0 ? static_cast<double>(std::poisson_distribution<long long>(s.noise_free)(noise)) : 0.0;
      // Only the fluctuation of the background is added, as if its mean had been subtracted, so
      // weak spots can come out negative.
      observed = peak + std::sqrt(background) * normal(noise);
    }
    s.counts = std::clamp(round_half_away(observed), kMinCountsField, kMaxCountsField);
    // Negative counts add nothing to the variance. Counts of 900 over a background of 100 give
    // sqrt(1000) = 31.6, written as 32.
    const double variance = static_cast<double>(std::max(s.counts, 0LL)) + background;
    // -1 marks a failed integration, which assign_statuses recognises by its sign; other esds are
    // zero or more.
    s.esd = failed ? -1 : std::clamp(round_half_away(std::sqrt(variance)), 0LL, kMaxEsdField);
  }
}

void choose_rejects(DataSet& data) {
  const int n = data.config.rejects;
  // Without this test the draw below would run out of spots and ask for an empty range.
  if (n > static_cast<int>(data.spots.size())) {
    throw ArgError("--rejects " + std::to_string(n) + " exceeds the number of spot lines (" +
                   std::to_string(data.spots.size()) + ")");
  }
  std::mt19937_64 rng = stream(data.config.seed, kRejects);
  std::vector<int> order(data.spots.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  for (int i = 0; i < n; ++i) {
    std::uniform_int_distribution<int> pick(i, static_cast<int>(order.size()) - 1);
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(pick(rng))]);
    data.spots[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])].status = SpotStatus::rejected_list;
  }
}

// The reader's decision, in its order of tests.
void assign_statuses(DataSet& data) {
  data.status_counts.fill(0);
  for (SpotRecord& s : data.spots) {
    // The reject list takes precedence, so a listed spot whose integration also failed is counted
    // once, as rejected_list. This has to run after measure_image, which sets the esd and may
    // raise the multiplicity, and after choose_rejects.
    if (s.status != SpotStatus::rejected_list) {
      if (s.esd < 0) {
        s.status = SpotStatus::integration_failure;
      } else if (s.imult >= 3) {
        s.status = SpotStatus::mult_above_2;
      } else if (s.imult == 2 && !two_order_spot_kept(s.wav, data.wav_lo_read)) {
        s.status = SpotStatus::mult2_outside;
      } else {
        s.status = SpotStatus::accepted;
      }
    }
    ++data.status_counts[static_cast<std::size_t>(s.status)];
  }
}

std::vector<double> default_spline(int n) {
  std::vector<double> values;
  for (int j = 0; j < n; ++j) {
    // Needs at least two values; set_up_spline asks for three or more. The results stay between
    // 0.9 and 1.1, so the correction never changes sign.
    const double t = static_cast<double>(j) / (n - 1);
    values.push_back(1.0 + 0.1 * std::sin(1.7 * std::numbers::pi * t + 0.4));
  }
  return values;
}

void set_up_spline(DataSet& data) {
  const SimConfig& c = data.config;
  const Options& o = data.suite_options;
  data.spline = c.spline;
  if (data.spline.empty()) {
    if (o.NWAV < 3 || o.NWAV > MAX_NWAV) throw ArgError("NWAV must lie in 3..20 for the default true spline");
    data.spline = default_spline(o.NWAV);
  }
  data.nwav = static_cast<int>(data.spline.size());
  data.spline_start = c.spline_start_given ? c.spline_start : o.WAV_LO;
  // By default the control values span the wavelength range evenly: 10 values from 0.8 to 2.6 lie
  // 0.2 apart.
  data.spline_step = c.spline_step_given ? c.spline_step : (o.WAV_HI - o.WAV_LO) / (data.nwav - 1);
  if (!(data.spline_step > 0.0)) throw ArgError("the true spline needs WAV_HI > WAV_LO or --spline-step");
}

void set_up_calibration(DataSet& data) {
  // The table reaches 0.1 beyond the band on both sides, but starts no lower than 0.05 because the
  // spectrum divides by the wavelength. A band of 0.753 to 2.705 starts at 0.65 and takes 217
  // points, the last at 2.81.
  const double start = std::max(0.05, std::floor((data.band_lo - 0.1) / kCalibStep) * kCalibStep);
  const int n = static_cast<int>(std::ceil((data.band_hi + 0.1 - start) / kCalibStep)) + 1;
  if (n > MAX_WAV_CALIB) throw ArgError("the source band needs more than 10000 calibration points");
  for (int i = 0; i < n; ++i) {
    const double wav = start + i * kCalibStep;
    data.calib_wav_text.push_back(field_text(wav, 7, 3));
    data.calib_value_text.push_back(field_text(nominal_spectrum(wav), 10, 6));
    data.calib_wav.push_back(read_back(data.calib_wav_text.back()));
    data.calib_value.push_back(read_back(data.calib_value_text.back()));
  }
}

void set_up_files(DataSet& data) {
  const SimConfig& c = data.config;
  const long long last = static_cast<long long>(c.first_number) + c.images - 1;
  if (!c.plain_numbers && last > 999) throw ArgError("file numbers above 999 need --plain-numbers");
  std::mt19937_64 rng = stream(c.seed, kScales);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int i = 0; i < c.images; ++i) {
    data.file_numbers.push_back(c.first_number + i);
    // The exponential keeps each scale positive, and a spread of 0 gives exactly 1. Scales are
    // drawn in image order from one stream, so adding images leaves the earlier ones unchanged.
    data.file_scales.push_back(std::exp(c.scale_spread * normal(rng)));
  }
}

void set_up_absorption(DataSet& data) {
  const SimConfig& c = data.config;
  if (c.ur0_given && c.abs_opt != 3) throw ArgError("--ur0 applies to --abs-opt 3 only");
  // Option 2 ties the constant term to the linear one: 0.2 gives 0.214. Option 3 takes it from the
  // user.
  data.ur0 = c.abs_opt == 1 ? 0.0 : (c.abs_opt == 2 ? 1.07 * c.ur_lin : c.ur0);
  data.abs_on = c.ur_lin != 0.0 || data.ur0 != 0.0;
  data.exti_on = c.exti != 0.0;
}

// The truth in the plain values of the simulator's physics.
TrueModel true_model(const DataSet& data) {
  const SimConfig& c = data.config;
  TrueModel m;
  m.numx = kNumX;
  m.numy = kNumY;
  m.eff_thick = data.suite_options.EFF_THICK;
  m.eff_width = data.suite_options.EFF_WIDTH;
  m.file_scales = data.file_scales;
  m.twinned = c.mode == DATA_MODE_TWINNED;
  m.twin_ratio = c.twin_ratio;
  // The calibration grid exactly as the reader of "velno_wav.dat" builds it from the written points.
  m.calib = data.calib_value;
  m.calib_start = data.calib_wav.front();
  m.calib_step = (data.calib_wav.back() - data.calib_wav.front()) / static_cast<double>(data.calib_wav.size() - 1);
  m.spline_start = data.spline_start;
  m.spline_step = data.spline_step;
  m.spline = data.spline;
  m.eff = c.eff;
  m.eff_x = c.eff_x;
  m.polarised = c.polarised;
  m.polar_frac = c.polar_frac;
  // A beam centre of 0, 0 stands for the image centre.
  const bool centre_given = c.polar_x0 != 0.0 || c.polar_y0 != 0.0;
  m.polar_x0 = centre_given ? c.polar_x0 : 0.5 * kNumX;
  m.polar_y0 = centre_given ? c.polar_y0 : 0.5 * kNumY;
  m.absorption = data.abs_on;
  m.ur0 = data.ur0;
  m.ur_lin = c.ur_lin;
  m.extinction = data.exti_on;
  m.exti_model = c.exti_opt;
  m.exti = c.exti;
  return m;
}

// The options, merging rule, data mode, image size and file table that the writers and the
// merging rule read from the store.
void load_settings_into_store(const DataSet& data) {
  const SimConfig& c = data.config;
  G.opt = data.suite_options;
  // The crystal type and Friedel setting of the configuration are put back over whatever the suite
  // options left there.
  G.opt.ITYPE = c.itype;
  G.opt.IFRIEDEL = c.ifriedel;
  G.NUMX = kNumX;
  G.NUMY = kNumY;
  G.IDATA_MODE = c.mode;
  G.NFILES = c.images;
  reserve_files(c.images);
  // The store counts files from 1, the data set from 0.
  for (int i = 1; i <= c.images; ++i) G.FILE_NUMBER[i] = data.file_numbers[static_cast<std::size_t>(i - 1)];
}

}  // namespace

const char* status_name(SpotStatus status) {
  switch (status) {
    case SpotStatus::accepted: return "accepted";
    case SpotStatus::rejected_list: return "rejected_list";
    case SpotStatus::integration_failure: return "integration_failure";
    case SpotStatus::mult_above_2: return "mult_above_2";
    case SpotStatus::mult2_outside: return "mult2_outside";
  }
  return "";
}

std::string field_text(double value, int width, int decimals) { return fmt_f(value, width, decimals); }

double read_back(const std::string& text) {
  double value = 0.0;
  parse_real_token(trim(text), value);
  return value;
}

void set_up_truth(DataSet& data) {
  SimConfig& c = data.config;
  reset_store();
  SET_DEFAULT_OPTIONS();
  G.opt.ITYPE = c.itype;
  G.opt.IFRIEDEL = c.ifriedel;
  G.opt.ITYPE_ORIG = c.itype;
  // Applied after the defaults and the crystal type, so that a named option overrides them; the
  // snapshot below then holds the final values.
  for (const auto& [name, value] : c.suite_options) apply_suite_option(G.opt, name, value);
  data.suite_options = G.opt;

  data.cell = c.cell_given ? c.cell : default_cell(c.itype);
  const std::string complaint = check_crystal(c.itype, c.centring, data.cell);
  if (!complaint.empty()) throw ArgError(complaint);
  if (c.mode == DATA_MODE_TWINNED && !(c.twin_ratio > 0.0)) throw ArgError("--twin-ratio must be positive");
  if (c.eff.size() + c.eff_x.size() > static_cast<std::size_t>(MAX_EFF_COEF)) {
    throw ArgError("--eff and --eff-x take at most 10 coefficients together");
  }

  // The default band is wider than the wavelength range of the options, so some spots are recorded
  // outside that range.
  data.band_lo = c.band_given ? c.band_lo : data.suite_options.WAV_LO - 0.05;
  data.band_hi = c.band_given ? c.band_hi : data.suite_options.WAV_HI + 0.1;
  if (!(data.band_lo > 0.0) || !(data.band_hi > data.band_lo))
    throw ArgError("the source band must satisfy 0 < lo < hi");
  data.radius = c.radius > 0.0 ? c.radius : data.suite_options.EFF_WIDTH;
  if (!(data.radius > 0.0)) throw ArgError("the detector radius (EFF_WIDTH) must be positive");
  // By default the images divide half a turn evenly: 12 images are 15 degrees apart.
  data.rot_step = c.rot_step != 0.0 ? c.rot_step : 180.0 / c.images;
  // Passed through its text form so that the multiplicity test in assign_statuses compares against
  // the rounded limit.
  data.wav_lo_read = read_back(free_real_text(data.suite_options.WAV_LO));

  set_up_files(data);
  set_up_spline(data);
  set_up_calibration(data);
  set_up_absorption(data);
  data.truth = true_model(data);
  load_settings_into_store(data);
}

void simulate_spots(DataSet& data) {
  const SimConfig& c = data.config;
  const Geometry geo = make_geometry(data);
  std::vector<std::size_t> image_start;
  for (int image = 1; image <= c.images; ++image) {
    // Image 1 has no rotation beyond the crystal's random orientation. For the second domain the
    // twin operation is applied first, in the crystal's own frame.
    const Mat3 m = mul(vertical_rotation((image - 1) * data.rot_step), geo.orientation);
    ImageRays rays;
    diffract_mains(data, geo, m, rays, rays.domain1);
    if (c.mode == DATA_MODE_TWINNED) diffract_mains(data, geo, mul(m, geo.twin), rays, rays.domain2);
    if (c.mode == DATA_MODE_MODULATED) diffract_satellites(data, geo, m, rays.domain1);
    std::vector<int> partners;
    std::vector<Line> lines = image_lines(data, rays, partners);
    std::mt19937_64 selection = stream(c.seed, kSelection, image);
    // Lines are thinned before they are recorded, so a dropped line leaves no contributions or
    // partners behind.
    limit_lines(lines, c.max_spots, selection);
    image_start.push_back(data.spots.size());
    record_image(data, image, rays, lines, partners);
  }
  // The extra last entry closes the final image, so image i covers the spots from entry i - 1 up
  // to, but not including, entry i.
  image_start.push_back(data.spots.size());
  // Waits for all images because one intensity scale serves the whole data set.
  assign_expected_counts(data);
  for (int image = 1; image <= c.images; ++image) {
    measure_image(data, image, image_start[static_cast<std::size_t>(image - 1)],
                  image_start[static_cast<std::size_t>(image)]);
  }
  choose_rejects(data);
  assign_statuses(data);
}

bool partner_is_equivalent(const DataSet& data, const OverlapPartner& partner) {
  return CALC_EQUIV_HKL(partner.hkl) == CALC_EQUIV_HKL(data.spots[static_cast<std::size_t>(partner.spot)].hkl);
}

// An overlap with two partners counts once under spots and twice under partners.
OverlapCounts count_overlaps(const DataSet& data) {
  OverlapCounts counts;
  for (const SpotRecord& s : data.spots) {
    if (s.itwin == 12) ++counts.spots;
  }
  for (const OverlapPartner& p : data.overlap_partners) {
    ++counts.partners;
    if (partner_is_equivalent(data, p)) ++counts.equivalent_partners;
  }
  return counts;
}

// Ten significant digits without trailing zeros; a value with more digits is rounded.
std::string free_real_text(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

}  // namespace velno::sim
