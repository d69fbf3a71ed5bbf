/*
 * Builds the kinematic model from URDF, finds the tip frame and the configuration coordinates of
 * the joints that move it, and drives multi-pose solving for every subclass. solve and
 * solve_profiled take the solver lock, then solve_poses checks all arguments before it builds each
 * pose's seed list and calls solve_pose_profiled. That call times the subclass's solve_from_seeds
 * and then fills either the error fields or the NaN failure values. Settings are copied once per
 * call from the members that the setters write under the same lock. A converged q is carried
 * forward as a seed for the next pose.
 */
#include "ombrel/ik_solver_base.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <pinocchio/spatial/explog.hpp>

#include "common/checks.hpp"
#include "common/console.hpp"
#include "common/transforms.hpp"

namespace tarvex::ombrel {
namespace {

using Vector6d = Eigen::Matrix<double, 6, 1>;

// Fixed base, mimic joints as independent joints; meshes are never loaded, so no package
// directory is needed here.
pinocchio::Model kinematic_tree_from_urdf(const std::string &urdf_path) {
  require_no_nul(urdf_path, "", "urdf_path");
  pinocchio::Model model;
  pinocchio::urdf::buildModel(urdf_path, model, /*verbose=*/false, /*mimic=*/false);
  return model;
}

// Puts a result into its failed shape (empty q, index -1, every error number NaN). The timing
// fields and per-seed lists already recorded are left as they are.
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

} // namespace

// --- SolveProfiledResult ------------------------------------------------------------------------

void SolveProfiledResult::record_seed(double seconds, int iterations, bool attempt_converged) {
  // The three lists are pushed together, so index i of each describes attempt i.
  seed_times_s.push_back(seconds);
  seed_iterations.push_back(iterations);
  seed_converged.push_back(attempt_converged);
}

// --- IkSolverBase -------------------------------------------------------------------------------

IkSolverBase::IkSolverBase(const std::string &urdf_path, const std::string &package_dir,
                           const std::string &frame_name, double eps,
                           std::optional<double> timeout, bool verbose)
    // data_ is made in place: pinocchio::Data has no move, and its copy reads members that were
    // never set.
    : model_(kinematic_tree_from_urdf(urdf_path)), data_(model_), eps_(eps), timeout_(timeout),
      verbose_(verbose) {
  // Both look at frames of every type; getFrameId refuses a name that several frames carry.
  if (!model_.existFrame(frame_name))
    throw std::runtime_error("Frame '" + frame_name +
                             "' not found in URDF model loaded from: " + urdf_path);
  // Runs only after the existence check above, so a missing name gives the message with the URDF
  // path.
  frame_id_ = model_.getFrameId(frame_name);

  // The limits start as the URDF's. set_joint_limits may replace them later; random_configuration
  // keeps using the model's own.
  lower_limits_ = model_.lowerPositionLimit;
  upper_limits_ = model_.upperPositionLimit;

  // supports[j] lists the joints from the root to joint j. Each joint adds its nqs coordinates
  // starting at idx_qs. For example, a universe joint (0 coordinates), then revolute joints at
  // idx_q 0 and 1, gives {0, 1}.
  for (const pinocchio::JointIndex joint : model_.supports[model_.frames[frame_id_].parentJoint]) {
    for (int i = 0; i < model_.nqs[joint]; ++i)
      chain_coordinates_.push_back(model_.idx_qs[joint] + i);
  }
}

IkSolverBase::~IkSolverBase() = default;

Eigen::VectorXd IkSolverBase::neutral_configuration() const { return pinocchio::neutral(model_); }

Eigen::VectorXd IkSolverBase::random_configuration() const {
  return pinocchio::randomConfiguration(model_);
}

Eigen::VectorXd IkSolverBase::lower_position_limits() {
  // The copy is made while the lock is held, so a concurrent set_joint_limits cannot tear it.
  const auto lock = lock_solver();
  return lower_limits_;
}

Eigen::VectorXd IkSolverBase::upper_position_limits() {
  const auto lock = lock_solver();
  return upper_limits_;
}

// Only stored; solve_poses copies it into Settings at the start of the next call.
void IkSolverBase::set_eps(double eps) {
  const auto lock = lock_solver();
  eps_ = eps;
}

void IkSolverBase::set_timeout(std::optional<double> timeout) {
  const auto lock = lock_solver();
  timeout_ = timeout;
}

void IkSolverBase::set_verbose(bool verbose) {
  const auto lock = lock_solver();
  verbose_ = verbose;
}

void IkSolverBase::set_joint_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper) {
  const auto lock = lock_solver();
  const auto limits_message = [&] {
    return "Joint limit vectors must have size " + std::to_string(model_.nq);
  };
  // Both sizes are checked before either limit is replaced.
  require_size(lower.size(), model_.nq, limits_message);
  require_size(upper.size(), model_.nq, limits_message);
  lower_limits_ = lower;
  upper_limits_ = upper;
}

bool IkSolverBase::Settings::timeout_expired(double t0_s) const {
  // Measured from the pose's start, not the attempt's. With timeout 0.5 and t0_s 10.0, it is
  // expired at 10.6 but not at 10.5. A NaN timeout makes the comparison false.
  return timeout.has_value() && steady_now_seconds() - t0_s > *timeout;
}

bool IkSolverBase::within_joint_limits(const Settings &settings,
                                       const Eigen::VectorXd &q) const {
  // Written as "inside" tests so that NaN fails.
  return std::all_of(chain_coordinates_.begin(), chain_coordinates_.end(), [&](Eigen::Index i) {
    // With limits -1 and 1, q = 1 fails, q = 0.999 passes, and NaN fails both tests.
    return q[i] > settings.lower_limits[i] && q[i] < settings.upper_limits[i];
  });
}

std::vector<SolveProfiledResult>
IkSolverBase::solve_profiled(const std::vector<Eigen::Matrix4d> &target_poses,
                             const std::vector<std::optional<Eigen::VectorXd>> &q_inits,
                             bool seed_from_previous_solution) {
  // Held across the whole batch, so every pose sees the same solver state.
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
  // Each result is discarded afterwards, so its q is moved rather than copied.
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
  // Either no q_inits or one per pose. For example, three poses with two entries throws before
  // anything is solved.
  if (!q_inits.empty() && q_inits.size() != target_poses.size()) {
    std::ostringstream message;
    message << "q_inits has " << q_inits.size() << " entries, expected " << target_poses.size()
            << " (one per target pose) or none.";
    throw std::invalid_argument(message.str());
  }
  // Every seed is checked up front, so a bad seed for a late pose stops the whole call before the
  // first pose runs.
  for (const auto &seed : q_inits) {
    if (seed) {
      require_size(seed->size(), model_.nq, [&] {
        return "Seed configuration has size " + std::to_string(seed->size()) + ", expected " +
               std::to_string(model_.nq);
      });
    }
  }

  // Copied once per call: a setter waiting on the lock cannot change these half-way through a
  // batch.
  const Settings settings{eps_, timeout_, verbose_, lower_limits_, upper_limits_};
  std::optional<Eigen::VectorXd> previous_solution;
  std::vector<SolveProfiledResult> results;
  results.reserve(target_poses.size());
  for (std::size_t i = 0; i < target_poses.size(); ++i) {
    std::vector<Eigen::VectorXd> seeds;
    // The order is the pose's own seed, then the previous solution, else neutral. A pose with both
    // gets [q_inits[i], previous]; the first pose with neither gets [neutral].
    if (!q_inits.empty() && q_inits[i])
      seeds.push_back(*q_inits[i]);
    if (seed_from_previous_solution && previous_solution)
      seeds.push_back(*previous_solution);
    if (seeds.empty())
      seeds.push_back(pinocchio::neutral(model_));

    results.push_back(solve_pose_profiled(target_poses[i], seeds, settings));
    // Only a converged q replaces previous_solution, so after a failed pose the next one still
    // seeds from the last success.
    if (results.back().converged)
      previous_solution = results.back().q;
  }
  return results;
}

SolveProfiledResult IkSolverBase::solve_pose_profiled(const Eigen::Matrix4d &target,
                                                      const std::vector<Eigen::VectorXd> &seeds,
                                                      const Settings &settings) {
  const pinocchio::SE3 world_T_target = se3_from_matrix(target);
  SolveProfiledResult result;
  // This t0_s is passed down as the origin of the pose's timeout.
  const double t0_s = steady_now_seconds();
  Eigen::VectorXd q_out;
  const bool ok = solve_from_seeds(world_T_target, seeds, settings, q_out, t0_s, result);
  result.total_s = steady_now_seconds() - t0_s;
  // Counts recorded attempts, which can be more than seeds.size() when a subclass adds attempts of
  // its own.
  result.num_seeds_tried = static_cast<int>(result.seed_times_s.size());

  if (!ok) {
    fill_failure(result);
    if (settings.verbose) {
      std::ostringstream line;
      line << "IK found no solution after trying " << result.num_seeds_tried << " seed(s)";
      // Tested again now, so the timeout wording appears only if the timeout has in fact run out.
      if (settings.timeout_expired(t0_s)) {
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%f", *settings.timeout);
        line << " before the " << seconds << "s timeout expired";
      }
      line << ".";
      print_line(line.str());
    }
    return result;
  }

  // Forward kinematics is recomputed at the solution so the reported error belongs to q_out
  // itself.
  pinocchio::framesForwardKinematics(model_, data_, q_out);
  // The error is log6 of tip⁻¹·target. The first three entries are linear, the last three are the
  // rotation vector.
  const Vector6d error = pinocchio::log6(data_.oMf[frame_id_].actInv(world_T_target)).toVector();
  result.q = std::move(q_out);
  result.converged = true;
  // solve_from_seeds stops at the first attempt that converges, so the winner is the last one
  // recorded. For example, three recorded attempts give index 2.
  result.winning_seed_index = result.num_seeds_tried - 1;
  result.pose_se3_error_vector = error;
  result.linear_error_m = error.head<3>();
  result.angular_error_rad_vec = error.tail<3>();
  result.linear_error_norm_meters = result.linear_error_m.norm();
  result.angular_error_norm_rad = result.angular_error_rad_vec.norm();
  if (settings.verbose) {
    std::ostringstream line;
    line << "IK converged using seed index " << result.winning_seed_index << " in "
         << result.total_s << "s.";
    print_line(line.str());
  }
  return result;
}

} // namespace tarvex::ombrel
