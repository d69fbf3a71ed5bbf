#pragma once

// What the TRAC-IK style engine and its two racing sub-solvers share: how a chain joint is
// treated at its limits, the pose error in the target's frame, and the random draws of restarts.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <kdl/chain.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

namespace tarvex::ombrel {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// The largest finite single-precision float: limits at least this large in magnitude mean "none".
constexpr double kFloatMax = 3.4028234663852886e38;
// Single-precision machine epsilon: the stall test, NLopt's x tolerance and its gradient step.
constexpr double kFloatEpsilon = 1.1920928955078125e-7;

enum class JointKind : std::int32_t { LimitedRevolute = 0, Prismatic = 1, UnlimitedRevolute = 2 };

// One kind per moving joint of the chain, in chain order (fixed segments get none). A revolute
// joint is unlimited when both of its limits are at least kFloatMax in magnitude.
std::vector<JointKind> classify_joint_kinds(const KDL::Chain &chain, const KDL::JntArray &lb,
                                            const KDL::JntArray &ub);

// Pose error of `current` against `target`, in the target's frame: linear part R_t^T (p_c - p_t),
// angular part the rotation vector of R_t^T R_c. Components no larger in magnitude than the
// matching `bounds` component are zeroed (a NaN component stays).
KDL::Twist target_frame_error(const KDL::Frame &target, const KDL::Frame &current,
                              const KDL::Twist &bounds);

// Every component strictly inside (-eps, eps); NaN fails.
bool within_tolerance(const KDL::Twist &error, double eps);

// Fills `fractions` with d / 32767, d uniform over 0..32767, from the one process-wide source
// (never seeded by this system; it keeps its state for the life of the process). One lock per
// call, however many draws.
void draw_unit_fractions(std::vector<double> &fractions);

// lo + fraction x (hi - lo): the restart draw over [lo, hi].
inline double scaled_draw(double fraction, double lo, double hi) {
  return lo + fraction * (hi - lo);
}

} // namespace tarvex::ombrel
