/*
 * Helpers shared by the two searches. Joint kinds come from each segment's type name and limits,
 * pose errors are taken in the target's frame using a quaternion-based rotation vector, and
 * restarts draw each joint from a range chosen by its kind. Those draws use fractions from one
 * process-wide generator guarded by a mutex. draw_restart ties the pieces together, and its
 * `fractions` needs at least one entry for every joint it draws.
 */
#include "ombrel/chain_search.hpp"

#include <cmath>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <kdl/joint.hpp>
#include <kdl/segment.hpp>

namespace tarvex::ombrel {

std::vector<JointKind> classify_joint_kinds(const KDL::Chain &chain, const KDL::JntArray &lb,
                                            const KDL::JntArray &ub) {
  std::vector<JointKind> kinds;
  kinds.reserve(chain.getNrOfJoints());
  for (const KDL::Segment &segment : chain.segments) {
    const std::string type = segment.getJoint().getTypeName();
    // k is the number of kinds pushed so far, which is also this moving joint's index in lb and
    // ub. Segments whose type name contains neither "Rot" nor "Trans" push nothing, so the indices
    // of later joints stay aligned.
    const std::size_t k = kinds.size();
    if (type.find("Rot") != std::string::npos) {
      // Infinite limits also pass these comparisons. For example, limits of -1e39 and 1e39 make
      // the joint unlimited, while limits of -1e38 and 1e39 keep it limited.
      const bool unlimited = ub(k) >= kFloatMax && lb(k) <= -kFloatMax;
      kinds.push_back(unlimited ? JointKind::UnlimitedRevolute : JointKind::LimitedRevolute);
    } else if (type.find("Trans") != std::string::npos) {
      kinds.push_back(JointKind::Prismatic);
    }
  }
  return kinds;
}

KDL::Vector rotation_vector(const KDL::Rotation &rotation) {
  // From the unit quaternion: well conditioned near zero, where the angle is taken from the
  // off-diagonal differences rather than from a cosine next to 1, and near pi alike.
  const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> matrix(rotation.data);
  Eigen::Quaterniond quaternion(matrix);
  if (quaternion.w() < 0.0)
    quaternion.coeffs() = -quaternion.coeffs(); // the same rotation, with its angle in [0, pi]
  // This is sin(angle/2). It is exactly zero only for the identity, where the axis is undefined.
  const double sine_half = quaternion.vec().norm();
  if (sine_half == 0.0)
    return KDL::Vector::Zero();
  // Example: a 90° turn about z has coefficients (0, 0, 0.7071) with w = 0.7071. atan2 gives pi/4,
  // doubled that is pi/2, and dividing the vector by 0.7071 leaves the unit z axis, so the result
  // is (0, 0, pi/2).
  const Eigen::Vector3d axis_angle =
      quaternion.vec() * (2.0 * std::atan2(sine_half, quaternion.w()) / sine_half);
  return KDL::Vector(axis_angle.x(), axis_angle.y(), axis_angle.z());
}

KDL::Twist target_frame_error(const KDL::Frame &target, const KDL::Frame &current,
                              const KDL::Twist &bounds) {
  const KDL::Rotation target_inverse = target.M.Inverse();
  // Both parts are expressed in the target's axes, so the error is zero exactly when the two
  // frames coincide.
  KDL::Twist error(target_inverse * (current.p - target.p),
                   rotation_vector(target_inverse * current.M));
  for (int i = 0; i < 6; ++i) {
    if (std::abs(error[i]) <= std::abs(bounds[i]))
      error[i] = 0.0;
  }
  return error;
}

bool within_tolerance(const KDL::Twist &error, double eps) {
  for (int i = 0; i < 6; ++i) {
    // The test is written in negated form so that a NaN component fails both comparisons and
    // rejects the error.
    if (!(-eps < error[i] && error[i] < eps))
      return false;
  }
  return true;
}

void draw_unit_fractions(std::vector<double> &fractions) {
  static std::mutex mutex;
  static std::mt19937 source; // default state, never seeded
  std::uniform_int_distribution<int> uniform(0, 32767);
  // The lock is held over the whole fill, so one call's draws are consecutive outputs of the
  // shared source even while both searches draw at once.
  const std::lock_guard<std::mutex> lock(mutex);
  for (double &fraction : fractions)
    fraction = static_cast<double>(uniform(source)) / 32767.0;
}

DrawRange restart_range(JointKind kind, double lb, double ub, double centre) {
  if (kind == JointKind::Prismatic)
    return {lb, ub};
  const bool lower_finite = std::isfinite(lb);
  const bool upper_finite = std::isfinite(ub);
  if (kind == JointKind::LimitedRevolute && lower_finite && upper_finite)
    return {lb, ub};
  if (kind == JointKind::LimitedRevolute && upper_finite)
    return {ub - kTwoPi, ub};
  if (kind == JointKind::LimitedRevolute && lower_finite)
    return {lb, lb + kTwoPi};
  // Unlimited, or limits no angle fits (NaN, or both beyond one end): around the centre.
  return {centre - kTwoPi, centre + kTwoPi};
}

void draw_restart(const std::vector<JointKind> &kinds, const KDL::JntArray &lb,
                  const KDL::JntArray &ub, const KDL::JntArray &centre,
                  std::vector<double> &fractions, KDL::JntArray &q) {
  draw_unit_fractions(fractions);
  // Joints beyond either size keep their values. Each index reads centre(i) before writing q(i),
  // so passing the same array for both is sound.
  for (std::size_t i = 0; i < kinds.size() && i < q.rows(); ++i) {
    const DrawRange range = restart_range(kinds[i], lb(i), ub(i), centre(i));
    q(i) = scaled_draw(fractions[i], range.lo, range.hi);
  }
}

void require_drawable_limits(const KDL::Chain &chain, const KDL::JntArray &lb,
                             const KDL::JntArray &ub, const std::string &what) {
  unsigned int k = 0;
  for (const KDL::Segment &segment : chain.segments) {
    const KDL::Joint &joint = segment.getJoint();
    if (joint.getType() == KDL::Joint::Fixed)
      continue;
    const bool prismatic = joint.getTypeName().find("Trans") != std::string::npos;
    if (prismatic && !(std::isfinite(lb(k)) && std::isfinite(ub(k)))) {
      std::ostringstream message;
      message << what << " cannot search prismatic joint '" << joint.getName()
              << "' with limits [" << lb(k) << ", " << ub(k) << "]: its limits must be finite.";
      throw std::invalid_argument(message.str());
    }
    // Only moving joints advance k, which matches one limit entry per chain joint.
    ++k;
  }
}

} // namespace tarvex::ombrel
