// Damped Gauss-Newton solver for weighted non-linear least squares.
//
// Minimises sum_i ((F_i(x) - observed_i) / fscal_i)^2 over x, one iteration per call of
// Solver::iterate(), with a forward-difference Jacobian (or the caller's derivatives), a
// rank-revealing QR factorisation of the linear subproblem and a damped step. Arrays inside the
// component count from 0.
#pragma once

#include <functional>
#include <vector>

namespace nlscon {

enum Outcome : int {
  kIterationDone = -1,     // one iteration done (or set-up ready): call iterate() again
  kConverged = 0,
  kStationaryPoint = 1,    // rank-deficient Jacobian at the point where the iteration ended
  kIterationLimit = 2,
  kPoorConvergence = 3,    // no acceptable damped step
  kWorkspaceTooSmall = 10,
  kInvalidSizes = 20,
  kInvalidRtol = 21,
  kInvalidXscal = 22,
  kInvalidFscal = 23,      // an fscal entry zero or not finite (the weights would be infinite)
  kInvalidOption = 30,
  kEvaluationFailed = 40,  // the model reported a failure or gave non-finite values
};

// Fills f[0..m-1] with model values for parameters x[0..n-1]; sets ifail = 0 on success
// (non-zero = evaluation failed).
using Model = std::function<void(int n, int m, int mcon, const double* x, double* f, int& ifail)>;

// Derivatives supplied by the caller in place of forward differences. J is the weighted Jacobian
// d((F - observed) / fscal) / dx and r = (F - observed) / fscal, both at x.
struct Derivatives {
  // Fills J^T J (n*n column-major, both triangles) and J^T r (n); false = evaluation failed.
  std::function<bool(const double* x, const double* r, double* normal, double* gradient)> normal_equations;
  // Fills J (m*n column-major); used for an iteration whose rank decision the normal matrix cannot
  // make safely.
  std::function<bool(const double* x, double* jacobian)> jacobian;
};

struct Settings {
  double rtol = 1e-5;                    // relative tolerance on the scaled parameter correction
  int max_iterations = 10;
  double max_subcondition = 1e16;        // rank decision of the pivoted QR
  int nonlinearity = 3;                  // 1 linear, 2 mildly, 3 highly non-linear
  int mcon = 0;                          // number of constraints: only 0 is supported
  // Degrees of freedom that the model spends outside x, e.g. quantities it fits to the observations
  // inside each evaluation; they leave fewer residual degrees of freedom for the covariance's s^2.
  double external_dof = 0.0;
  long long max_work_reals = 400000000;  // bound on the reals the workspace layout may take
  // Lowest value of each parameter where the model is physical (empty, or -infinity for a
  // parameter, = unbounded). A trial step that would take a parameter below its bound is cut back
  // to stay inside, since the model past the bound cannot give the decrease its slope predicts.
  std::vector<double> lower_bounds;
};

class Solver {
 public:
  // Validates the problem, copies its data, reserves all workspace and evaluates the model at x0.
  // Returns kIterationDone when ready, otherwise the failure outcome. Requires n >= 1 and
  // m >= n (fewer observations than parameters cannot determine them).
  int start(int n, int m, Model model, const double* x0, const double* xscal,
            const double* observed, const double* fscal, const Settings& settings);
  // The same with the caller's derivatives. Each iteration then solves the normal equations by a
  // Cholesky factorisation of the scaled normal matrix, which costs n^2 memory instead of m*n;
  // when its condition estimate cannot guarantee that the pivoted QR would keep every column, that
  // iteration forms J and takes the pivoted QR with its rank decision instead.
  int start(int n, int m, Model model, Derivatives derivatives, const double* x0, const double* xscal,
            const double* observed, const double* fscal, const Settings& settings);
  // One damped Gauss-Newton iteration; returns an Outcome (kIterationDone = call again). After a
  // final outcome further calls return it again without work.
  int iterate();

  const std::vector<double>& x() const { return x_; }
  // s^2 (J^T J)^-1 with J at x() and s^2 = weighted_sum_of_squares() / residual_dof() (1 when no
  // degree of freedom remains), n*n column-major, valid after a final outcome 0..3; a dropped
  // parameter has a zero row/column.
  const std::vector<double>& covariance() const { return covariance_; }
  // m - rank - settings.external_dof: what the residuals have left to estimate s^2 from.
  double residual_dof() const { return m_ - rank_ - settings_.external_dof; }
  int rank() const { return rank_; }
  int iterations() const { return iterations_; }
  int jacobian_evaluations() const { return jacobian_evaluations_; }
  int jacobian_function_evaluations() const { return jacobian_function_evaluations_; }
  // Model calls outside the Jacobian (start point and trial points).
  int function_evaluations() const { return function_evaluations_; }
  // Iterations that took the pivoted QR because the normal matrix was too badly conditioned.
  int qr_fallbacks() const { return qr_fallbacks_; }
  double weighted_sum_of_squares() const { return wssq_; }

 private:
  int validate(int n, int m, const double* xscal, const double* fscal, const Settings& s) const;
  int reserve_workspace();
  int reserve_dense_workspace();
  double parameter_scale(int j) const;
  bool evaluate(const double* x, double* f, double& wssq);
  double weighted_ssq(const double* f) const;
  bool linearize();
  bool form_jacobian();
  bool difference_column(int j);
  double relative_change(const double* f_shifted) const;
  bool linearize_from_derivatives();
  void weighted_residuals(double* r) const;
  void factorize();
  bool factorize_normal_matrix();
  double solve_correction();
  double solve_qr_correction();
  double solve_normal_correction();
  double scaled_norm(const std::vector<double>& dx) const;
  bool take_damped_step(double gain);
  double inside_bounds(double lambda) const;
  double next_damping(double accepted, double predicted);
  void take_final_step();
  void compute_covariance();
  void compute_qr_covariance();
  void compute_normal_covariance();
  void store_covariance(const std::vector<double>& inverse, int k, bool pivoted);
  int finish(int outcome);

  int n_ = 0;
  int m_ = 0;
  Model model_;
  Settings settings_;
  double lambda_ = 1.0;      // damping factor of the next trial step
  double lambda_min_ = 1.0;
  bool damping_bounded_ = false;  // the full step was rejected and not accepted since
  double wssq_ = 0.0;
  int rank_ = 0;
  int iterations_ = 0;
  int jacobian_evaluations_ = 0;
  int jacobian_function_evaluations_ = 0;
  int function_evaluations_ = 0;
  int qr_fallbacks_ = 0;
  Derivatives derivatives_;
  bool cholesky_current_ = false;  // the latest linearization was factorised by Cholesky
  int outcome_ = kInvalidSizes;  // nothing set up yet

  std::vector<double> x_, xscal_, observed_, fscal_;
  std::vector<double> f_;          // model values at x_
  std::vector<double> f_trial_;    // model values at x_trial_
  std::vector<double> qtr_;        // weighted residuals, then Q^T times them
  std::vector<double> jacobian_;   // m*n column-major weighted Jacobian, then its QR factors
  std::vector<double> tau_;        // Householder scalars of the QR factorisation
  std::vector<int> pivots_;        // column permutation of the QR factorisation (1-based, LAPACK)
  std::vector<double> steps_;      // difference step of each parameter, kept between Jacobians
  std::vector<double> dx_;         // undamped correction
  std::vector<double> x_trial_;
  std::vector<double> lapack_work_;
  std::vector<double> r11_inverse_;  // rank*rank inverse of R11^T R11
  std::vector<double> covariance_;
  // Caller's derivatives: the normal equations and the Cholesky factor of the scaled matrix.
  std::vector<double> normal_;     // n*n J^T J
  std::vector<double> gradient_;   // J^T r
  std::vector<double> cholesky_;   // n*n: S J^T J S, then its upper Cholesky factor
  std::vector<double> column_scale_;  // S = diag(1 / sqrt(diag(J^T J)))
  std::vector<double> condition_work_;
  std::vector<int> condition_iwork_;
};

}  // namespace nlscon
