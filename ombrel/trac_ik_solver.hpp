#pragma once

// The TRAC-IK style member of the solver family: each seed is solved by the engine that races a
// KDL and an NLopt search on the chain from the model's root to the tip frame. This front
// translates between the model's configuration and the chain's joints and keeps the engine in
// step with the solver's settings.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kdl/chain.hpp>
#include <kdl/jntarray.hpp>

#include "ombrel/ik_solver_base.hpp"
#include "ombrel/trac_ik_engine.hpp"

namespace tarvex::ombrel {

// Exact, case-sensitive: "Speed", "Distance", "Manip1", "Manip2", "Manip3".
TracIkSolveType parse_solve_type(const std::string &solve_type);

// The chain, its joint limits as the engine sees them, the solve type and the engine.
struct TracIkProblem {
  KDL::Chain chain;
  std::vector<std::int64_t> q_index;
  KDL::JntArray kdl_lower;
  KDL::JntArray kdl_upper;
  TracIkSolveType solve_type = TracIkSolveType::Speed;
  std::unique_ptr<TracIkEngine> engine;

  // Chain joint i keeps to [lower[q_index[i]] + 1e-9, upper[q_index[i]] - 1e-9].
  void load_chain_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper);
  // Throws std::invalid_argument for a prismatic chain joint with a non-finite limit among these.
  void require_drawable(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper) const;
  // A new, prepared engine from the current chain, limits and solve type.
  void create_engine(double eps, double maxtime);
};

class TracIkSolver : public IkSolverBase {
public:
  // Each seed attempt runs the engine for up to `timeout` seconds, 0.005 s without one.
  static constexpr double kDefaultAttemptSeconds = 0.005;

  TracIkSolver(const std::string &urdf_path, const std::string &package_dir,
               const std::string &frame_name, double eps, std::optional<double> timeout,
               const std::string &solve_type, bool verbose);
  ~TracIkSolver() override;

  void set_solve_type(const std::string &solve_type);
  // A different eps, or any new limits, takes a new engine: its joint kinds follow the limits.
  void set_eps(double eps) override;
  void set_timeout(std::optional<double> timeout) override;
  // Refuses (ValueError) a non-finite limit of a prismatic chain joint: its restarts would have
  // no range to be drawn from. A revolute joint limited on one side only is restarted within
  // the turn next to its finite limit.
  void set_joint_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper) override;

  // Read only, between solves (the C++ tests look at the engine it holds).
  const TracIkProblem &problem() const { return problem_; }

protected:
  // Refuses a non-finite timeout (ValueError) before the engine starts: the race would never
  // reach its deadline. A seed converges only when the engine's solution lies strictly inside
  // the solver's limits.
  bool solve_from_seeds(const pinocchio::SE3 &target, const std::vector<Eigen::VectorXd> &seeds,
                        const Settings &settings, Eigen::VectorXd &q_out, double t0_s,
                        SolveProfiledResult &result) override;

private:
  double maxtime() const { return timeout_ ? *timeout_ : kDefaultAttemptSeconds; }

  TracIkProblem problem_;
  // Scratch of one seed attempt, made once.
  KDL::JntArray chain_seed_;
  KDL::JntArray chain_solution_;
};

} // namespace tarvex::ombrel
