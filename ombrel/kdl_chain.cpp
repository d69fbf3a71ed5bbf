/*
 * Turns the joint path of a Pinocchio model, from its root to one frame, into a KDL chain plus a
 * map from chain joints to configuration indices. AxisVisitor decides, joint by joint, whether a
 * joint has a KDL counterpart and which axis it moves along in its own frame. build_kdl_chain
 * walks from the frame's joint up the parent links, reverses the walk into root-first order, and
 * adds one segment per joint built from that joint's placement in its parent. A trailing fixed
 * segment carries the frame's offset from its joint unless that offset is the identity within
 * 1e-12.
 */
#include "ombrel/kdl_chain.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <kdl/rigidbodyinertia.hpp>
#include <kdl/segment.hpp>

namespace tarvex::ombrel {
namespace {

KDL::Vector to_kdl(const Eigen::Vector3d &v) { return KDL::Vector(v.x(), v.y(), v.z()); }

// Maps each concrete joint model held in the JointModel variant to a KDL joint type and an axis.
// The eight overloads cover the fixed-axis and unaligned revolute and prismatic joints. Every
// other type falls to the template, whose default result has convertible false.
struct AxisVisitor : boost::static_visitor<KdlJointAxis> {
  static KdlJointAxis with(KDL::Joint::JointType type, const Eigen::Vector3d &axis) {
    return KdlJointAxis{true, type, axis};
  }
  KdlJointAxis operator()(const pinocchio::JointModelRX &) const {
    return with(KDL::Joint::RotAxis, Eigen::Vector3d::UnitX());
  }
  KdlJointAxis operator()(const pinocchio::JointModelRY &) const {
    return with(KDL::Joint::RotAxis, Eigen::Vector3d::UnitY());
  }
  KdlJointAxis operator()(const pinocchio::JointModelRZ &) const {
    return with(KDL::Joint::RotAxis, Eigen::Vector3d::UnitZ());
  }
  KdlJointAxis operator()(const pinocchio::JointModelRevoluteUnaligned &joint) const {
    // The unaligned axis is taken from the joint model as stored; it is not normalised here.
    return with(KDL::Joint::RotAxis, joint.axis);
  }
  KdlJointAxis operator()(const pinocchio::JointModelPX &) const {
    return with(KDL::Joint::TransAxis, Eigen::Vector3d::UnitX());
  }
  KdlJointAxis operator()(const pinocchio::JointModelPY &) const {
    return with(KDL::Joint::TransAxis, Eigen::Vector3d::UnitY());
  }
  KdlJointAxis operator()(const pinocchio::JointModelPZ &) const {
    return with(KDL::Joint::TransAxis, Eigen::Vector3d::UnitZ());
  }
  KdlJointAxis operator()(const pinocchio::JointModelPrismaticUnaligned &joint) const {
    return with(KDL::Joint::TransAxis, joint.axis);
  }
  // Everything else: several coordinates (free-flyer, planar, spherical, ...), unbounded
  // revolute joints (two coordinates), helical, universal, composite and mimic joints.
  template <typename Other> KdlJointAxis operator()(const Other &) const { return {}; }
};

bool is_identity_rotation(const Eigen::Matrix3d &rotation) {
  constexpr double tolerance = 1e-12;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const double element = rotation(row, col);
      // Diagonal entries are tested relative to min(|element|, 1) and off-diagonal ones
      // absolutely. A diagonal entry of 1 + 5e-13 passes (5e-13 <= 1e-12), while 0.999 fails.
      const bool close =
          row == col
              ? std::abs(element - 1.0) <= tolerance * std::min(std::abs(element), 1.0)
              : std::abs(element) <= tolerance;
      if (!close) // also for NaN
        return false;
    }
  }
  return true;
}

bool is_zero_translation(const Eigen::Vector3d &translation) {
  // The test is absolute, per component. A NaN component fails the comparison, so such a
  // translation counts as non-zero and keeps the fixed segment.
  return (translation.array().abs() <= 1e-12).all();
}

} // namespace

KdlJointAxis joint_axis_for_kdl(const pinocchio::JointModel &joint) {
  // toVariant exposes the concrete joint type, so apply_visitor can pick the matching AxisVisitor
  // overload.
  return boost::apply_visitor(AxisVisitor(), joint.toVariant());
}

KDL::Frame se3_to_kdl_frame(const pinocchio::SE3 &placement) {
  const Eigen::Matrix3d &r = placement.rotation();
  // KDL::Rotation takes the nine elements row by row, matching r(row, col).
  return KDL::Frame(KDL::Rotation(r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0),
                                  r(2, 1), r(2, 2)),
                    to_kdl(placement.translation()));
}

KdlChainMap build_kdl_chain(const pinocchio::Model &model, pinocchio::FrameIndex frame_id) {
  const pinocchio::Frame &frame = model.frames.at(frame_id);

  std::vector<pinocchio::JointIndex> path;
  // Index 0 is the universe joint, where the walk stops. A frame on joint 3 with parents 3 -> 2 ->
  // 1 -> 0 gives {3, 2, 1}, reversed to root-first {1, 2, 3}. A frame attached to joint 0 gives an
  // empty path.
  for (pinocchio::JointIndex joint = frame.parentJoint; joint != 0; joint = model.parents[joint])
    path.push_back(joint);
  std::reverse(path.begin(), path.end());

  KdlChainMap result;
  result.q_index.reserve(path.size());
  for (const pinocchio::JointIndex joint : path) {
    const std::string &name = model.names[joint];
    const KdlJointAxis kind = joint_axis_for_kdl(model.joints[joint]);
    if (!kind.convertible)
      throw std::runtime_error("Joint '" + name + "' of type " + model.joints[joint].shortname() +
                               " cannot be converted to KDL: only single-DOF revolute and "
                               "prismatic joints are supported.");
    const pinocchio::SE3 &parent_T_joint = model.jointPlacements[joint];
    // Origin and axis are expressed in the parent's frame, so the joint-frame axis is rotated by
    // the placement's rotation. The segment tip is that same placement, so with a zero coordinate
    // the segment ends at the joint frame.
    const KDL::Joint kdl_joint(name, to_kdl(parent_T_joint.translation()),
                               to_kdl(parent_T_joint.rotation() * kind.axis), kind.type);
    result.chain.addSegment(KDL::Segment(name + "_link", kdl_joint,
                                         se3_to_kdl_frame(parent_T_joint),
                                         KDL::RigidBodyInertia::Zero()));
    // Each converted joint has exactly one coordinate, so its idx_qs entry is its only index in q.
    result.q_index.push_back(model.idx_qs[joint]);
  }

  const pinocchio::SE3 &joint_T_frame = frame.placement;
  // When the frame coincides with its joint, the chain ends at that joint's segment and no fixed
  // segment is added.
  if (!is_identity_rotation(joint_T_frame.rotation()) ||
      !is_zero_translation(joint_T_frame.translation())) {
    result.chain.addSegment(KDL::Segment(frame.name,
                                         KDL::Joint(frame.name + "_fixed", KDL::Joint::Fixed),
                                         se3_to_kdl_frame(joint_T_frame),
                                         KDL::RigidBodyInertia::Zero()));
  }
  return result;
}

} // namespace tarvex::ombrel
