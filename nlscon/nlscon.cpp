// Damped Gauss-Newton least-squares solver (see nlscon.hpp).
//
// Each iteration forms the weighted Jacobian J by forward differences at x, factorises
// J P = Q R with column pivoting, keeps the leading block R11 whose sub-condition
// |R(0,0) / R(k-1,k-1)| stays within the limit (rank k), and takes the Gauss-Newton
// correction dx on those k columns (the others get no step). With the caller's derivatives the
// iteration solves the normal equations instead, as long as their condition proves that the QR
// would keep every column. The correction is damped by a factor lambda chosen by a
// sufficient-decrease test on the weighted sum of squares.
#include "nlscon/nlscon.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>

// LAPACK (Fortran) routines; the trailing arguments are the hidden lengths of the character
// arguments.
extern "C" {
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau,
             double* work, const int* lwork, int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info, std::size_t side_len,
             std::size_t trans_len);
void dtrtrs_(const char* uplo, const char* trans, const char* diag, const int* n,
             const int* nrhs, const double* a, const int* lda, double* b, const int* ldb,
             int* info, std::size_t uplo_len, std::size_t trans_len, std::size_t diag_len);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info, std::size_t uplo_len);
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm,
             double* rcond, double* work, int* iwork, int* info, std::size_t uplo_len);
}

namespace nlscon {
namespace {

const double kSqrtEps = std::sqrt(DBL_EPSILON);

// Start damping factor and its minimum for nonlinearity 1 (linear), 2 (mildly), 3 (highly).
constexpr double kStartDamping[] = {1.0, 1e-2, 1e-4};
constexpr double kMinDamping[] = {1e-4, 1e-4, 1e-8};

// Sufficient decrease: accept a trial step when the weighted sum drops by at least
// kArmijo times the decrease the linear model predicts for a small step.
constexpr double kArmijo = 0.1;
// Relative rounding allowance of the sum of squares in that test.
constexpr double kRoundingSlack = 1e-12;
// Bounds of each step reduction after a rejected trial step.
constexpr double kMinReduction = 0.1;
constexpr double kMaxReduction = 0.5;
// Largest growth of the damping factor from one iteration to the next after a rejected full step.
constexpr double kMaxGrowth = 4.0;
// A step that would cross a lower bound goes this fraction of the way to it instead.
constexpr double kToBoundFraction = 0.9;

// Difference steps lie in [sqrt(eps), kMaxRelStep] times the parameter scale and start at the
// lower bound, where rounding in F costs about sqrt(eps) of the column. The largest relative
// change of a model value, max_i |dF_i| / |F_i|, steers the step: below kMinRelChange the change
// is lost in rounding and the step grows; above kMaxRelChange a grown step shrinks back before it
// reaches into the non-linearity. The column is then formed again with a step aimed at a
// relative change of kTargetRelChange, near sqrt(eps) where rounding and truncation balance.
constexpr double kMinRelChange = 5e-9;
constexpr double kTargetRelChange = 3e-8;
constexpr double kMaxRelChange = 1e-6;
constexpr int kMaxStepRetries = 3;
constexpr double kMaxStepFactor = 1e4;
constexpr double kNoChangeFactor = 1e3;
constexpr double kMaxRelStep = 1e-2;

// The normal equations square the condition number. Their Cholesky solution is used only while the
// scaled normal matrix has an estimated condition number below 1 / kMinReciprocalCondition, so
// that the correction and the covariance keep about six significant digits. The estimate (of the
// 1-norm condition, which bounds the 2-norm one of a symmetric matrix) is trusted up to
// kConditionSafety.
constexpr double kMinReciprocalCondition = 1e-10;
constexpr double kConditionSafety = 10.0;

int lapack_work_size(int m, int n) {
  int query = -1;
  int info = 0;
  int one = 1;
  double a = 0.0;
  double tau = 0.0;
  double work = 0.0;
  int jpvt = 0;
  dgeqp3_(&m, &n, &a, &m, &jpvt, &tau, &work, &query, &info);
  const int factorize_work = static_cast<int>(work);
  dormqr_("L", "T", &m, &one, &n, &a, &m, &tau, &a, &m, &work, &query, &info, 1, 1);
  const int apply_work = static_cast<int>(work);
  return std::max({factorize_work, apply_work, 3 * n + 1});
}

}  // namespace

int Solver::validate(int n, int m, const double* xscal, const double* fscal,
                     const Settings& s) const {
  if (n < 1 || m < 1 || m < n || s.mcon < 0) return kInvalidSizes;
  if (!(s.rtol > 0.0)) return kInvalidRtol;
  for (int j = 0; j < n; ++j) {
    if (!(xscal[j] >= 0.0) || !std::isfinite(xscal[j])) return kInvalidXscal;
  }
  for (int i = 0; i < m; ++i) {
    if (fscal[i] == 0.0 || !std::isfinite(fscal[i])) return kInvalidFscal;
  }
  if (!s.lower_bounds.empty() && s.lower_bounds.size() != static_cast<std::size_t>(n)) return kInvalidOption;
  if (s.mcon > 0 || s.nonlinearity < 1 || s.nonlinearity > 3 || s.max_iterations < 1 ||
      !(s.max_subcondition >= 1.0) || !(s.external_dof >= 0.0) || !std::isfinite(s.external_dof)) {
    return kInvalidOption;
  }
  return kIterationDone;
}

// The vectors of every iteration; the m*n Jacobian and its QR only where they are needed.
int Solver::reserve_workspace() {
  const long long m = m_;
  const long long n = n_;
  const bool caller_derivatives = static_cast<bool>(derivatives_.normal_equations);
  const long long reals = 5 * m + (caller_derivatives ? 3 : 1) * n * n + 10 * n;
  if (reals > settings_.max_work_reals) return kWorkspaceTooSmall;
  try {
    for (auto* v : {&observed_, &fscal_, &f_, &f_trial_, &qtr_}) v->assign(m_, 0.0);
    for (auto* v : {&x_, &xscal_, &steps_, &dx_, &x_trial_}) v->assign(n_, 0.0);
    covariance_.assign(static_cast<std::size_t>(n * n), 0.0);
    if (caller_derivatives) {
      normal_.assign(static_cast<std::size_t>(n * n), 0.0);
      cholesky_.assign(static_cast<std::size_t>(n * n), 0.0);
      for (auto* v : {&gradient_, &column_scale_}) v->assign(n_, 0.0);
      condition_work_.assign(static_cast<std::size_t>(3 * n), 0.0);
      condition_iwork_.assign(n_, 0);
    }
  } catch (const std::bad_alloc&) {
    return kWorkspaceTooSmall;
  }
  return caller_derivatives ? kIterationDone : reserve_dense_workspace();
}

int Solver::reserve_dense_workspace() {
  if (!jacobian_.empty()) return kIterationDone;
  const int lwork = lapack_work_size(m_, n_);
  const long long m = m_;
  const long long n = n_;
  const long long reals = m * n + 5 * m + 2 * n * n + 6 * n + lwork;
  if (reals > settings_.max_work_reals) return kWorkspaceTooSmall;
  try {
    jacobian_.assign(static_cast<std::size_t>(m * n), 0.0);
    tau_.assign(n_, 0.0);
    pivots_.assign(n_, 0);
    lapack_work_.assign(lwork, 0.0);
    r11_inverse_.assign(static_cast<std::size_t>(n * n), 0.0);
  } catch (const std::bad_alloc&) {
    jacobian_.clear();
    return kWorkspaceTooSmall;
  }
  return kIterationDone;
}

int Solver::start(int n, int m, Model model, const double* x0, const double* xscal,
                  const double* observed, const double* fscal, const Settings& settings) {
  return start(n, m, std::move(model), Derivatives{}, x0, xscal, observed, fscal, settings);
}

int Solver::start(int n, int m, Model model, Derivatives derivatives, const double* x0,
                  const double* xscal, const double* observed, const double* fscal,
                  const Settings& settings) {
  outcome_ = validate(n, m, xscal, fscal, settings);
  if (outcome_ != kIterationDone) return outcome_;
  if (static_cast<bool>(derivatives.normal_equations) != static_cast<bool>(derivatives.jacobian)) {
    return outcome_ = kInvalidOption;
  }
  n_ = n;
  m_ = m;
  model_ = std::move(model);
  derivatives_ = std::move(derivatives);
  settings_ = settings;
  jacobian_.clear();
  outcome_ = reserve_workspace();
  if (outcome_ != kIterationDone) return outcome_;

  std::copy(x0, x0 + n, x_.begin());
  std::copy(xscal, xscal + n, xscal_.begin());
  std::copy(observed, observed + m, observed_.begin());
  std::copy(fscal, fscal + m, fscal_.begin());
  for (int j = 0; j < n; ++j) steps_[j] = kSqrtEps * parameter_scale(j);
  lambda_ = kStartDamping[settings.nonlinearity - 1];
  lambda_min_ = kMinDamping[settings.nonlinearity - 1];
  damping_bounded_ = false;
  rank_ = 0;
  iterations_ = 0;
  jacobian_evaluations_ = 0;
  jacobian_function_evaluations_ = 0;
  function_evaluations_ = 0;
  qr_fallbacks_ = 0;
  cholesky_current_ = false;
  if (!evaluate(x_.data(), f_.data(), wssq_)) outcome_ = kEvaluationFailed;
  return outcome_;
}

// Outcomes: a correction within rtol ends the iteration (after taking that full step); so does
// a damping failure. If the rank decision dropped any column at that point, the Jacobian is
// rank-deficient there and the outcome is kStationaryPoint instead of kConverged or
// kPoorConvergence; the dropped parameters get zero rows and columns in the covariance. A
// parameter without effect has an all-zero Jacobian column, which the pivoting puts last with
// R(k,k) = 0, so it is always dropped and always ends in kStationaryPoint. The iteration limit
// is reported as such whatever the rank.
int Solver::iterate() {
  if (outcome_ != kIterationDone) return outcome_;
  if (!linearize()) return finish(kEvaluationFailed);
  const double gain = solve_correction();
  ++iterations_;
  const bool full_rank = rank_ == n_;
  if (scaled_norm(dx_) <= settings_.rtol) {
    take_final_step();
    return finish(full_rank ? kConverged : kStationaryPoint);
  }
  if (!take_damped_step(gain)) return finish(full_rank ? kPoorConvergence : kStationaryPoint);
  if (iterations_ < settings_.max_iterations) return kIterationDone;
  // The step moved x: the covariance needs the Jacobian at the returned point.
  if (!linearize()) return finish(kEvaluationFailed);
  return finish(kIterationLimit);
}

// Jacobian at x_, its factorisation and the rank decision; false when the model fails.
bool Solver::linearize() {
  if (derivatives_.normal_equations) return linearize_from_derivatives();
  if (!form_jacobian()) return false;
  factorize();
  return true;
}

// The caller's normal equations at x_ and their Cholesky factorisation; when that cannot vouch
// for full rank, the caller's J and the pivoted QR (whose rank decision then holds).
bool Solver::linearize_from_derivatives() {
  ++jacobian_evaluations_;
  weighted_residuals(qtr_.data());
  if (!derivatives_.normal_equations(x_.data(), qtr_.data(), normal_.data(), gradient_.data())) return false;
  cholesky_current_ = factorize_normal_matrix();
  if (cholesky_current_) return true;
  ++qr_fallbacks_;
  if (reserve_dense_workspace() != kIterationDone) return false;
  if (!derivatives_.jacobian(x_.data(), jacobian_.data())) return false;
  factorize();
  return true;
}

// (f - observed) / fscal at x_.
void Solver::weighted_residuals(double* r) const {
  for (int i = 0; i < m_; ++i) r[i] = (f_[i] - observed_[i]) / fscal_[i];
}

// max(|x_j|, xscal_j), or 1 when both are zero.
double Solver::parameter_scale(int j) const {
  const double scale = std::max(std::abs(x_[j]), xscal_[j]);
  return scale > 0.0 ? scale : 1.0;
}

// Model values and their weighted sum of squares at a start or trial point; false when they
// cannot be used.
bool Solver::evaluate(const double* x, double* f, double& wssq) {
  ++function_evaluations_;
  int ifail = 0;
  model_(n_, m_, settings_.mcon, x, f, ifail);
  if (ifail != 0) return false;
  wssq = weighted_ssq(f);
  return std::isfinite(wssq);
}

double Solver::weighted_ssq(const double* f) const {
  double sum = 0.0;
  for (int i = 0; i < m_; ++i) {
    const double r = (f[i] - observed_[i]) / fscal_[i];
    sum += r * r;
  }
  return sum;
}

bool Solver::form_jacobian() {
  ++jacobian_evaluations_;
  std::copy(x_.begin(), x_.end(), x_trial_.begin());
  for (int j = 0; j < n_; ++j) {
    if (!difference_column(j)) return false;
  }
  return true;
}

// Column j of the weighted Jacobian by a forward difference, adapting the step of parameter j
// to the change it causes. x_trial_ holds x_ on entry and on exit.
bool Solver::difference_column(int j) {
  double* column = jacobian_.data() + static_cast<std::size_t>(j) * m_;
  const double scale = parameter_scale(j);
  const auto bounded = [scale](double h) {
    return std::clamp(h, kSqrtEps * scale, kMaxRelStep * scale);
  };
  double step = 0.0;
  steps_[j] = bounded(steps_[j]);
  for (int attempt = 0;; ++attempt) {
    x_trial_[j] = x_[j] + steps_[j];
    step = x_trial_[j] - x_[j];
    int ifail = 0;
    ++jacobian_function_evaluations_;
    model_(n_, m_, settings_.mcon, x_trial_.data(), column, ifail);
    x_trial_[j] = x_[j];
    if (ifail != 0) return false;
    const double relative = relative_change(column);
    if (std::isnan(relative)) return false;
    if (attempt == kMaxStepRetries || (relative >= kMinRelChange && relative <= kMaxRelChange)) {
      break;
    }
    const double factor =
        relative == 0.0 ? kNoChangeFactor
                        : std::clamp(kTargetRelChange / relative, 1.0 / kMaxStepFactor, kMaxStepFactor);
    const double new_step = bounded(steps_[j] * factor);
    if (new_step == steps_[j]) break;
    steps_[j] = new_step;
  }
  for (int i = 0; i < m_; ++i) column[i] = (column[i] - f_[i]) / (step * fscal_[i]);
  return true;
}

// max_i |f_shifted_i - f_i| / |f_i|, infinite when some f_i = 0 changes; NaN when a shifted
// value is not finite.
double Solver::relative_change(const double* f_shifted) const {
  double largest = 0.0;
  for (int i = 0; i < m_; ++i) {
    if (!std::isfinite(f_shifted[i])) return std::nan("");
    const double change = std::abs(f_shifted[i] - f_[i]);
    if (change > largest * std::abs(f_[i])) largest = change / std::abs(f_[i]);
  }
  return largest;
}

// Pivoted QR of the Jacobian in place and the rank decision by the sub-condition number.
void Solver::factorize() {
  std::fill(pivots_.begin(), pivots_.end(), 0);
  const int lwork = static_cast<int>(lapack_work_.size());
  int info = 0;
  dgeqp3_(&m_, &n_, jacobian_.data(), &m_, pivots_.data(), tau_.data(), lapack_work_.data(),
          &lwork, &info);
  const auto diagonal = [this](int k) {
    return std::abs(jacobian_[static_cast<std::size_t>(k) * m_ + k]);
  };
  rank_ = 0;
  while (rank_ < n_ && diagonal(rank_) > 0.0 &&
         diagonal(0) <= settings_.max_subcondition * diagonal(rank_)) {
    ++rank_;
  }
}

// Cholesky factorisation of the normal matrix scaled to a unit diagonal, S N S = U^T U. True
// when it exists and its condition estimate guarantees both the accuracy of the solution and
// that the pivoted QR would keep every column: the sub-condition numbers |R(0,0) / R(k,k)| of J
// are bounded by cond_2(J) = sqrt(cond_2(N)) <= sqrt(cond_2(S N S)) max(1/S) / min(1/S).
bool Solver::factorize_normal_matrix() {
  const auto at = [this](int i, int j) { return static_cast<std::size_t>(j) * n_ + i; };
  double largest = 0.0;
  double smallest = 0.0;
  for (int j = 0; j < n_; ++j) {
    const double diagonal = normal_[at(j, j)];
    if (!(diagonal > 0.0) || !std::isfinite(diagonal)) return false;
    column_scale_[j] = 1.0 / std::sqrt(diagonal);
    largest = j == 0 ? diagonal : std::max(largest, diagonal);
    smallest = j == 0 ? diagonal : std::min(smallest, diagonal);
  }
  double norm1 = 0.0;
  for (int j = 0; j < n_; ++j) {
    double column_sum = 0.0;
    for (int i = 0; i < n_; ++i) {
      const double value = normal_[at(i, j)] * column_scale_[i] * column_scale_[j];
      cholesky_[at(i, j)] = value;
      column_sum += std::abs(value);
    }
    norm1 = std::max(norm1, column_sum);
  }
  int info = 0;
  dpotrf_("U", &n_, cholesky_.data(), &n_, &info, 1);
  if (info != 0) return false;
  double rcond = 0.0;
  dpocon_("U", &n_, cholesky_.data(), &n_, &norm1, &rcond, condition_work_.data(),
          condition_iwork_.data(), &info, 1);
  if (info != 0 || !(rcond >= kMinReciprocalCondition)) return false;
  const double condition_bound = std::sqrt(kConditionSafety / rcond * largest / smallest);
  if (!(condition_bound <= settings_.max_subcondition)) return false;
  rank_ = n_;
  return true;
}

// Gauss-Newton correction dx_ of the latest factorisation. Returns ||P r||^2, the decrease of the
// weighted sum that the linear model predicts for the full step (r = weighted residuals,
// P = projection on the span of the kept columns).
double Solver::solve_correction() {
  return cholesky_current_ ? solve_normal_correction() : solve_qr_correction();
}

// S N S y = -S g, dx = S y; the predicted decrease is g^T N^-1 g = (-S g)^T y.
double Solver::solve_normal_correction() {
  for (int j = 0; j < n_; ++j) dx_[j] = -column_scale_[j] * gradient_[j];
  std::copy(dx_.begin(), dx_.end(), x_trial_.begin());
  const int one = 1;
  int info = 0;
  dpotrs_("U", &n_, &one, cholesky_.data(), &n_, dx_.data(), &n_, &info, 1);
  double gain = 0.0;
  for (int j = 0; j < n_; ++j) {
    gain += x_trial_[j] * dx_[j];
    dx_[j] *= column_scale_[j];
  }
  return gain;
}

// The correction on the leading rank_ pivoted columns of the QR factorisation.
double Solver::solve_qr_correction() {
  weighted_residuals(qtr_.data());
  const int lwork = static_cast<int>(lapack_work_.size());
  const int one = 1;
  int info = 0;
  dormqr_("L", "T", &m_, &one, &n_, jacobian_.data(), &m_, tau_.data(), qtr_.data(), &m_,
          lapack_work_.data(), &lwork, &info, 1, 1);
  double gain = 0.0;
  for (int k = 0; k < rank_; ++k) gain += qtr_[k] * qtr_[k];
  std::fill(dx_.begin(), dx_.end(), 0.0);
  if (rank_ == 0) return gain;
  dtrtrs_("U", "N", "N", &rank_, &one, jacobian_.data(), &m_, qtr_.data(), &m_, &info, 1, 1, 1);
  for (int k = 0; k < rank_; ++k) dx_[pivots_[k] - 1] = -qtr_[k];
  return gain;
}

// Root mean square of dx_j / max(|x_j|, xscal_j).
double Solver::scaled_norm(const std::vector<double>& dx) const {
  double sum = 0.0;
  for (int j = 0; j < n_; ++j) {
    const double scaled = dx[j] / parameter_scale(j);
    sum += scaled * scaled;
  }
  return std::sqrt(sum / n_);
}

// Damped step x + lambda dx. Along the step the weighted sum is phi(lambda) with
// phi(0) = wssq_ and phi'(0) = -2 gain. A trial is accepted on sufficient decrease; otherwise
// lambda shrinks to the minimum of the quadratic through phi(0), phi'(0) and phi(lambda),
// bounded to [0.1, 0.5] lambda. Returns false when lambda would fall below its minimum.
bool Solver::take_damped_step(double gain) {
  const double phi0 = wssq_;
  double lambda = inside_bounds(lambda_);
  for (;;) {
    if (lambda < lambda_min_) return false;
    for (int j = 0; j < n_; ++j) x_trial_[j] = x_[j] + lambda * dx_[j];
    double phi = 0.0;
    double shrunk = kMinReduction * lambda;
    if (evaluate(x_trial_.data(), f_trial_.data(), phi)) {
      const double curvature = (phi - phi0 + 2.0 * gain * lambda) / (lambda * lambda);
      if (phi <= phi0 - 2.0 * kArmijo * lambda * gain + kRoundingSlack * phi0) {
        std::swap(x_, x_trial_);
        std::swap(f_, f_trial_);
        wssq_ = phi;
        lambda_ = next_damping(lambda, curvature > 0.0 ? gain / curvature : 1.0);
        return true;
      }
      shrunk = std::clamp(gain / curvature, kMinReduction * lambda, kMaxReduction * lambda);
      if (lambda >= 1.0) damping_bounded_ = true;
    }
    if (shrunk < lambda_min_) return false;
    lambda = shrunk;
  }
}

// The damping factor lambda, or less where x + lambda dx would cross a lower bound: then the step
// goes kToBoundFraction of the way from x to the nearest bound it crosses.
double Solver::inside_bounds(double lambda) const {
  if (settings_.lower_bounds.empty()) return lambda;
  for (int j = 0; j < n_; ++j) {
    const double bound = settings_.lower_bounds[static_cast<std::size_t>(j)];
    if (dx_[j] < 0.0 && x_[j] + lambda * dx_[j] < bound) {
      lambda = std::min(lambda, kToBoundFraction * std::max(0.0, x_[j] - bound) / -dx_[j]);
    }
  }
  return lambda;
}

// Damping factor of the next iteration after `accepted` was taken; `predicted` is the minimum
// of the quadratic through the accepted trial (1 when the step behaved linearly). Once the full
// step has been rejected, that prediction says little about it (a small accepted trial is nearly
// linear), so the factor grows by at most kMaxGrowth per iteration until the full step is
// accepted again. Otherwise the prediction is followed as it stands, so that a small start
// factor can jump to the full step as soon as the model behaves linearly.
double Solver::next_damping(double accepted, double predicted) {
  if (accepted >= 1.0) damping_bounded_ = false;
  const double bound = damping_bounded_ ? kMaxGrowth * accepted : 1.0;
  return std::clamp(std::min(predicted, bound), lambda_min_, 1.0);
}

// The full correction at convergence, kept unless it raises the weighted sum. It is below rtol, so
// the Jacobian formed before it serves the covariance at the returned point.
void Solver::take_final_step() {
  for (int j = 0; j < n_; ++j) x_trial_[j] = x_[j] + dx_[j];
  double phi = 0.0;
  if (!evaluate(x_trial_.data(), f_trial_.data(), phi) || phi > wssq_) return;
  std::swap(x_, x_trial_);
  std::swap(f_, f_trial_);
  wssq_ = phi;
}

// s^2 (J^T J)^-1 of the latest factorisation. s^2 = wssq / (m - rank - external_dof); when no
// degree of freedom remains the fit carries no residual information and s^2 = 1, so the covariance
// follows from the given fscal alone.
void Solver::compute_covariance() {
  std::fill(covariance_.begin(), covariance_.end(), 0.0);
  if (cholesky_current_) {
    compute_normal_covariance();
  } else {
    compute_qr_covariance();
  }
}

// (J^T J)^-1 = S (S N S)^-1 S from the Cholesky factor.
void Solver::compute_normal_covariance() {
  int info = 0;
  dpotri_("U", &n_, cholesky_.data(), &n_, &info, 1);
  if (info == 0) store_covariance(cholesky_, n_, false);
}

// On the kept columns from the last R factor: J P = Q R gives (J P)^T (J P) = R^T R.
void Solver::compute_qr_covariance() {
  const int k = rank_;
  if (k == 0) return;
  for (int b = 0; b < k; ++b) {
    for (int a = 0; a <= b; ++a) {
      r11_inverse_[static_cast<std::size_t>(b) * k + a] =
          jacobian_[static_cast<std::size_t>(b) * m_ + a];
    }
  }
  int info = 0;
  dpotri_("U", &k, r11_inverse_.data(), &k, &info, 1);
  if (info == 0) store_covariance(r11_inverse_, k, true);
}

// s^2 times the upper triangle of a k*k inverse, in both triangles of the covariance: of the
// pivoted columns of the QR (pivoted), or of the scaled normal matrix, whose scaling it undoes.
void Solver::store_covariance(const std::vector<double>& inverse, int k, bool pivoted) {
  const double dof = residual_dof();
  const double s2 = dof > 0.0 ? wssq_ / dof : 1.0;
  for (int b = 0; b < k; ++b) {
    for (int a = 0; a <= b; ++a) {
      const auto pa = static_cast<std::size_t>(pivoted ? pivots_[a] - 1 : a);
      const auto pb = static_cast<std::size_t>(pivoted ? pivots_[b] - 1 : b);
      const double scale = pivoted ? 1.0 : column_scale_[pa] * column_scale_[pb];
      const double value = s2 * scale * inverse[static_cast<std::size_t>(b) * k + a];
      covariance_[pb * n_ + pa] = value;
      covariance_[pa * n_ + pb] = value;
    }
  }
}

int Solver::finish(int outcome) {
  if (outcome >= kConverged && outcome <= kPoorConvergence) compute_covariance();
  outcome_ = outcome;
  return outcome;
}

}  // namespace nlscon
