#include "talmuir/kinematic_model.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <utility>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/collision/collision.hpp>
#include <pinocchio/parsers/srdf.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "common/checks.hpp"
#include "common/transforms.hpp"

namespace tarvex::talmuir {
namespace {

constexpr const char *kUniverse = "universe";

// Every frame type, so that lookups by name find joints, bodies, fixed joints, sensors and
// operational frames alike.
constexpr auto kAnyFrameType = static_cast<pinocchio::FrameType>(
    pinocchio::JOINT | pinocchio::FIXED_JOINT | pinocchio::BODY | pinocchio::OP_FRAME |
    pinocchio::SENSOR);

} // namespace

void KinematicModel::require_configuration_size(const Eigen::VectorXd &q_rad,
                                                const char *origin) const {
  require_size(q_rad.size(), model_.nq, [&] {
    return std::string("KinematicModel::") + origin + ": q_rad has " +
           std::to_string(q_rad.size()) + " entries, but the model has nq = " +
           std::to_string(model_.nq) + ".";
  });
}

bool KinematicModel::has_frame_named(const std::string &name) const {
  return std::any_of(model_.frames.begin(), model_.frames.end(),
                     [&name](const pinocchio::Frame &frame) { return frame.name == name; });
}

void KinematicModel::build_from_urdf(const std::string &urdf_path, const std::string &package_dir,
                                     const std::string &srdf_path, double collision_margin) {
  ExclusiveLock lock = exclusive_lock();
  lock.lock();
  build_from_urdf(urdf_path, package_dir, srdf_path, collision_margin, lock);
}

void KinematicModel::build_from_urdf(const std::string &urdf_path, const std::string &package_dir,
                                     const std::string &srdf_path, double collision_margin,
                                     const ExclusiveLock &held) {
  require_held(held);
  const std::string prefix = "KinematicModel::build_from_urdf: ";
  require_no_nul(urdf_path, prefix, "urdf_path");
  require_no_nul(package_dir, prefix, "package_dir");
  require_no_nul(srdf_path, prefix, "srdf_path");
  // NaN would make every collision test answer "no collision", and Coal refuses a negative
  // margin only later, inside every self-collision test.
  if (!std::isfinite(collision_margin) || collision_margin < 0.0)
    throw std::invalid_argument(prefix + "collision_margin must be finite and non-negative.");

  pinocchio::Model model;
  pinocchio::urdf::buildModel(urdf_path, model, /*verbose=*/false, /*mimic=*/false);

  pinocchio::GeometryModel geometry_model;
  pinocchio::urdf::buildGeom(model, urdf_path, pinocchio::COLLISION, geometry_model,
                             std::vector<std::string>{package_dir});
  geometry_model.addAllCollisionPairs();
  // A missing SRDF is not an error: the robot then keeps every pair. Other failures of the
  // existence test (permissions, a path too long) are reported.
  if (!srdf_path.empty() && std::filesystem::exists(srdf_path))
    pinocchio::srdf::removeCollisionPairs(model, geometry_model, srdf_path, /*verbose=*/false);

  auto data = std::make_unique<pinocchio::Data>(model);

  // Past this point only memory exhaustion can throw. The GeometryData is made from the geometry
  // model in its final place because its collision functors keep the addresses of the
  // GeometryObjects they test. The scratch needs no scratch_mutex_: its only users hold mutex_
  // shared, so none runs while the caller holds it exclusively.
  model_ = std::move(model);
  data_ = std::move(data);
  geometry_model_ = std::move(geometry_model);
  geometry_data_ = std::make_unique<pinocchio::GeometryData>(geometry_model_);
  for (auto &request : geometry_data_->collisionRequests)
    request.security_margin = collision_margin;
  collision_margin_ = collision_margin;
  built_ = true;
  ++revision_;
}

Eigen::Matrix4d KinematicModel::forward_kinematics(const Eigen::VectorXd &q_rad,
                                                   const std::string &frame_name) {
  require_built();
  // Shared: scene queries over this model go on meanwhile; only a build or an added frame is
  // waited for.
  const SharedLock model_lock(mutex_);
  const auto frames_begin = model_.frames.begin(), frames_end = model_.frames.end();
  const auto named = [&frame_name](const pinocchio::Frame &frame) {
    return frame.name == frame_name;
  };
  const auto frame = std::find_if(frames_begin, frames_end, named);
  if (frame == frames_end)
    throw std::runtime_error("KinematicModel::forward_kinematics: frame '" + frame_name +
                             "' not found in model.");
  // A name shared by several frames is ambiguous: let the library refuse it with its own text
  // rather than pick one.
  if (std::find_if(std::next(frame), frames_end, named) != frames_end)
    model_.getFrameId(frame_name, kAnyFrameType);
  const auto frame_id = static_cast<pinocchio::FrameIndex>(frame - frames_begin);
  // The frame is named before the configuration is checked, so an unknown frame is the error
  // reported whatever q_rad holds.
  require_configuration_size(q_rad, "forward_kinematics");

  // Only the joints and the one frame asked for: placing every frame would cost more than the
  // rest of the call on a typical arm.
  const std::lock_guard<std::mutex> scratch_lock(scratch_mutex_);
  pinocchio::forwardKinematics(model_, *data_, q_rad);
  return pinocchio::updateFramePlacement(model_, *data_, frame_id).toHomogeneousMatrix();
}

std::map<std::string, Eigen::Matrix4d>
KinematicModel::all_frame_transforms(const Eigen::VectorXd &q_rad) {
  require_built();
  const SharedLock model_lock(mutex_);
  require_configuration_size(q_rad, "all_frame_transforms");
  const std::lock_guard<std::mutex> scratch_lock(scratch_mutex_);
  pinocchio::framesForwardKinematics(model_, *data_, q_rad);
  std::map<std::string, Eigen::Matrix4d> transforms;
  for (std::size_t i = 0; i < model_.frames.size(); ++i) {
    const std::string &name = model_.frames[i].name;
    if (name != kUniverse)
      transforms[name] = data_->oMf[i].toHomogeneousMatrix(); // a later frame of the same name wins
  }
  return transforms;
}

int KinematicModel::ndof() const {
  require_built();
  return model_.njoints - 1;
}

std::vector<std::string> KinematicModel::joint_names() const {
  require_built();
  std::vector<std::string> names;
  names.reserve(model_.names.size());
  for (const auto &name : model_.names)
    if (name != kUniverse)
      names.push_back(name);
  return names;
}

std::vector<std::string> KinematicModel::frame_names() {
  SharedLock lock = shared_lock();
  lock.lock();
  return frame_names(lock);
}

std::vector<std::string> KinematicModel::frame_names(const SharedLock &held) {
  require_held(held);
  require_built();
  std::vector<std::string> names;
  names.reserve(model_.frames.size());
  for (const auto &frame : model_.frames)
    if (frame.name != kUniverse)
      names.push_back(frame.name);
  return names;
}

Eigen::VectorXd KinematicModel::lower_position_limits() const {
  require_built();
  return model_.lowerPositionLimit;
}

Eigen::VectorXd KinematicModel::upper_position_limits() const {
  require_built();
  return model_.upperPositionLimit;
}

bool KinematicModel::in_joint_limits(const Eigen::VectorXd &q_rad) const {
  require_built();
  require_configuration_size(q_rad, "in_joint_limits");
  // Written as "not (inside)" so that a NaN coordinate fails the test.
  for (Eigen::Index i = 0; i < q_rad.size(); ++i)
    if (!(q_rad[i] > model_.lowerPositionLimit[i]))
      return false;
  for (Eigen::Index i = 0; i < q_rad.size(); ++i)
    if (!(model_.upperPositionLimit[i] > q_rad[i]))
      return false;
  return true;
}

bool KinematicModel::has_self_collision(const Eigen::VectorXd &q_rad) {
  require_built();
  const SharedLock model_lock(mutex_);
  require_configuration_size(q_rad, "has_self_collision");
  // Coal gives no meaningful answer for non-finite placements.
  require_finite(q_rad, "KinematicModel::has_self_collision: q_rad must contain only finite values.");
  const std::lock_guard<std::mutex> scratch_lock(scratch_mutex_);
  return pinocchio::computeCollisions(model_, *data_, geometry_model_, *geometry_data_, q_rad,
                                      /*stopAtFirstCollision=*/true);
}

Eigen::VectorXd KinematicModel::neutral_configuration() const {
  require_built();
  return pinocchio::neutral(model_);
}

void KinematicModel::add_frame(const std::string &parent_frame_name,
                               const std::string &new_frame_name,
                               const Eigen::Matrix4d &transform) {
  ExclusiveLock lock = exclusive_lock();
  lock.lock();
  add_frame(parent_frame_name, new_frame_name, transform, lock);
}

void KinematicModel::add_frame(const std::string &parent_frame_name,
                               const std::string &new_frame_name,
                               const Eigen::Matrix4d &transform, const ExclusiveLock &held) {
  require_held(held);
  require_built();
  if (!has_frame_named(parent_frame_name))
    throw std::runtime_error("KinematicModel::add_frame: parent frame '" + parent_frame_name +
                             "' not found in model.");
  if (has_frame_named(new_frame_name))
    throw std::runtime_error("KinematicModel::add_frame: frame '" + new_frame_name +
                             "' already exists in model.");

  const auto parent_id = model_.getFrameId(parent_frame_name, kAnyFrameType);
  const pinocchio::Frame &parent = model_.frames[parent_id];
  const pinocchio::SE3 placement = parent.placement * se3_from_matrix(transform);

  pinocchio::Model extended = model_;
  extended.addFrame(pinocchio::Frame(new_frame_name, parent.parentJoint, parent_id, placement,
                                     pinocchio::OP_FRAME, pinocchio::Inertia::Zero()),
                    /*append_inertia=*/true);
  auto data = std::make_unique<pinocchio::Data>(extended);

  model_ = std::move(extended);
  data_ = std::move(data);
  ++revision_;
}

} // namespace tarvex::talmuir
