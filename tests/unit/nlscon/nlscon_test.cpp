// Damped Gauss-Newton solver against closed forms and independently computed fits.
#include "nlscon/nlscon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

using nlscon::Solver;

// The solver keeps no global state; the fixture keeps the tests' common clean start.
class Nlscon : public velno::test::StoreTest {};

struct Problem {
  int n = 0;
  int m = 0;
  nlscon::Model model;
  std::vector<double> x0, xscal, obs, fscal;
  nlscon::Settings settings;
};

int start(Solver& solver, const Problem& p) {
  return solver.start(p.n, p.m, p.model, p.x0.data(), p.xscal.data(), p.obs.data(),
                      p.fscal.data(), p.settings);
}

int run(Solver& solver, const Problem& p) {
  int outcome = start(solver, p);
  while (outcome == nlscon::kIterationDone) outcome = solver.iterate();
  return outcome;
}

double cov(const Solver& s, int n, int i, int j) { return s.covariance()[j * n + i]; }

// Standard normal deviates from a fixed seed by Box-Muller on raw generator output.
std::vector<double> normal_noise(int count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<double> z(count);
  const double two_pi = 2.0 * std::acos(-1.0);
  for (int i = 0; i < count; ++i) {
    const double u1 = (gen() + 0.5) / 4294967296.0;
    const double u2 = (gen() + 0.5) / 4294967296.0;
    z[i] = std::sqrt(-2.0 * std::log(u1)) * std::cos(two_pi * u2);
  }
  return z;
}

// Straight line y = a + b t (t = i), with unequal esds; extra parameters are ignored by the model.
Problem line_problem(int n_params) {
  Problem p;
  p.n = n_params;
  p.m = 12;
  const std::vector<double> z = normal_noise(p.m, 7);
  for (int i = 0; i < p.m; ++i) {
    p.fscal.push_back(0.1 + 0.03 * i);
    p.obs.push_back(2.0 + 0.5 * i + p.fscal[i] * z[i]);
  }
  p.model = [](int, int m, int, const double* x, double* f, int& ifail) {
    for (int i = 0; i < m; ++i) f[i] = x[0] + x[1] * i;
    ifail = 0;
  };
  p.x0.assign(n_params, 1.0);
  p.xscal.assign(n_params, 1e-8);
  return p;
}

// Weighted straight-line fit by the normal equations.
struct LineFit {
  double a, b, var_a, var_b, cov_ab;
};

LineFit line_fit(const Problem& p) {
  double s = 0, sx = 0, sxx = 0, sy = 0, sxy = 0;
  for (int i = 0; i < p.m; ++i) {
    const double w = 1.0 / (p.fscal[i] * p.fscal[i]);
    s += w;
    sx += w * i;
    sxx += w * i * i;
    sy += w * p.obs[i];
    sxy += w * i * p.obs[i];
  }
  const double det = s * sxx - sx * sx;
  const double a = (sxx * sy - sx * sxy) / det;
  const double b = (s * sxy - sx * sy) / det;
  double chi2 = 0;
  for (int i = 0; i < p.m; ++i) chi2 += std::pow((a + b * i - p.obs[i]) / p.fscal[i], 2);
  const double s2 = chi2 / (p.m - 2);
  return {a, b, s2 * sxx / det, s2 * s / det, -s2 * sx / det};
}

void expect_rel(double actual, double expected, double tol) {
  EXPECT_NEAR(actual, expected, tol * std::abs(expected));
}

TEST_F(Nlscon, StraightLineMatchesNormalEquations) {
  const Problem p = line_problem(2);
  Solver solver;
  ASSERT_EQ(run(solver, p), nlscon::kConverged);
  const LineFit fit = line_fit(p);
  expect_rel(solver.x()[0], fit.a, 1e-7);
  expect_rel(solver.x()[1], fit.b, 1e-7);
  expect_rel(cov(solver, 2, 0, 0), fit.var_a, 1e-6);
  expect_rel(cov(solver, 2, 1, 1), fit.var_b, 1e-6);
  expect_rel(cov(solver, 2, 0, 1), fit.cov_ab, 1e-6);
  expect_rel(cov(solver, 2, 1, 0), fit.cov_ab, 1e-6);
  EXPECT_EQ(solver.rank(), 2);
  EXPECT_EQ(solver.jacobian_evaluations(), solver.iterations());
  EXPECT_GE(solver.jacobian_function_evaluations(), 2 * solver.jacobian_evaluations());
  EXPECT_GT(solver.function_evaluations(), solver.iterations());
}

TEST_F(Nlscon, ParameterWithoutEffectIsStationaryWithZeroCovariance) {
  const Problem p = line_problem(3);
  Solver solver;
  ASSERT_EQ(run(solver, p), nlscon::kStationaryPoint);
  const LineFit fit = line_fit(p);
  EXPECT_EQ(solver.rank(), 2);
  expect_rel(solver.x()[0], fit.a, 1e-7);
  expect_rel(solver.x()[1], fit.b, 1e-7);
  EXPECT_EQ(solver.x()[2], 1.0);
  expect_rel(cov(solver, 3, 1, 1), fit.var_b, 1e-6);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(cov(solver, 3, 2, k), 0.0);
    EXPECT_EQ(cov(solver, 3, k, 2), 0.0);
  }
}

// F = (a, 1e-3 b, a) against (1, 5e-3, 3): orthogonal columns of norms sqrt(2) and 1e-3,
// sub-condition 1414.
Problem orthogonal_columns_problem(double max_subcondition) {
  Problem p;
  p.n = 2;
  p.m = 3;
  p.model = [](int, int, int, const double* x, double* f, int& ifail) {
    f[0] = x[0];
    f[1] = 1e-3 * x[1];
    f[2] = x[0];
    ifail = 0;
  };
  p.x0 = {1.0, 1.0};
  p.xscal = {1e-8, 1e-8};
  p.obs = {1.0, 5e-3, 3.0};
  p.fscal = {1.0, 1.0, 1.0};
  p.settings.max_subcondition = max_subcondition;
  return p;
}

TEST_F(Nlscon, SubconditionLimitDecidesRank) {
  struct Case {
    double max_subcondition;
    int outcome, rank;
    double b;
  };
  for (const Case c : {Case{1e4, nlscon::kConverged, 2, 5.0},
                       Case{1e3, nlscon::kStationaryPoint, 1, 1.0}}) {
    const Problem p = orthogonal_columns_problem(c.max_subcondition);
    Solver solver;
    EXPECT_EQ(run(solver, p), c.outcome) << c.max_subcondition;
    EXPECT_EQ(solver.rank(), c.rank) << c.max_subcondition;
    EXPECT_NEAR(solver.x()[0], 2.0, 1e-8) << c.max_subcondition;
    EXPECT_NEAR(solver.x()[1], c.b, 1e-6) << c.max_subcondition;
  }
}

// Exponential decay y = A exp(-k t) with noise of known esds.
constexpr double kTrueA = 5.0;
constexpr double kTrueK = 0.7;

Problem decay_problem(double a0, double k0) {
  Problem p;
  p.n = 2;
  p.m = 40;
  const std::vector<double> z = normal_noise(p.m, 12345);
  for (int i = 0; i < p.m; ++i) {
    const double y = kTrueA * std::exp(-kTrueK * 0.1 * i);
    p.fscal.push_back(0.02 + 0.01 * y);
    p.obs.push_back(y + p.fscal[i] * z[i]);
  }
  p.model = [](int, int m, int, const double* x, double* f, int& ifail) {
    for (int i = 0; i < m; ++i) f[i] = x[0] * std::exp(-x[1] * 0.1 * i);
    ifail = 0;
  };
  p.x0 = {a0, k0};
  p.xscal = {1e-8, 1e-8};
  return p;
}

// For fixed k the best A is linear: A(k) = sum w y e / sum w e^2 with e = exp(-k t).
double best_amplitude(const Problem& p, double k) {
  double num = 0, den = 0;
  for (int i = 0; i < p.m; ++i) {
    const double w = 1.0 / (p.fscal[i] * p.fscal[i]);
    const double e = std::exp(-k * 0.1 * i);
    num += w * p.obs[i] * e;
    den += w * e * e;
  }
  return num / den;
}

// Derivative of the weighted sum in k at A = A(k), up to a positive factor.
double decay_slope(const Problem& p, double k) {
  const double a = best_amplitude(p, k);
  double g = 0;
  for (int i = 0; i < p.m; ++i) {
    const double t = 0.1 * i;
    const double e = std::exp(-k * t);
    g += (p.obs[i] - a * e) * t * e / (p.fscal[i] * p.fscal[i]);
  }
  return g;
}

struct DecayFit {
  double a, k, cov_aa, cov_kk, cov_ak, wssq;
};

// Weighted sum and s^2 (J^T J)^-1 at (a, k), from the analytic Jacobian [e, -A t e] / esd.
DecayFit decay_at(const Problem& p, double a, double k) {
  DecayFit fit{};
  fit.a = a;
  fit.k = k;
  double jaa = 0, jkk = 0, jak = 0;
  for (int i = 0; i < p.m; ++i) {
    const double t = 0.1 * i;
    const double e = std::exp(-fit.k * t);
    const double da = e / p.fscal[i];
    const double dk = -fit.a * t * e / p.fscal[i];
    jaa += da * da;
    jkk += dk * dk;
    jak += da * dk;
    fit.wssq += std::pow((fit.a * e - p.obs[i]) / p.fscal[i], 2);
  }
  const double s2 = fit.wssq / (p.m - 2);
  const double det = jaa * jkk - jak * jak;
  fit.cov_aa = s2 * jkk / det;
  fit.cov_kk = s2 * jaa / det;
  fit.cov_ak = -s2 * jak / det;
  return fit;
}

// Log-linear start, then bisection on the slope in k with A eliminated.
DecayFit decay_reference(const Problem& p) {
  double s = 0, st = 0, stt = 0, sl = 0, stl = 0;
  for (int i = 0; i < p.m; ++i) {
    if (p.obs[i] <= 0) continue;
    const double t = 0.1 * i;
    const double l = std::log(p.obs[i]);
    s += 1;
    st += t;
    stt += t * t;
    sl += l;
    stl += t * l;
  }
  const double k_start = -(s * stl - st * sl) / (s * stt - st * st);
  double lo = 0.5 * k_start, hi = 2.0 * k_start;
  EXPECT_LT(decay_slope(p, lo) * decay_slope(p, hi), 0.0);
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi);
    (decay_slope(p, mid) * decay_slope(p, lo) > 0 ? lo : hi) = mid;
  }
  const double k = 0.5 * (lo + hi);
  return decay_at(p, best_amplitude(p, k), k);
}

// The covariance comes from the Jacobian before the last correction, which moved x by up to
// rtol relative: it agrees to about that.
void expect_decay_solution(const Solver& solver, const DecayFit& fit) {
  expect_rel(solver.x()[0], fit.a, 1e-6);
  expect_rel(solver.x()[1], fit.k, 1e-6);
  expect_rel(solver.weighted_sum_of_squares(), fit.wssq, 1e-9);
  expect_rel(cov(solver, 2, 0, 0), fit.cov_aa, 1e-4);
  expect_rel(cov(solver, 2, 1, 1), fit.cov_kk, 1e-4);
  expect_rel(cov(solver, 2, 0, 1), fit.cov_ak, 1e-4);
}

TEST_F(Nlscon, ExponentialDecayMatchesIndependentFit) {
  const Problem p = decay_problem(4.0, 0.5);
  const DecayFit fit = decay_reference(p);
  EXPECT_NEAR(fit.k, kTrueK, 0.05);
  Solver solver;
  ASSERT_EQ(run(solver, p), nlscon::kConverged);
  expect_decay_solution(solver, fit);
}

// Undamped Gauss-Newton step from (a, k), computed with the analytic Jacobian: weighted sum
// before and after.
std::pair<double, double> full_step_sums(const Problem& p, double a, double k) {
  const auto wssq = [&p](double aa, double kk) {
    double sum = 0;
    for (int i = 0; i < p.m; ++i)
      sum += std::pow((aa * std::exp(-kk * 0.1 * i) - p.obs[i]) / p.fscal[i], 2);
    return sum;
  };
  double jaa = 0, jkk = 0, jak = 0, ga = 0, gk = 0;
  for (int i = 0; i < p.m; ++i) {
    const double t = 0.1 * i;
    const double e = std::exp(-k * t);
    const double da = e / p.fscal[i];
    const double dk = -a * t * e / p.fscal[i];
    const double r = (a * e - p.obs[i]) / p.fscal[i];
    jaa += da * da;
    jkk += dk * dk;
    jak += da * dk;
    ga += da * r;
    gk += dk * r;
  }
  const double det = jaa * jkk - jak * jak;
  const double step_a = -(jkk * ga - jak * gk) / det;
  const double step_k = -(jaa * gk - jak * ga) / det;
  return {wssq(a, k), wssq(a + step_a, k + step_k)};
}

TEST_F(Nlscon, PoorStartNeedsDampingAndConverges) {
  Problem p = decay_problem(1.0, 6.0);
  const auto [before, after] = full_step_sums(p, 1.0, 6.0);
  ASSERT_GT(after, before);  // the full step from this start goes uphill
  p.settings.nonlinearity = 1;
  p.settings.max_iterations = 50;
  Solver solver;
  ASSERT_EQ(run(solver, p), nlscon::kConverged);
  expect_decay_solution(solver, decay_reference(p));
}

// Whatever ends the iteration, the covariance is s^2 (J^T J)^-1 with the Jacobian and the weighted
// sum at the returned parameters, also when the last step moved them far. At convergence the
// Jacobian is the one before the last correction, which is below rtol: it agrees to about rtol.
TEST_F(Nlscon, CovarianceBelongsToTheReturnedParameters) {
  struct Case {
    std::string name;
    double a0, k0;
    int nonlinearity, max_iterations, outcome;
    double tolerance;
  };
  const Case cases[] = {
      {"limit after a full step", 4.0, 0.5, 1, 1, nlscon::kIterationLimit, 1e-6},
      {"limit after damped steps", 1.0, 6.0, 1, 3, nlscon::kIterationLimit, 1e-6},
      {"limit from a highly non-linear start", 4.0, 0.5, 3, 2, nlscon::kIterationLimit, 1e-6},
      {"converged", 4.0, 0.5, 3, 10, nlscon::kConverged, 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = decay_problem(c.a0, c.k0);
    p.settings.nonlinearity = c.nonlinearity;
    p.settings.max_iterations = c.max_iterations;
    Solver solver;
    ASSERT_EQ(run(solver, p), c.outcome) << c.name;
    const DecayFit at = decay_at(p, solver.x()[0], solver.x()[1]);
    ASSERT_GT(std::abs(at.k - decay_reference(p).k), c.outcome == nlscon::kConverged ? 0.0 : 1e-3)
        << c.name << ": the limit must stop away from the minimum";
    expect_rel(solver.weighted_sum_of_squares(), at.wssq, 1e-12);
    expect_rel(cov(solver, 2, 0, 0), at.cov_aa, c.tolerance);
    expect_rel(cov(solver, 2, 1, 1), at.cov_kk, c.tolerance);
    expect_rel(cov(solver, 2, 0, 1), at.cov_ak, c.tolerance);
  }
}

// r = (x + 1, c x^2 + x - 1): Gauss-Newton converges to 0 only linearly, with rate c.
TEST_F(Nlscon, StopsAtIterationLimit) {
  Problem p;
  p.n = 1;
  p.m = 2;
  p.model = [](int, int, int, const double* x, double* f, int& ifail) {
    f[0] = x[0] + 1.0;
    f[1] = 0.8 * x[0] * x[0] + x[0] - 1.0;
    ifail = 0;
  };
  p.x0 = {1.0};
  p.xscal = {1.0};
  p.obs = {0.0, 0.0};
  p.fscal = {1.0, 1.0};
  p.settings.nonlinearity = 1;
  Solver solver;
  ASSERT_EQ(start(solver, p), nlscon::kIterationDone);
  for (int it = 1; it < 10; ++it) ASSERT_EQ(solver.iterate(), nlscon::kIterationDone) << it;
  EXPECT_EQ(solver.iterate(), nlscon::kIterationLimit);
  EXPECT_EQ(solver.iterations(), 10);
  EXPECT_EQ(solver.iterate(), nlscon::kIterationLimit);
  EXPECT_EQ(solver.iterations(), 10);
  EXPECT_GT(solver.x()[0], 0.0);
  EXPECT_LT(solver.x()[0], 0.2);
  EXPECT_GT(solver.covariance()[0], 0.0);
}

// F = |x| against -2, started at the kink: the forward difference points uphill on the side the
// step goes, so no damped step lowers the sum. One observation, one parameter: s^2 = 1.
TEST_F(Nlscon, PoorConvergenceWhenNoDampedStepHelps) {
  Problem p;
  p.n = 1;
  p.m = 1;
  p.model = [](int, int, int, const double* x, double* f, int& ifail) {
    f[0] = std::abs(x[0]);
    ifail = 0;
  };
  p.x0 = {0.0};
  p.xscal = {1.0};
  p.obs = {-2.0};
  p.fscal = {1.0};
  p.settings.nonlinearity = 1;
  Solver solver;
  EXPECT_EQ(run(solver, p), nlscon::kPoorConvergence);
  EXPECT_EQ(solver.iterations(), 1);
  EXPECT_EQ(solver.x()[0], 0.0);
  EXPECT_EQ(solver.weighted_sum_of_squares(), 4.0);
  EXPECT_NEAR(solver.covariance()[0], 1.0, 1e-7);
}

TEST_F(Nlscon, RejectsInvalidArguments) {
  struct Case {
    std::string name;
    void (*change)(Problem&);
    int outcome;
  };
  const Case cases[] = {
      {"no parameters", [](Problem& p) { p.n = 0; }, nlscon::kInvalidSizes},
      {"no observations", [](Problem& p) { p.m = 0; }, nlscon::kInvalidSizes},
      {"fewer observations than parameters", [](Problem& p) { p.m = 1; }, nlscon::kInvalidSizes},
      {"negative mcon", [](Problem& p) { p.settings.mcon = -1; }, nlscon::kInvalidSizes},
      {"zero rtol", [](Problem& p) { p.settings.rtol = 0.0; }, nlscon::kInvalidRtol},
      {"negative rtol", [](Problem& p) { p.settings.rtol = -1e-5; }, nlscon::kInvalidRtol},
      {"negative xscal", [](Problem& p) { p.xscal[1] = -1e-8; }, nlscon::kInvalidXscal},
      {"zero fscal", [](Problem& p) { p.fscal[3] = 0.0; }, nlscon::kInvalidFscal},
      {"constraints", [](Problem& p) { p.settings.mcon = 1; }, nlscon::kInvalidOption},
      {"nonlinearity 0", [](Problem& p) { p.settings.nonlinearity = 0; }, nlscon::kInvalidOption},
      {"nonlinearity 4", [](Problem& p) { p.settings.nonlinearity = 4; }, nlscon::kInvalidOption},
      {"no iterations", [](Problem& p) { p.settings.max_iterations = 0; },
       nlscon::kInvalidOption},
      {"subcondition below 1", [](Problem& p) { p.settings.max_subcondition = 0.5; },
       nlscon::kInvalidOption},
      {"bounds for fewer parameters", [](Problem& p) { p.settings.lower_bounds = {0.0}; },
       nlscon::kInvalidOption},
      {"workspace", [](Problem& p) { p.settings.max_work_reals = 50; },
       nlscon::kWorkspaceTooSmall},
      {"model fails at start",
       [](Problem& p) { p.model = [](int, int, int, const double*, double*, int& ifail) { ifail = 1; }; },
       nlscon::kEvaluationFailed},
  };
  for (const Case& c : cases) {
    Problem p = line_problem(2);
    c.change(p);
    Solver solver;
    EXPECT_EQ(start(solver, p), c.outcome) << c.name;
    EXPECT_EQ(solver.iterate(), c.outcome) << c.name;
  }
}

// ---- The caller's derivatives.

// Weighted Jacobian of a problem at x, m*n column-major.
using WeightedJacobian = std::function<void(const double* x, double* jacobian)>;

// Derivatives from an analytic weighted Jacobian: the normal equations as its products.
nlscon::Derivatives derivatives_of(const Problem& p, WeightedJacobian weighted) {
  nlscon::Derivatives d;
  const int n = p.n;
  const int m = p.m;
  d.jacobian = [weighted](const double* x, double* jacobian) {
    weighted(x, jacobian);
    return true;
  };
  d.normal_equations = [weighted, n, m](const double* x, const double* r, double* normal, double* gradient) {
    std::vector<double> j(static_cast<std::size_t>(m) * n);
    weighted(x, j.data());
    for (int a = 0; a < n; ++a) {
      gradient[a] = 0.0;
      for (int i = 0; i < m; ++i) gradient[a] += j[a * m + i] * r[i];
      for (int b = 0; b < n; ++b) {
        double sum = 0.0;
        for (int i = 0; i < m; ++i) sum += j[a * m + i] * j[b * m + i];
        normal[b * n + a] = sum;
      }
    }
    return true;
  };
  return d;
}

int run_with(Solver& solver, const Problem& p, const nlscon::Derivatives& d) {
  int outcome = solver.start(p.n, p.m, p.model, d, p.x0.data(), p.xscal.data(), p.obs.data(), p.fscal.data(),
                             p.settings);
  while (outcome == nlscon::kIterationDone) outcome = solver.iterate();
  return outcome;
}

TEST_F(Nlscon, NormalEquationsFromCallerGiveTheIndependentFit) {
  const Problem p = decay_problem(4.0, 0.5);
  const nlscon::Derivatives d = derivatives_of(p, [&p](const double* x, double* j) {
    for (int i = 0; i < p.m; ++i) {
      const double t = 0.1 * i;
      const double e = std::exp(-x[1] * t);
      j[i] = e / p.fscal[i];
      j[p.m + i] = -x[0] * t * e / p.fscal[i];
    }
  });
  Solver solver;
  ASSERT_EQ(run_with(solver, p, d), nlscon::kConverged);
  expect_decay_solution(solver, decay_reference(p));
  EXPECT_EQ(solver.qr_fallbacks(), 0);
  EXPECT_EQ(solver.jacobian_function_evaluations(), 0);
  EXPECT_EQ(solver.jacobian_evaluations(), solver.iterations());
}

// The normal equations decide nothing they cannot vouch for: a parameter without effect (zero
// column) and a sub-condition beyond the limit both go to the pivoted QR, whose rank decision and
// outcome are those of the forward-difference path.
TEST_F(Nlscon, RankDecisionFallsBackToPivotedQr) {
  {
    SCOPED_TRACE("parameter without effect");
    const Problem p = line_problem(3);
    const nlscon::Derivatives d = derivatives_of(p, [&p](const double*, double* j) {
      for (int i = 0; i < p.m; ++i) {
        j[i] = 1.0 / p.fscal[i];
        j[p.m + i] = i / p.fscal[i];
        j[2 * p.m + i] = 0.0;
      }
    });
    Solver solver;
    ASSERT_EQ(run_with(solver, p, d), nlscon::kStationaryPoint);
    EXPECT_EQ(solver.rank(), 2);
    EXPECT_EQ(solver.qr_fallbacks(), solver.jacobian_evaluations());
    const LineFit fit = line_fit(p);
    expect_rel(solver.x()[0], fit.a, 1e-7);
    expect_rel(cov(solver, 3, 1, 1), fit.var_b, 1e-6);
    EXPECT_EQ(cov(solver, 3, 2, 2), 0.0);
  }
  // The orthogonal columns of sub-condition 1414: the normal equations bound it by
  // sqrt(10 cond) = 4472 and keep the limit 1e4; 1e3 needs the QR.
  struct Case {
    double max_subcondition;
    int outcome, rank;
    bool qr;  // every iteration takes the QR
  };
  for (const Case c : {Case{1e4, nlscon::kConverged, 2, false}, Case{1e3, nlscon::kStationaryPoint, 1, true}}) {
    SCOPED_TRACE(c.max_subcondition);
    const Problem p = orthogonal_columns_problem(c.max_subcondition);
    const nlscon::Derivatives d = derivatives_of(p, [](const double*, double* j) {
      const double columns[] = {1.0, 0.0, 1.0, 0.0, 1e-3, 0.0};
      std::copy(std::begin(columns), std::end(columns), j);
    });
    Solver solver;
    EXPECT_EQ(run_with(solver, p, d), c.outcome);
    EXPECT_EQ(solver.rank(), c.rank);
    EXPECT_EQ(solver.qr_fallbacks(), c.qr ? solver.jacobian_evaluations() : 0);
    EXPECT_NEAR(solver.x()[0], 2.0, 1e-8);
    EXPECT_NEAR(solver.x()[1], c.rank == 2 ? 5.0 : 1.0, 1e-6);
  }
}

// The mean of y = (1, 2, 3, 6) with unit esds: x = 3, J = (1, 1, 1, 1), (J^T J)^-1 = 1/4 and a
// weighted sum of 4 + 1 + 0 + 9 = 14. Degrees of freedom spent outside x leave 3 - d for s^2;
// with none left s^2 = 1.
Problem mean_problem(double external_dof) {
  Problem p;
  p.n = 1;
  p.m = 4;
  p.model = [](int, int m, int, const double* x, double* f, int& ifail) {
    std::fill(f, f + m, x[0]);
    ifail = 0;
  };
  p.x0 = {0.0};
  p.xscal = {1e-8};
  p.obs = {1.0, 2.0, 3.0, 6.0};
  p.fscal.assign(4, 1.0);
  p.settings.external_dof = external_dof;
  return p;
}

TEST_F(Nlscon, CovarianceLeavesOutTheDegreesOfFreedomSpentOutsideTheParameters) {
  const struct {
    double external_dof, residual_dof, variance;
  } cases[] = {
      {0.0, 3.0, 14.0 / 3.0 / 4.0},
      {1.0, 2.0, 14.0 / 2.0 / 4.0},
      {2.5, 0.5, 14.0 / 0.5 / 4.0},
      {3.0, 0.0, 1.0 / 4.0},
      {5.0, -2.0, 1.0 / 4.0},
  };
  const nlscon::Derivatives ones = derivatives_of(mean_problem(0.0), [](const double*, double* j) {
    std::fill(j, j + 4, 1.0);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.external_dof);
    const Problem p = mean_problem(c.external_dof);
    for (const bool caller_derivatives : {false, true}) {
      SCOPED_TRACE(caller_derivatives ? "normal equations" : "forward differences");
      Solver solver;
      ASSERT_EQ(caller_derivatives ? run_with(solver, p, ones) : run(solver, p), nlscon::kConverged);
      EXPECT_NEAR(solver.x()[0], 3.0, 1e-9);
      EXPECT_NEAR(solver.weighted_sum_of_squares(), 14.0, 1e-9);
      EXPECT_DOUBLE_EQ(solver.residual_dof(), c.residual_dof);
      expect_rel(solver.covariance()[0], c.variance, 1e-7);
    }
  }
}

TEST_F(Nlscon, RefusesExternalDegreesOfFreedomThatAreNotANonNegativeNumber) {
  for (const double external_dof : {-1.0, std::nan(""), HUGE_VAL}) {
    Problem p = mean_problem(external_dof);
    Solver solver;
    EXPECT_EQ(start(solver, p), nlscon::kInvalidOption) << external_dof;
  }
}

TEST_F(Nlscon, DerivativesNeedBothCallbacks) {
  const Problem p = line_problem(2);
  nlscon::Derivatives d;
  d.jacobian = [](const double*, double*) { return true; };
  Solver solver;
  EXPECT_EQ(solver.start(p.n, p.m, p.model, d, p.x0.data(), p.xscal.data(), p.obs.data(), p.fscal.data(),
                         p.settings),
            nlscon::kInvalidOption);
}

// A model that is clamped below its bound at 0, f_i = max(x, 0) t_i, fitted to data whose best x
// is -1.  From x = 1 the full Gauss-Newton step lands at -1, where the clamped model happens to
// pass the sufficient-decrease test; with the bound, no trial point crosses 0 and x ends between
// the bound and its start.
TEST_F(Nlscon, AStepNeverCrossesALowerBound) {
  for (const bool bounded : {false, true}) {
    double lowest_evaluated = 1.0;
    Problem p;
    p.n = 1;
    p.m = 5;
    p.model = [&lowest_evaluated](int, int m, int, const double* x, double* f, int& ifail) {
      lowest_evaluated = std::min(lowest_evaluated, x[0]);
      for (int i = 0; i < m; ++i) f[i] = std::max(x[0], 0.0) * (i + 1);
      ifail = 0;
    };
    p.x0 = {1.0};
    p.xscal = {1e-8};
    for (int i = 0; i < p.m; ++i) p.obs.push_back(-1.0 * (i + 1));
    p.fscal.assign(p.m, 1.0);
    p.settings.nonlinearity = 1;
    if (bounded) p.settings.lower_bounds = {0.0};
    Solver solver;
    run(solver, p);
    if (bounded) {
      EXPECT_GE(lowest_evaluated, 0.0);
      EXPECT_GE(solver.x()[0], 0.0);
      EXPECT_LT(solver.x()[0], 0.2);
    } else {
      EXPECT_LE(lowest_evaluated, -1.0 + 1e-9);  // the unbounded solver takes the full step
    }
  }
}

}  // namespace
