#pragma once

// The KDL racer of the TRAC-IK style engine: pseudo-inverse Newton steps on the chain, with
// prismatic joints clamped and limited revolute joints moved by whole turns back into their
// limits; a step that no longer moves the joints jumps to a random configuration.

#include <atomic>
#include <vector>

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolvervel_pinv.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include "ombrel/chain_search.hpp"

namespace tarvex::ombrel {

class KdlLimitIkSolver {
public:
  KdlLimitIkSolver(const KDL::Chain &chain, const KDL::JntArray &lb, const KDL::JntArray &ub,
                   double maxtime, double eps);
  // The KDL solvers keep references to chain_.
  KdlLimitIkSolver(const KdlLimitIkSolver &) = delete;
  KdlLimitIkSolver &operator=(const KdlLimitIkSolver &) = delete;

  // 1 with q_out reaching the target within eps per error component (after the bounds dead
  // band); -3 when aborted or out of time, q_out then holding the last iterate (untouched when
  // aborted before the call). The tolerance is tested before each step, so a seed that already
  // reaches the target comes back unchanged, wherever it lies: the engine judges the limits.
  int solve_pose(const KDL::JntArray &q_init, const KDL::Frame &target, KDL::JntArray &q_out,
                 const KDL::Twist &bounds);
  // The tolerance solve_pose applies, as given: a negative or NaN one is never met.
  double tolerance() const { return eps_; }

  // Seconds one call may take; written by the worker before each call.
  double maxtime;
  // Set by the other worker to end the running call; read on every pass.
  std::atomic<bool> aborted{false};

private:
  KDL::Chain chain_;
  KDL::JntArray lb_;
  KDL::JntArray ub_;
  KDL::Twist bounds_;
  KDL::ChainIkSolverVel_pinv vel_solver_;
  KDL::ChainFkSolverPos_recursive fk_solver_;
  double eps_;
  std::vector<JointKind> joint_kinds_;
  // Scratch of the running call, made once.
  KDL::JntArray delta_q_;
  KDL::JntArray q_new_;
  std::vector<double> fractions_;
};

} // namespace tarvex::ombrel
