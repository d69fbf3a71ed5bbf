#pragma once

// The solver's Pinocchio model as an Orocos KDL chain from the model's root to one frame, for the
// KDL- and NLopt-based search of the TRAC-IK style solver.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <kdl/chain.hpp>
#include <kdl/frames.hpp>
#include <kdl/joint.hpp>
#include <pinocchio/multibody/joint/joint-generic.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/se3.hpp>

namespace tarvex::ombrel {

struct KdlChainMap {
  KDL::Chain chain;
  // For each chain joint, in chain order, the index of its coordinate in the model's
  // configuration vector.
  std::vector<std::int64_t> q_index;
};

struct KdlJointAxis {
  bool convertible = false;
  KDL::Joint::JointType type = KDL::Joint::Fixed;
  // In the joint's own frame.
  Eigen::Vector3d axis = Eigen::Vector3d::Zero();
};

// Only bounded single-coordinate revolute and prismatic joints have a KDL counterpart.
KdlJointAxis joint_axis_for_kdl(const pinocchio::JointModel &joint);

// One segment per joint from the root to the frame ("<joint>_link", carrying the joint's placement
// in its parent), then a fixed "<frame>" segment unless the frame coincides with its parent joint
// (within 1e-12). Throws std::runtime_error for a joint that cannot be converted and
// std::out_of_range for a frame index past the end of the frame list.
KdlChainMap build_kdl_chain(const pinocchio::Model &model, pinocchio::FrameIndex frame_id);

KDL::Frame se3_to_kdl_frame(const pinocchio::SE3 &placement);

} // namespace tarvex::ombrel
