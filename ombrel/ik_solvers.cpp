// The solver base and the CLIK solvers share one translation unit: they need the same heavy
// Pinocchio algorithm headers, which dominate the module's build time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <Eigen/Cholesky>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <pinocchio/spatial/explog.hpp>

#include "ombrel/clik_solvers.hpp"
#include "ombrel/ik_solver_base.hpp"

namespace tarvex::ombrel {
namespace {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

// Puts a result into its failed shape. Timing fields and per-seed lists are kept as recorded.
void fill_failure(SolveProfiledResult &result) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  result.q.resize(0);
  result.converged = false;
  result.winning_seed_index = -1;
  result.pose_se3_error_vector.setConstant(nan);
  result.linear_error_m.setConstant(nan);
  result.angular_error_rad_vec.setConstant(nan);
  result.linear_error_norm_meters = nan;
  result.angular_error_norm_rad = nan;
}

// Verbose lines go straight to the process's standard output, one write per line so that lines
// of solvers in different threads do not mix.
void print_line(const std::string &line) {
  // The flush makes each line appear at once, even when stdout is a pipe.
  std::cout << (line + '\n') << std::flush;
}

} // namespace

// --- SolveProfiledResult ------------------------------------------------------------------------

void SolveProfiledResult::record_seed(double seconds, int iterations, bool attempt_converged) {
  // The three lists are pushed together, one entry per attempt.
  seed_times_s.push_back(seconds);
  seed_iterations.push_back(iterations);
  seed_converged.push_back(attempt_converged);
}

double steady_now_seconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Nanoseconds are divided into double seconds: 1.5e9 ns gives 1.5. The steady clock's epoch is
  // unspecified, so only differences between two readings carry meaning.
  return static_cast<double>(ns.count()) / 1e9;
}

// --- IkSolverBase -------------------------------------------------------------------------------

IkSolverBase::IkSolverBase(const std::string &urdf_path, const std::string &package_dir,
                           const std::string &frame_name, double eps_,
                           std::optional<double> timeout_, bool verbose_)
    : eps(eps_), timeout(timeout_), verbose(verbose_) {
  // Fixed base, mimic joints as independent joints; meshes are never loaded, so package_dir is
  // not needed here.
  pinocchio::urdf::buildModel(urdf_path, model, /*verbose=*/false, /*mimic=*/false);
  // Sized to the parsed model, which is why it runs only after buildModel.
  data = pinocchio::Data(model);

  // Both look at frames of every type; getFrameId refuses a name that several frames carry.
  if (!model.existFrame(frame_name))
    throw std::runtime_error("Frame '" + frame_name +
                             "' not found in URDF model loaded from: " + urdf_path);
  // Resolved after the existence check, so an unknown name fails with the URDF path in the
  // message.
  frame_id = model.getFrameId(frame_name);

  lower_limits = model.lowerPositionLimit;
  upper_limits = model.upperPositionLimit;

  // Collects the idx_qs..idx_qs+nqs-1 coordinates of each joint from the root to the tip frame's
  // parent joint. The universe joint adds none.
  for (const pinocchio::JointIndex joint : model.supports[model.frames[frame_id].parentJoint]) {
    for (int i = 0; i < model.nqs[joint]; ++i)
      chain_coordinates_.push_back(model.idx_qs[joint] + i);
  }
}

IkSolverBase::~IkSolverBase() = default;

Eigen::VectorXd IkSolverBase::neutral_configuration() const { return pinocchio::neutral(model); }

Eigen::VectorXd IkSolverBase::random_configuration() const {
  return pinocchio::randomConfiguration(model);
}

// Only stored; the next iteration or solve reads it.
void IkSolverBase::set_eps(double eps_) {
  const auto lock = lock_solver();
  eps = eps_;
}

void IkSolverBase::set_timeout(std::optional<double> timeout_) {
  const auto lock = lock_solver();
  timeout = timeout_;
}

void IkSolverBase::set_verbose(bool verbose_) {
  const auto lock = lock_solver();
  verbose = verbose_;
}

void IkSolverBase::set_joint_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper) {
  const auto lock = lock_solver();
  // Both sizes are checked before either vector is assigned.
  if (lower.size() != model.nq || upper.size() != model.nq)
    throw std::invalid_argument("Joint limit vectors must have size " + std::to_string(model.nq));
  lower_limits = lower;
  upper_limits = upper;
}

bool IkSolverBase::timeout_expired(double t0_s) const {
  // Measured from the pose's start. A NaN timeout never expires, because the comparison is false.
  return timeout.has_value() && steady_now_seconds() - t0_s > *timeout;
}

bool IkSolverBase::within_joint_limits(const Eigen::VectorXd &q) const {
  // Written as "inside" tests so that NaN fails.
  return std::all_of(chain_coordinates_.begin(), chain_coordinates_.end(), [&](Eigen::Index i) {
    // Strict comparisons: a coordinate exactly on a limit fails, and so does NaN.
    return q[i] > lower_limits[i] && q[i] < upper_limits[i];
  });
}

std::vector<SolveProfiledResult>
IkSolverBase::solve_profiled(const std::vector<Eigen::Matrix4d> &target_poses,
                             const std::vector<std::optional<Eigen::VectorXd>> &q_inits,
                             bool seed_from_previous_solution) {
  // One lock for the whole batch, so no setter runs between poses.
  const auto lock = lock_solver();
  return solve_poses(target_poses, q_inits, seed_from_previous_solution);
}

std::vector<std::optional<Eigen::VectorXd>>
IkSolverBase::solve(const std::vector<Eigen::Matrix4d> &target_poses,
                    const std::vector<std::optional<Eigen::VectorXd>> &q_inits,
                    bool seed_from_previous_solution) {
  const auto lock = lock_solver();
  std::vector<SolveProfiledResult> results =
      solve_poses(target_poses, q_inits, seed_from_previous_solution);
  std::vector<std::optional<Eigen::VectorXd>> solutions;
  solutions.reserve(results.size());
  for (SolveProfiledResult &result : results) {
    if (result.converged)
      solutions.emplace_back(std::move(result.q));
    else
      solutions.emplace_back(std::nullopt);
  }
  return solutions;
}

std::vector<SolveProfiledResult>
IkSolverBase::solve_poses(const std::vector<Eigen::Matrix4d> &target_poses,
                          const std::vector<std::optional<Eigen::VectorXd>> &q_inits,
                          bool seed_from_previous_solution) {
  if (target_poses.empty())
    throw std::invalid_argument("At least one target pose is required.");
  // q_inits is either empty or has exactly one entry per pose.
  if (!q_inits.empty() && q_inits.size() != target_poses.size()) {
    std::ostringstream message;
    message << "q_inits has " << q_inits.size() << " entries, expected " << target_poses.size()
            << " (one per target pose) or none.";
    throw std::invalid_argument(message.str());
  }
  // All seeds are checked before any pose is solved.
  for (const auto &seed : q_inits) {
    if (seed && seed->size() != model.nq) {
      std::ostringstream message;
      message << "Seed configuration has size " << seed->size() << ", expected " << model.nq;
      throw std::invalid_argument(message.str());
    }
  }

  std::optional<Eigen::VectorXd> previous_solution;
  std::vector<SolveProfiledResult> results;
  results.reserve(target_poses.size());
  for (std::size_t i = 0; i < target_poses.size(); ++i) {
    std::vector<Eigen::VectorXd> seeds;
    // The pose's own seed comes first, then the previous solution, and neutral only when neither
    // exists.
    if (!q_inits.empty() && q_inits[i])
      seeds.push_back(*q_inits[i]);
    if (seed_from_previous_solution && previous_solution)
      seeds.push_back(*previous_solution);
    if (seeds.empty())
      seeds.push_back(pinocchio::neutral(model));

    results.push_back(solve_pose_profiled(target_poses[i], seeds));
    // A failed pose leaves the last successful solution as the seed for later poses.
    if (results.back().converged)
      previous_solution = results.back().q;
  }
  return results;
}

SolveProfiledResult IkSolverBase::solve_pose_profiled(const Eigen::Matrix4d &target,
                                                      const std::vector<Eigen::VectorXd> &seeds) {
  // Rotation comes from the top-left 3×3 block and translation from the top-right column; the
  // bottom row is not read.
  const pinocchio::SE3 world_T_target(Eigen::Matrix3d(target.topLeftCorner<3, 3>()),
                                      Eigen::Vector3d(target.topRightCorner<3, 1>()));
  SolveProfiledResult result;
  const double t0_s = steady_now_seconds();
  Eigen::VectorXd q_out;
  const bool ok = solve_from_seeds(world_T_target, seeds, q_out, t0_s, result);
  result.total_s = steady_now_seconds() - t0_s;
  // Counts recorded attempts, not the seeds passed in.
  result.num_seeds_tried = static_cast<int>(result.seed_times_s.size());

  if (!ok) {
    fill_failure(result);
    if (verbose) {
      std::ostringstream line;
      line << "IK found no solution after trying " << result.num_seeds_tried << " seed(s)";
      // Re-tested here, so the timeout wording appears only if it has expired by now.
      if (timeout_expired(t0_s)) {
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%f", *timeout);
        line << " before the " << seconds << "s timeout expired";
      }
      line << ".";
      print_line(line.str());
    }
    return result;
  }

  // Recomputed at the final q so the reported error describes the returned configuration.
  pinocchio::framesForwardKinematics(model, data, q_out);
  const Vector6d error = pinocchio::log6(data.oMf[frame_id].actInv(world_T_target)).toVector();
  result.q = std::move(q_out);
  result.converged = true;
  // Attempts stop at the first success, so the winner is the last one recorded.
  result.winning_seed_index = result.num_seeds_tried - 1;
  result.pose_se3_error_vector = error;
  result.linear_error_m = error.head<3>();
  result.angular_error_rad_vec = error.tail<3>();
  result.linear_error_norm_meters = result.linear_error_m.norm();
  result.angular_error_norm_rad = result.angular_error_rad_vec.norm();
  if (verbose) {
    std::ostringstream line;
    line << "IK converged using seed index " << result.winning_seed_index << " in "
         << result.total_s << "s.";
    print_line(line.str());
  }
  return result;
}

// --- ClikBase -----------------------------------------------------------------------------------

ClikBase::ClikBase(const std::string &urdf_path, const std::string &package_dir,
                   const std::string &frame_name, double eps_, int it_max_, double dt_,
                   double damp_, std::optional<double> timeout_, bool verbose_)
    : IkSolverBase(urdf_path, package_dir, frame_name, eps_, timeout_, verbose_),
      it_max(it_max_), dt(dt_), damp(damp_) {}

// Stored under the lock; clik_iterate reads it on its next call.
void ClikBase::set_it_max(int it_max_) {
  const auto lock = lock_solver();
  it_max = it_max_;
}

void ClikBase::set_dt(double dt_) {
  const auto lock = lock_solver();
  dt = dt_;
}

void ClikBase::set_damp(double damp_) {
  const auto lock = lock_solver();
  damp = damp_;
}

bool ClikBase::clik_iterate(const pinocchio::SE3 &target, Eigen::VectorXd &q, int &iterations,
                            double t0_s, bool stop_outside_limits) {
  // iterations is reset first. An it_max of 0 or less fails with 0 iterations and no test, even
  // when the seed already sits on the target.
  iterations = 0;
  if (it_max <= 0)
    return false;

  // Work arrays made once per attempt: the loop itself allocates nothing.
  pinocchio::Data::Matrix6x frame_jacobian(6, model.nv);
  pinocchio::Data::Matrix6x jacobian(6, model.nv);
  Matrix6d jlog;
  Matrix6d damped_jjt;
  Eigen::LDLT<Matrix6d> ldlt;
  Vector6d x;
  Eigen::VectorXd step(model.nv);
  Eigen::VectorXd q_next(model.nq);
  // k counts convergence tests, and the timeout is checked before each one.
  for (int k = 1;; ++k) {
    if (timeout_expired(t0_s))
      return false;
    iterations = k;

    pinocchio::framesForwardKinematics(model, data, q);
    // The remaining transform from the current tip frame to the target. It is identity when the
    // tip is exactly on the target.
    const pinocchio::SE3 tip_T_target = data.oMf[frame_id].actInv(target);
    const Vector6d error = pinocchio::log6(tip_T_target).toVector();
    const bool inside = within_joint_limits(q);
    // Needs both a small error and a configuration inside the limits. An eps of 0 or less never
    // passes, because the norm is never negative.
    if (eps > error.norm() && inside)
      return true;
    if (stop_outside_limits && !inside)
      return false;

    frame_jacobian.setZero();
    pinocchio::computeFrameJacobian(model, data, q, frame_id, frame_jacobian);
    // Jlog6 of the inverse error maps a tip velocity to the change of the log error. It is negated
    // because moving the tip toward the target shrinks the error.
    pinocchio::Jlog6(tip_T_target.inverse(), jlog);
    jacobian.noalias() = -jlog * frame_jacobian;
    damped_jjt.noalias() = jacobian * jacobian.transpose();
    damped_jjt.diagonal().array() += damp;
    x = ldlt.compute(damped_jjt).solve(error);
    // This is the damped least-squares step −Jᵀ(JJᵀ + λI)⁻¹e. With dt 0.1, a tenth of it is
    // applied per iteration.
    step.noalias() = -jacobian.transpose() * x;
    step *= dt;
    // Integrated on the model's configuration space, because nq and nv can differ (a continuous
    // joint has 2 coordinates and 1 velocity).
    pinocchio::integrate(model, q, step, q_next);
    // A swap instead of a copy: q now holds the new iterate, and q_next holds scratch.
    q.swap(q_next);

    // Checked after the step, so it_max 1 gives one test and one step and then fails. The stepped
    // q is never tested.
    if (k >= it_max)
      return false;
  }
}

bool ClikBase::recorded_attempt(const pinocchio::SE3 &target, Eigen::VectorXd &q, double t0_s,
                                bool stop_outside_limits, SolveProfiledResult &result) {
  // The attempt's own duration is recorded, while the timeout is still measured from the pose's
  // t0_s.
  const double start_s = steady_now_seconds();
  int iterations = 0;
  const bool converged = clik_iterate(target, q, iterations, t0_s, stop_outside_limits);
  result.record_seed(steady_now_seconds() - start_s, iterations, converged);
  return converged;
}

// --- ClikSolver ---------------------------------------------------------------------------------

bool ClikSolver::solve_from_seeds(const pinocchio::SE3 &target,
                                  const std::vector<Eigen::VectorXd> &seeds,
                                  Eigen::VectorXd &q_out, double t0_s,
                                  SolveProfiledResult &result) {
  // Seeds are tried in order, and q_out is reset to each one. On failure, q_out holds the last
  // iterate of the last seed.
  for (const Eigen::VectorXd &seed : seeds) {
    q_out = seed;
    if (recorded_attempt(target, q_out, t0_s, /*stop_outside_limits=*/false, result))
      return true;
  }
  return false;
}

// --- MultiStartClikSolver -----------------------------------------------------------------------

bool MultiStartClikSolver::solve_from_seeds(const pinocchio::SE3 &target,
                                            const std::vector<Eigen::VectorXd> &seeds,
                                            Eigen::VectorXd &q_out, double t0_s,
                                            SolveProfiledResult &result) {
  // Only a finite timeout ends the restarts by itself (an infinite or NaN one never expires).
  const bool restarts_bounded = !timeout || !std::isfinite(*timeout);
  // With two seeds this allows at most 102 attempts: the seeds, then 100 random configurations.
  const std::size_t max_attempts = seeds.size() + kMaxRandomRestartsWithoutTimeout;
  for (std::size_t attempt = 0;; ++attempt) {
    if (restarts_bounded && attempt >= max_attempts)
      return false;
    // Random configurations are drawn within the model's limits, which can differ from the
    // solver's.
    q_out = attempt < seeds.size() ? seeds[attempt] : pinocchio::randomConfiguration(model);
    if (recorded_attempt(target, q_out, t0_s, /*stop_outside_limits=*/true, result))
      return true;
    // clik_iterate returns false both for divergence and for timeout, so the timeout is tested
    // here to stop restarting.
    if (timeout_expired(t0_s))
      return false;
  }
}

} // namespace tarvex::ombrel
