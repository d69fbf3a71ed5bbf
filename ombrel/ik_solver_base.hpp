#pragma once

// The shared part of every IK solver: the robot model parsed from URDF, the tip frame, tolerance,
// timeout, verbosity and joint limits, and the multi-pose driver that seeds, times and reports
// each pose. A subclass supplies only solve_from_seeds (what it does with one pose's seeds).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/se3.hpp>

#include "ombrel/steady_clock.hpp"

namespace tarvex::ombrel {

// Outcome of one target pose. When no attempt converged, q is empty, winning_seed_index is -1 and
// every error number is NaN; timing and the per-seed lists are filled either way.
struct SolveProfiledResult {
  Eigen::VectorXd q;
  bool converged = false;
  double total_s = 0.0;
  int num_seeds_tried = 0;
  std::vector<double> seed_times_s;
  std::vector<int> seed_iterations;
  std::vector<bool> seed_converged;
  int winning_seed_index = -1;
  // SE(3) logarithm of the remaining error: linear part (m) first, rotation vector (rad) last.
  Eigen::Matrix<double, 6, 1> pose_se3_error_vector = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Vector3d linear_error_m = Eigen::Vector3d::Zero();
  Eigen::Vector3d angular_error_rad_vec = Eigen::Vector3d::Zero();
  double linear_error_norm_meters = 0.0;
  double angular_error_norm_rad = 0.0;

  // The three per-seed lists grow together, one entry per attempt.
  void record_seed(double seconds, int iterations, bool converged);
};

class IkSolverBase {
public:
  IkSolverBase(const IkSolverBase &) = delete;
  IkSolverBase &operator=(const IkSolverBase &) = delete;
  virtual ~IkSolverBase();

  // Poses are solved in order. Each pose's seeds are its own entry of q_inits (if given), then the
  // previous converged solution of this call (if seed_from_previous_solution), else the model's
  // neutral configuration. Arguments are checked before any pose is solved.
  std::vector<SolveProfiledResult>
  solve_profiled(const std::vector<Eigen::Matrix4d> &target_poses,
                 const std::vector<std::optional<Eigen::VectorXd>> &q_inits,
                 bool seed_from_previous_solution);
  std::vector<std::optional<Eigen::VectorXd>>
  solve(const std::vector<Eigen::Matrix4d> &target_poses,
        const std::vector<std::optional<Eigen::VectorXd>> &q_inits,
        bool seed_from_previous_solution);

  int nq() const { return model_.nq; }
  int nv() const { return model_.nv; }
  Eigen::VectorXd neutral_configuration() const;
  // Drawn within the model's own limits, not the solver's.
  Eigen::VectorXd random_configuration() const;
  // Copies, taken under the solver lock: a setter on another thread never tears them.
  Eigen::VectorXd lower_position_limits();
  Eigen::VectorXd upper_position_limits();

  // Setters store any value; a change applies to the next solve. Each waits for a running solve
  // of this solver to finish (callers from Python wait without the interpreter lock).
  virtual void set_eps(double eps);
  virtual void set_timeout(std::optional<double> timeout);
  virtual void set_joint_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper);
  void set_verbose(bool verbose);

protected:
  // What one call of solve/solve_profiled reads, copied once at its start: a solve never sees a
  // setting change half-way, and nothing it hands to other threads reads the solver's members.
  struct Settings {
    double eps;
    std::optional<double> timeout;
    bool verbose;
    Eigen::VectorXd lower_limits;
    Eigen::VectorXd upper_limits;

    // True once more than `timeout` seconds have passed since t0_s (never without a timeout,
    // and never for a NaN timeout).
    bool timeout_expired(double t0_s) const;
  };

  IkSolverBase(const std::string &urdf_path, const std::string &package_dir,
               const std::string &frame_name, double eps, std::optional<double> timeout,
               bool verbose);

  // Called once per pose with a non-empty seed list and an empty q_out. Records every attempt on
  // `result` in order, stops at the first that converges and returns true with the solution in
  // q_out; sets no other field of `result`.
  virtual bool solve_from_seeds(const pinocchio::SE3 &target,
                                const std::vector<Eigen::VectorXd> &seeds,
                                const Settings &settings, Eigen::VectorXd &q_out, double t0_s,
                                SolveProfiledResult &result) = 0;

  // Strictly inside the solver's limits (a coordinate on a limit, or NaN, fails). Only the
  // coordinates of the joints that move the tip frame are tested: the others never change during
  // a solve, and a seed that leaves them on a limit (a gripper finger at 0) must not make every
  // reachable pose fail.
  bool within_joint_limits(const Settings &settings, const Eigen::VectorXd &q) const;
  SolveProfiledResult solve_pose_profiled(const Eigen::Matrix4d &target,
                                          const std::vector<Eigen::VectorXd> &seeds,
                                          const Settings &settings);

  // Held for a whole solve and by every setter: one solve writes `data_` (and a TRAC-IK solve
  // runs its engine's workers), so two solves or a solve and a setter on one solver must not
  // overlap.
  // Recursive so that an overriding setter can hold it while it calls the base setter.
  std::unique_lock<std::recursive_mutex> lock_solver() {
    return std::unique_lock<std::recursive_mutex>(solver_mutex_);
  }

  pinocchio::Model model_;
  pinocchio::Data data_;
  pinocchio::FrameIndex frame_id_ = 0;
  double eps_;
  std::optional<double> timeout_;
  bool verbose_;
  Eigen::VectorXd lower_limits_;
  Eigen::VectorXd upper_limits_;

private:
  std::vector<SolveProfiledResult>
  solve_poses(const std::vector<Eigen::Matrix4d> &target_poses,
              const std::vector<std::optional<Eigen::VectorXd>> &q_inits,
              bool seed_from_previous_solution);

  // Configuration indices of the joints from the root to the tip frame.
  std::vector<Eigen::Index> chain_coordinates_;
  std::recursive_mutex solver_mutex_;
};

} // namespace tarvex::ombrel
