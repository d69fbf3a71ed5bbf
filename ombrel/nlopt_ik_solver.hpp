#pragma once

// The NLopt racer of the TRAC-IK style engine: position IK as bound-constrained minimisation of
// the squared pose error with SLSQP and a finite-difference gradient. The objective records
// success itself: the first evaluated point that reaches the target is kept and the optimiser is
// stopped. Unsuccessful runs restart from random points of a box around the seed.

#include <atomic>
#include <optional>
#include <vector>

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <nlopt.hpp>

#include "ombrel/chain_search.hpp"

namespace tarvex::ombrel {

class NloptIkSolver {
public:
  NloptIkSolver(const KDL::Chain &chain, const KDL::JntArray &lb, const KDL::JntArray &ub,
                double maxtime, double eps);
  // The FK solver keeps a reference to chain_, NLopt a pointer to optimizer_ and to this.
  NloptIkSolver(const NloptIkSolver &) = delete;
  NloptIkSolver &operator=(const NloptIkSolver &) = delete;

  // 1 with q_out reaching the target within |eps| per error component (after the bounds dead
  // band), -3 otherwise (q_out then holds the seed moved into the limits). Chains of fewer than
  // two joints are not searched: -3 at once with q_out = q_init.
  int solve_pose(const KDL::JntArray &q_init, const KDL::Frame &target, KDL::JntArray &q_out,
                 const KDL::Twist &bounds);
  // The tolerance solve_pose applies: the magnitude of the one given.
  double tolerance() const { return eps_; }

  // Sum of the squared error components at x; records success and stops the optimiser once the
  // call is solved or aborted.
  double pose_error_sum_squares(const std::vector<double> &x);

  const std::vector<JointKind> &joint_kinds() const { return joint_kinds_; }
  // False for chains of fewer than two joints: solve_pose then never searches.
  bool searches() const { return optimizer_.has_value(); }

  double maxtime;
  std::atomic<bool> aborted{false};

private:
  static double squared_pose_objective(const std::vector<double> &x, std::vector<double> &gradient,
                                       void *solver);
  double seconds_left(double start_s) const;
  // Runs the optimiser from x_ within `seconds`, swallowing its exceptions; a NaN pose counts as
  // an ordinary failed run.
  void run_optimizer(double seconds);

  std::vector<double> lb_;
  std::vector<double> ub_;
  KDL::Chain chain_;
  KDL::ChainFkSolverPos_recursive fk_solver_;
  double eps_;
  KDL::Frame target_;
  std::vector<JointKind> joint_kinds_;
  std::optional<nlopt::opt> optimizer_;
  // State of the running call.
  std::vector<double> best_x_;
  int progress_ = -3;
  KDL::Twist bounds_;
  // Scratch, made once.
  std::vector<double> x_;
  std::vector<double> box_lower_;
  std::vector<double> box_upper_;
  std::vector<double> fractions_;
  std::vector<double> displaced_x_;
  KDL::JntArray joints_;
};

} // namespace tarvex::ombrel
