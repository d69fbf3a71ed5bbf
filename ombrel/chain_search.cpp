#include "ombrel/chain_search.hpp"

#include <cmath>
#include <mutex>
#include <random>
#include <string>

#include <kdl/joint.hpp>
#include <kdl/segment.hpp>

namespace tarvex::ombrel {

std::vector<JointKind> classify_joint_kinds(const KDL::Chain &chain, const KDL::JntArray &lb,
                                            const KDL::JntArray &ub) {
  std::vector<JointKind> kinds;
  kinds.reserve(chain.getNrOfJoints());
  for (const KDL::Segment &segment : chain.segments) {
    const std::string type = segment.getJoint().getTypeName();
    const std::size_t k = kinds.size();
    if (type.find("Rot") != std::string::npos) {
      const bool unlimited = ub(k) >= kFloatMax && lb(k) <= -kFloatMax;
      kinds.push_back(unlimited ? JointKind::UnlimitedRevolute : JointKind::LimitedRevolute);
    } else if (type.find("Trans") != std::string::npos) {
      kinds.push_back(JointKind::Prismatic);
    }
  }
  return kinds;
}

KDL::Twist target_frame_error(const KDL::Frame &target, const KDL::Frame &current,
                              const KDL::Twist &bounds) {
  const KDL::Rotation target_inverse = target.M.Inverse();
  KDL::Twist error(target_inverse * (current.p - target.p),
                   (target_inverse * current.M).GetRot());
  for (int i = 0; i < 6; ++i) {
    if (std::abs(error[i]) <= std::abs(bounds[i]))
      error[i] = 0.0;
  }
  return error;
}

bool within_tolerance(const KDL::Twist &error, double eps) {
  for (int i = 0; i < 6; ++i) {
    if (!(-eps < error[i] && error[i] < eps))
      return false;
  }
  return true;
}

void draw_unit_fractions(std::vector<double> &fractions) {
  static std::mutex mutex;
  static std::mt19937 source; // default state, never seeded
  std::uniform_int_distribution<int> uniform(0, 32767);
  const std::lock_guard<std::mutex> lock(mutex);
  for (double &fraction : fractions)
    fraction = static_cast<double>(uniform(source)) / 32767.0;
}

} // namespace tarvex::ombrel
