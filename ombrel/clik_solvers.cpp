/*
 * Damped least-squares closed-loop inverse kinematics on a pinocchio model. ClikBase runs one
 * attempt from a starting configuration and records its time, iteration count and outcome.
 * ClikSolver tries the given seeds in order and lets an attempt wander outside the joint limits,
 * as long as it ends inside them. MultiStartClikSolver follows its seeds with random
 * configurations and abandons any attempt as soon as it leaves the limits. The setters write the
 * step parameters under the solver lock.
 */
#include "ombrel/clik_solvers.hpp"

#include <cmath>

#include <Eigen/Cholesky>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/spatial/explog.hpp>

namespace tarvex::ombrel {
namespace {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

} // namespace

// --- ClikBase -----------------------------------------------------------------------------------

ClikBase::ClikBase(const std::string &urdf_path, const std::string &package_dir,
                   const std::string &frame_name, double eps, int it_max, double dt,
                   double damp, std::optional<double> timeout, bool verbose)
    : IkSolverBase(urdf_path, package_dir, frame_name, eps, timeout, verbose),
      it_max_(it_max), dt_(dt), damp_(damp) {}

void ClikBase::set_it_max(int it_max) {
  const auto lock = lock_solver();
  it_max_ = it_max;
}

void ClikBase::set_dt(double dt) {
  const auto lock = lock_solver();
  dt_ = dt;
}

void ClikBase::set_damp(double damp) {
  const auto lock = lock_solver();
  damp_ = damp;
}

bool ClikBase::clik_iterate(const pinocchio::SE3 &target, const Settings &settings,
                            const Step &step_settings, Eigen::VectorXd &q, int &iterations,
                            double t0_s, bool stop_outside_limits) {
  // Example: with it_max = 3, the loop checks and steps three times, then returns false. q then
  // holds the configuration after the third step, which was never checked.
  iterations = 0;
  if (step_settings.it_max <= 0)
    return false;

  // Work arrays made once per attempt: the loop itself allocates nothing.
  pinocchio::Data::Matrix6x frame_jacobian(6, model_.nv);
  pinocchio::Data::Matrix6x jacobian(6, model_.nv);
  Matrix6d jlog;
  Matrix6d damped_jjt;
  Eigen::LDLT<Matrix6d> ldlt;
  Vector6d x;
  Eigen::VectorXd step(model_.nv);
  Eigen::VectorXd q_next(model_.nq);
  for (int k = 1;; ++k) {
    if (settings.timeout_expired(t0_s))
      return false;
    iterations = k;

    pinocchio::framesForwardKinematics(model_, data_, q);
    // The error is the target seen from the tip's frame, taken as a 6-vector through log6. A NaN
    // norm fails the eps test.
    const pinocchio::SE3 tip_T_target = data_.oMf[frame_id_].actInv(target);
    const Vector6d error = pinocchio::log6(tip_T_target).toVector();
    const bool inside = within_joint_limits(settings, q);
    if (settings.eps > error.norm() && inside)
      return true;
    if (stop_outside_limits && !inside)
      return false;

    frame_jacobian.setZero();
    pinocchio::computeFrameJacobian(model_, data_, q, frame_id_, frame_jacobian);
    pinocchio::Jlog6(tip_T_target.inverse(), jlog);
    // Jlog6 carries the frame Jacobian through to the log error. The minus sign makes this the
    // Jacobian of the error, which shrinks as the tip moves toward the target.
    jacobian.noalias() = -jlog * frame_jacobian;
    damped_jjt.noalias() = jacobian * jacobian.transpose();
    damped_jjt.diagonal().array() += step_settings.damp;
    // The 6x6 system (J Jᵀ + damp I) x = error is solved instead of an nv x nv one. With damp > 0
    // it stays positive definite even at singular configurations.
    x = ldlt.compute(damped_jjt).solve(error);
    step.noalias() = -jacobian.transpose() * x;
    step *= step_settings.dt;
    // integrate applies the tangent step on the model's configuration space, where nq can differ
    // from nv.
    pinocchio::integrate(model_, q, step, q_next);
    // The swap avoids a copy; q_next becomes scratch space for the next step.
    q.swap(q_next);

    if (k >= step_settings.it_max)
      return false;
  }
}

bool ClikBase::recorded_attempt(const pinocchio::SE3 &target, const Settings &settings,
                                const Step &step_settings, Eigen::VectorXd &q, double t0_s,
                                bool stop_outside_limits, SolveProfiledResult &result) {
  const double start_s = steady_now_seconds();
  int iterations = 0;
  const bool converged =
      clik_iterate(target, settings, step_settings, q, iterations, t0_s, stop_outside_limits);
  // Every attempt is recorded, including failed ones, and q is left at the configuration where the
  // attempt stopped.
  result.record_seed(steady_now_seconds() - start_s, iterations, converged);
  return converged;
}

// --- ClikSolver ---------------------------------------------------------------------------------

bool ClikSolver::solve_from_seeds(const pinocchio::SE3 &target,
                                  const std::vector<Eigen::VectorXd> &seeds,
                                  const Settings &settings, Eigen::VectorXd &q_out, double t0_s,
                                  SolveProfiledResult &result) {
  // The step settings are read once, so a concurrent setter changes only later solves.
  const Step step = step_settings();
  for (const Eigen::VectorXd &seed : seeds) {
    // On failure, q_out holds the final configuration of the last seed's attempt.
    q_out = seed;
    if (recorded_attempt(target, settings, step, q_out, t0_s, /*stop_outside_limits=*/false,
                         result))
      return true;
  }
  return false;
}

// --- MultiStartClikSolver -----------------------------------------------------------------------

bool MultiStartClikSolver::solve_from_seeds(const pinocchio::SE3 &target,
                                            const std::vector<Eigen::VectorXd> &seeds,
                                            const Settings &settings, Eigen::VectorXd &q_out,
                                            double t0_s, SolveProfiledResult &result) {
  const Step step = step_settings();
  // Only a finite timeout ends the restarts by itself (an infinite or NaN one never expires).
  const bool restarts_bounded = !settings.timeout || !std::isfinite(*settings.timeout);
  const std::size_t max_attempts = seeds.size() + kMaxRandomRestartsWithoutTimeout;
  for (std::size_t attempt = 0;; ++attempt) {
    if (restarts_bounded && attempt >= max_attempts)
      return false;
    q_out = attempt < seeds.size() ? seeds[attempt] : pinocchio::randomConfiguration(model_);
    if (recorded_attempt(target, settings, step, q_out, t0_s, /*stop_outside_limits=*/true,
                         result))
      return true;
    // Expiry is checked after the attempt, so an attempt that crossed the deadline can still
    // return its success.
    if (settings.timeout_expired(t0_s))
      return false;
  }
}

} // namespace tarvex::ombrel
