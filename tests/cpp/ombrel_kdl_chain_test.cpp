// The KDL chain must reproduce Pinocchio's forward kinematics exactly: the TRAC-IK style solver
// searches on the chain and reports solutions that are checked on the Pinocchio model.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/jntarray.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "ombrel/kdl_chain.hpp"
#include "tests/cpp/check.hpp"

using tarvex::ombrel::build_kdl_chain;
using tarvex::ombrel::joint_axis_for_kdl;
using tarvex::ombrel::KdlJointAxis;
using tarvex::ombrel::KdlChainMap;
using tarvex::ombrel::se3_to_kdl_frame;

namespace {

// No root joint is passed, so the model has a fixed base and frame 0 is the universe frame that
// the chains start from.
pinocchio::Model load(const std::string &urdf_path) {
  pinocchio::Model model;
  pinocchio::urdf::buildModel(urdf_path, model, false, false);
  return model;
}

// Returns the largest absolute difference over the three translation components and the nine
// rotation entries, so one number bounds every component. For example, poses equal except for x
// translations of 1.0 and 1.0 + 1e-13 give 1e-13.
double max_difference(const KDL::Frame &kdl, const pinocchio::SE3 &expected) {
  double worst = 0.0;
  for (int i = 0; i < 3; ++i) {
    worst = std::max(worst, std::abs(kdl.p(i) - expected.translation()[i]));
    for (int j = 0; j < 3; ++j)
      worst = std::max(worst, std::abs(kdl.M(i, j) - expected.rotation()(i, j)));
  }
  return worst;
}

// KDL forward kinematics of every frame's chain equals Pinocchio's at random configurations.
void check_every_frame_matches_pinocchio(const std::string &urdf_path) {
  const pinocchio::Model model = load(urdf_path);
  pinocchio::Data data(model);
  // Five configurations per model. randomConfiguration draws each coordinate within the model's
  // joint limits.
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = pinocchio::randomConfiguration(model);
    // This fills data.oMf, the world placement of each frame, which is the reference for the KDL
    // result.
    pinocchio::framesForwardKinematics(model, data, q);
    for (pinocchio::FrameIndex f = 0; f < model.frames.size(); ++f) {
      // A chain is built for every frame of the model. q_index maps each chain joint to its
      // position in Pinocchio's configuration vector, so it must have exactly one entry per chain
      // joint.
      const KdlChainMap map = build_kdl_chain(model, f);
      TARVEX_CHECK(map.q_index.size() == map.chain.getNrOfJoints());
      KDL::JntArray joints(map.chain.getNrOfJoints());
      for (std::size_t i = 0; i < map.q_index.size(); ++i)
        joints(i) = q[map.q_index[i]];
      KDL::Frame world_T_frame;
      KDL::ChainFkSolverPos_recursive fk(map.chain);
      TARVEX_CHECK(fk.JntToCart(joints, world_T_frame) >= 0);
      const double difference = max_difference(world_T_frame, data.oMf[f]);
      // The negated comparison also prints when the difference is NaN, so the failing frame is
      // named before the check below fails.
      if (!(difference < 1e-12))
        std::cerr << urdf_path << " frame " << model.frames[f].name << ": " << difference << "\n";
      TARVEX_CHECK(difference < 1e-12);
    }
  }
}

void check_names_and_tip_rule() {
  pinocchio::Model model = load(std::string(TARVEX_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf");

  // tool0 sits at an offset from the last joint: a fixed tip segment named after it.
  const KdlChainMap tool = build_kdl_chain(model, model.getFrameId("tool0"));
  // One segment per revolute joint, plus the fixed tip segment that carries tool0's offset from
  // the last joint: 6 joints, 7 segments.
  TARVEX_CHECK(tool.chain.getNrOfJoints() == 6 && tool.chain.getNrOfSegments() == 7);
  TARVEX_CHECK(tool.chain.getSegment(0).getName() == "shoulder_pan_joint_link");
  TARVEX_CHECK(tool.chain.getSegment(0).getJoint().getName() == "shoulder_pan_joint");
  TARVEX_CHECK(tool.chain.getSegment(6).getName() == "tool0");
  TARVEX_CHECK(tool.chain.getSegment(6).getJoint().getName() == "tool0_fixed");
  TARVEX_CHECK(tool.chain.getSegment(6).getJoint().getType() == KDL::Joint::Fixed);
  // The six UR5 joints fill q in chain order, one coordinate each, so each index equals its
  // position.
  for (std::size_t i = 0; i < tool.q_index.size(); ++i)
    TARVEX_CHECK(tool.q_index[i] == static_cast<std::int64_t>(i));

  // A joint's own frame coincides with the joint: the chain ends with the joint's segment.
  const KdlChainMap joint_frame = build_kdl_chain(model, model.getFrameId("elbow_joint"));
  // elbow_joint is the third joint from the base, and no tip segment is added, so there are three
  // segments.
  TARVEX_CHECK(joint_frame.chain.getNrOfSegments() == 3);
  TARVEX_CHECK(joint_frame.chain.getSegment(2).getName() == "elbow_joint_link");

  // The root frame: no joints, and no tip segment for the identity placement.
  const KdlChainMap root = build_kdl_chain(model, 0);
  // Frame 0 sits at the root with identity placement, so the chain is empty and nothing is indexed
  // in q.
  TARVEX_CHECK(root.chain.getNrOfSegments() == 0 && root.q_index.empty());

  // Frames on the root joint with a non-identity placement hold only the tip segment; a
  // translation of 2e-12 is an offset, 1e-12 is not.
  pinocchio::SE3 placement = pinocchio::SE3::Identity();
  // These frames hang on joint 0 (the universe), so any segment in their chain comes from the
  // placement alone.
  placement.translation() << 0.0, 2e-12, 0.0;
  const auto beyond = model.addFrame(pinocchio::Frame("beyond", 0, 0, placement, pinocchio::OP_FRAME));
  placement.translation() << 0.0, 1e-12, 0.0;
  const auto within = model.addFrame(pinocchio::Frame("within", 0, 0, placement, pinocchio::OP_FRAME));
  placement.translation().setZero();
  placement.rotation()(0, 0) = std::nan("");
  const auto not_a_number = model.addFrame(pinocchio::Frame("nan", 0, 0, placement, pinocchio::OP_FRAME));
  // 2e-12 counts as an offset and 1e-12 does not, so the identity tolerance lies between them. A
  // NaN rotation entry is not taken as identity.
  TARVEX_CHECK(build_kdl_chain(model, beyond).chain.getNrOfSegments() == 1);
  TARVEX_CHECK(build_kdl_chain(model, within).chain.getNrOfSegments() == 0);
  TARVEX_CHECK(build_kdl_chain(model, not_a_number).chain.getNrOfSegments() == 1);

  // An index equal to frames.size() is one past the last frame and must raise std::out_of_range.
  bool out_of_range = false;
  try {
    build_kdl_chain(model, model.frames.size());
  } catch (const std::out_of_range &) {
    out_of_range = true;
  }
  TARVEX_CHECK(out_of_range);
}

void check_unconvertible_joint() {
  const pinocchio::Model model = load(std::string(TARVEX_TEST_DATA_DIR) + "/continuous_joint.urdf");
  std::string message;
  try {
    // The path to carriage passes the wheel joint, a JointModelRUBX, so building the chain must
    // fail and name that joint.
    build_kdl_chain(model, model.getFrameId("carriage"));
  } catch (const std::runtime_error &error) {
    message = error.what();
  }
  TARVEX_CHECK(message == "Joint 'wheel' of type JointModelRUBX cannot be converted to KDL: only "
                          "single-DOF revolute and prismatic joints are supported.");
  // A continuous joint beyond the frame does not matter.
  const KdlChainMap upper = build_kdl_chain(model, model.getFrameId("upper"));
  // One joint in upper's chain means the wheel joint lies beyond upper and was never visited.
  TARVEX_CHECK(upper.chain.getNrOfJoints() == 1);
}

// Every joint type of the whitelist, with aligned and unaligned axes and placements that rotate
// each axis away from the coordinate axes, reproduces Pinocchio's forward kinematics.
void check_every_convertible_joint_type() {
  // Normalised axes with no zero component, so neither lies along a coordinate axis.
  const Eigen::Vector3d revolute_axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
  const Eigen::Vector3d prismatic_axis = Eigen::Vector3d(-0.6, 0.2, 0.7).normalized();
  const std::vector<pinocchio::JointModel> joints = {
      pinocchio::JointModelRX(), pinocchio::JointModelRY(), pinocchio::JointModelRZ(),
      pinocchio::JointModelRevoluteUnaligned(revolute_axis), pinocchio::JointModelPX(),
      pinocchio::JointModelPY(), pinocchio::JointModelPZ(),
      pinocchio::JointModelPrismaticUnaligned(prismatic_axis)};
  pinocchio::Model model;
  pinocchio::JointIndex parent = 0;
  // Each joint is the child of the previous one with a random placement, so every axis is turned
  // away from the world axes.
  for (std::size_t i = 0; i < joints.size(); ++i)
    parent = model.addJoint(parent, joints[i], pinocchio::SE3::Random(), "j" + std::to_string(i));
  const auto tip = model.addFrame(
      pinocchio::Frame("tip", parent, 0, pinocchio::SE3::Random(), pinocchio::OP_FRAME));

  // The unaligned revolute must keep its axis exactly as given, with the RotAxis type.
  const KdlJointAxis unaligned = joint_axis_for_kdl(joints[3]);
  TARVEX_CHECK(unaligned.convertible && unaligned.type == KDL::Joint::RotAxis &&
               unaligned.axis == revolute_axis);
  const KdlJointAxis sliding = joint_axis_for_kdl(joints[7]);
  TARVEX_CHECK(sliding.convertible && sliding.type == KDL::Joint::TransAxis &&
               sliding.axis == prismatic_axis);

  const KdlChainMap map = build_kdl_chain(model, tip);
  // Eight joint segments plus one tip segment, because the tip's random placement is not identity.
  TARVEX_CHECK(map.chain.getNrOfJoints() == 8 && map.chain.getNrOfSegments() == 9);
  pinocchio::Data data(model);
  for (int trial = 0; trial < 5; ++trial) {
    // Eigen's Random draws in [-1, 1], so every coordinate lies in [-2, 2]. nq is 8 here because
    // every joint has a single coordinate.
    const Eigen::VectorXd q = Eigen::VectorXd::Random(model.nq) * 2.0;
    pinocchio::framesForwardKinematics(model, data, q);
    KDL::JntArray chain_q(map.chain.getNrOfJoints());
    for (std::size_t i = 0; i < map.q_index.size(); ++i)
      chain_q(i) = q[map.q_index[i]];
    KDL::Frame world_T_tip;
    TARVEX_CHECK(KDL::ChainFkSolverPos_recursive(map.chain).JntToCart(chain_q, world_T_tip) >= 0);
    TARVEX_CHECK(max_difference(world_T_tip, data.oMf[tip]) < 1e-12);
  }
}

// Joints outside the whitelist are refused, and the chain names the first one from the root.
void check_unconvertible_joint_types() {
  // This axis already has unit length, since 0.36 + 0.64 = 1.
  const Eigen::Vector3d axis = Eigen::Vector3d(0.0, 0.6, 0.8);
  const std::vector<pinocchio::JointModel> refused = {
      pinocchio::JointModelFreeFlyer(), pinocchio::JointModelPlanar(),
      pinocchio::JointModelSpherical(), pinocchio::JointModelSphericalZYX(),
      pinocchio::JointModelEllipsoid(), pinocchio::JointModelTranslation(),
      pinocchio::JointModelRUBX(), pinocchio::JointModelRUBY(), pinocchio::JointModelRUBZ(),
      pinocchio::JointModelRevoluteUnboundedUnaligned(axis), pinocchio::JointModelHX(),
      pinocchio::JointModelHY(), pinocchio::JointModelHZ(),
      pinocchio::JointModelHelicalUnaligned(axis, 0.1),
      pinocchio::JointModelUniversal(Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()),
      pinocchio::JointModelComposite(pinocchio::JointModelRX())};
  for (const pinocchio::JointModel &joint : refused) {
    // The joint's short name is printed before the check fails, so the failing type is known.
    if (joint_axis_for_kdl(joint).convertible)
      std::cerr << joint.shortname() << " was converted\n";
    TARVEX_CHECK(!joint_axis_for_kdl(joint).convertible);
  }

  // Of the three joints, only base_turn converts. Both later joints are refused, and the message
  // must name slider_plate, the first refused joint from the root, rather than wrist_ball.
  pinocchio::Model model;
  pinocchio::JointIndex parent = model.addJoint(0, pinocchio::JointModelRZ(),
                                                pinocchio::SE3::Identity(), "base_turn");
  parent = model.addJoint(parent, pinocchio::JointModelPlanar(), pinocchio::SE3::Identity(),
                          "slider_plate");
  parent = model.addJoint(parent, pinocchio::JointModelSpherical(), pinocchio::SE3::Identity(),
                          "wrist_ball");
  const auto tip = model.addFrame(
      pinocchio::Frame("tip", parent, 0, pinocchio::SE3::Identity(), pinocchio::OP_FRAME));
  std::string message;
  try {
    build_kdl_chain(model, tip);
  } catch (const std::runtime_error &error) {
    message = error.what();
  }
  TARVEX_CHECK(message == "Joint 'slider_plate' of type JointModelPlanar cannot be converted to "
                          "KDL: only single-DOF revolute and prismatic joints are supported.");
}

void check_pose_conversion() {
  const pinocchio::SE3 placement = pinocchio::SE3::Random();
  // The conversion must copy every entry exactly, so zero is required rather than a small
  // tolerance.
  TARVEX_CHECK(max_difference(se3_to_kdl_frame(placement), placement) == 0.0);
}

} // namespace

int main() {
  check_every_frame_matches_pinocchio(std::string(TARVEX_ROBOTS_DIR) +
                                      "/ur_description/urdf/ur5_robot.urdf");
  check_every_frame_matches_pinocchio(std::string(TARVEX_ROBOTS_DIR) +
                                      "/panda_description/urdf/panda.urdf");
  check_names_and_tip_rule();
  check_unconvertible_joint();
  check_every_convertible_joint_type();
  check_unconvertible_joint_types();
  check_pose_conversion();
  // finish() reports the outcome of all the TARVEX_CHECK calls above, which do not stop at the
  // first failure.
  return tarvex::test::finish();
}
