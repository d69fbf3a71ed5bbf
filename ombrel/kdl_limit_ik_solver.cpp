/*
 * Solves position IK on a KDL chain by repeated pseudo-inverse steps. Each pass computes the tip
 * pose and returns on success; otherwise it steps towards the target, folds joints that left their
 * limits back in, and jumps to a random configuration when the step no longer moves the joints.
 * The deadline and the aborted flag are checked at the end of every pass.
 */
#include "ombrel/kdl_limit_ik_solver.hpp"

#include <cmath>
#include <limits>

#include "ombrel/steady_clock.hpp"

namespace tarvex::ombrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

} // namespace

// chain_ is declared before both KDL solvers, so they are built on the member copy rather than on
// the caller's chain.
KdlLimitIkSolver::KdlLimitIkSolver(const KDL::Chain &chain, const KDL::JntArray &lb,
                                   const KDL::JntArray &ub, double maxtime, double eps)
    : maxtime(maxtime), chain_(chain), lb_(lb), ub_(ub), bounds_(KDL::Twist::Zero()),
      vel_solver_(chain_, 1e-5, 150), fk_solver_(chain_), eps_(eps),
      joint_kinds_(classify_joint_kinds(chain_, lb_, ub_)), delta_q_(chain_.getNrOfJoints()),
      q_new_(chain_.getNrOfJoints()), fractions_(chain_.getNrOfJoints()) {}

int KdlLimitIkSolver::solve_pose(const KDL::JntArray &q_init, const KDL::Frame &target,
                                 KDL::JntArray &q_out, const KDL::Twist &bounds) {
  if (aborted.load())
    return -3;
  const double start_s = steady_now_seconds();
  // q_out is set before the size check, so a seed of the wrong length comes back unchanged in
  // q_out.
  q_out = q_init;
  bounds_ = bounds;
  const unsigned int n = chain_.getNrOfJoints();
  // Sizes that do not fit the chain would make the KDL solvers fail on every pass.
  if (q_out.rows() != n)
    return -3;

  KDL::Frame current_pose;
  for (;;) {
    fk_solver_.JntToCart(q_out, current_pose);
    if (within_tolerance(target_frame_error(target, current_pose, bounds_), eps_))
      return 1;

    // The step towards the target, in the chain's base frame.
    const KDL::Twist step(target.p - current_pose.p,
                          current_pose.M *
                              rotation_vector(current_pose.M.Inverse() * target.M));
    // The step above has a linear part, the position difference, and an angular part, the rotation
    // vector of the relative rotation in the current tip frame turned into the base frame. The
    // pseudo-inverse maps it to joint increments, and q_new_ receives q_out plus those increments.
    vel_solver_.CartToJnt(q_out, step, delta_q_);
    KDL::Add(q_out, delta_q_, q_new_);

    for (unsigned int i = 0; i < n; ++i) {
      // The negated comparison also skips NaN values. A revolute joint below lb_ is moved up by
      // whole turns; if that overshoots ub_, it is set to lb_ instead.
      if (joint_kinds_[i] == JointKind::UnlimitedRevolute || !(lb_(i) > q_new_(i)))
        continue;
      if (joint_kinds_[i] == JointKind::Prismatic) {
        q_new_(i) = lb_(i);
      } else {
        const double turned = wrap_by_turns(q_new_(i), lb_(i), kInfinity);
        q_new_(i) = turned > ub_(i) ? lb_(i) : turned;
      }
    }
    for (unsigned int i = 0; i < n; ++i) {
      if (joint_kinds_[i] == JointKind::UnlimitedRevolute || !(q_new_(i) > ub_(i)))
        continue;
      if (joint_kinds_[i] == JointKind::Prismatic) {
        q_new_(i) = ub_(i);
      } else {
        const double turned = wrap_by_turns(q_new_(i), -kInfinity, ub_(i));
        q_new_(i) = lb_(i) > turned ? ub_(i) : turned;
      }
    }

    bool stalled = true;
    // The loop stops at the first joint that moved by more than kFloatEpsilon. If none did,
    // draw_restart replaces q_new_ with a random configuration.
    for (unsigned int i = 0; i < n && stalled; ++i)
      stalled = std::abs(q_out(i) - q_new_(i)) <= kFloatEpsilon; // NaN counts as movement
    if (stalled)
      draw_restart(joint_kinds_, lb_, ub_, q_new_, fractions_, q_new_);
    q_out = q_new_;

    const double elapsed = steady_now_seconds() - start_s;
    // The negated test also ends the call on a NaN maxtime. Because the test follows the step, one
    // step runs even when maxtime is zero or negative.
    if (!(maxtime - elapsed > 0.0) || aborted.load())
      return -3;
  }
}

} // namespace tarvex::ombrel
