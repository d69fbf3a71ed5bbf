#pragma once

// What the TRAC-IK style engine and its two racing sub-solvers share: how a chain joint is
// treated at its limits, the pose error in the target's frame, and the random draws of restarts.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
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

// The rotation vector (axis times angle, the angle in [0, pi]) of `rotation`, exact at every
// angle. KDL's own GetRot() reads angles below about 1e-6 rad as zero, which would let both
// searches stop short of a tolerance finer than that and lose the rotational part of their steps.
KDL::Vector rotation_vector(const KDL::Rotation &rotation);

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

// lo + fraction x (hi - lo): the restart draw over [lo, hi]; finite for finite lo and hi, even
// when hi - lo overflows.
inline double scaled_draw(double fraction, double lo, double hi) {
  const double span = hi - lo;
  return std::isfinite(span) ? lo + fraction * span : (1.0 - fraction) * lo + fraction * hi;
}

// The range restarts draw a joint from, finite for a finite `centre` and, for a prismatic joint,
// finite limits. A revolute joint limited on both sides: its limits; on one side only: the turn
// on the limited side of its finite limit (every angle is reached there); unlimited, or with
// limits no angle fits (NaN, both infinite on one side): a turn either side of `centre`.
struct DrawRange {
  double lo;
  double hi;
};
DrawRange restart_range(JointKind kind, double lb, double ub, double centre);

// One restart configuration: joint i drawn from restart_range(kinds[i], lb(i), ub(i), centre(i)).
// `q` may be `centre`.
void draw_restart(const std::vector<JointKind> &kinds, const KDL::JntArray &lb,
                  const KDL::JntArray &ub, const KDL::JntArray &centre,
                  std::vector<double> &fractions, KDL::JntArray &q);

// Throws std::invalid_argument naming the first prismatic chain joint with a non-finite limit:
// there is no range to draw its restarts from. `lb` and `ub` hold one entry per chain joint;
// `what` starts the message.
void require_drawable_limits(const KDL::Chain &chain, const KDL::JntArray &lb,
                             const KDL::JntArray &ub, const std::string &what);

// v moved by whole turns into [lo, hi]: down below hi first when above it, then up above lo when
// below it (so it may end above hi again when the range is less than a turn). NaN stays.
inline double wrap_by_turns(double v, double lo, double hi) {
  if (v > hi)
    v = std::fmod(v - hi, kTwoPi) + hi - kTwoPi;
  if (v < lo)
    v = lo - std::fmod(lo - v, kTwoPi) + kTwoPi;
  return v;
}

} // namespace tarvex::ombrel
