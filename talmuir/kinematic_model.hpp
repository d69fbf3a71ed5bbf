#pragma once

// The robot model shared by talmuir and the collision scene. _vesprin compiles the inline
// accessors below into itself and reads KinematicModel objects that talmuir created, so both
// modules must be built from this one definition with the same compiler settings.

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

namespace tarvex::talmuir {

class KinematicModel {
public:
  KinematicModel() = default;
  KinematicModel(const KinematicModel &) = delete;
  KinematicModel &operator=(const KinematicModel &) = delete;

  // Parses the URDF's kinematic tree and collision geometry, pairs every two geometries on
  // different joints and removes the pairs that the SRDF (if the path names an existing entry)
  // disables. The model is built aside and swapped in whole, so a failed call leaves the object
  // exactly as it was and a second successful call replaces the robot instead of merging into it.
  void build_from_urdf(const std::string &urdf_path, const std::string &package_dir,
                       const std::string &srdf_path, double collision_margin);

  Eigen::Matrix4d forward_kinematics(const Eigen::VectorXd &q_rad, const std::string &frame_name);
  // World pose of every frame but "universe", from a single forward-kinematics pass.
  std::map<std::string, Eigen::Matrix4d> all_frame_transforms(const Eigen::VectorXd &q_rad);

  int nq() const {
    require_built();
    return model_.nq;
  }
  int ndof() const;
  std::vector<std::string> joint_names() const;
  std::vector<std::string> frame_names();
  Eigen::VectorXd lower_position_limits() const;
  Eigen::VectorXd upper_position_limits() const;
  // True when every coordinate is strictly inside its limits (a coordinate on a limit, or NaN,
  // is outside).
  bool in_joint_limits(const Eigen::VectorXd &q_rad) const;
  bool has_self_collision(const Eigen::VectorXd &q_rad);
  Eigen::VectorXd neutral_configuration() const;

  // Adds an operational frame under an existing frame; `transform` is the new frame's pose in
  // the parent frame (rotation block and translation column; the bottom row is ignored).
  void add_frame(const std::string &parent_frame_name, const std::string &new_frame_name,
                 const Eigen::Matrix4d &transform);

  // Read by the collision scene without the lock; see the threading rules of the scene.
  const pinocchio::Model &model() const {
    require_built();
    return model_;
  }
  const pinocchio::GeometryModel &geometry_model() const {
    require_built();
    return geometry_model_;
  }

  // Held by readers of model() and geometry_model() that run without the interpreter lock (the
  // collision scene's queries and export), so that a build or an added frame from another thread
  // waits for them instead of changing the model under them. Readers share it with each other.
  std::shared_lock<std::shared_mutex> read_lock() const {
    return std::shared_lock<std::shared_mutex>(mutex_);
  }

  // Changes with every successful build and every added frame. Whoever keeps Pinocchio data
  // made from model() compares this to know when that data no longer fits the model.
  std::uint64_t revision() const noexcept { return revision_; }

private:
  void require_built() const {
    if (!built_)
      throw std::runtime_error("KinematicModel: call build_from_urdf() before using this object.");
  }
  void require_configuration_size(const Eigen::VectorXd &q_rad, const char *origin) const;
  bool has_frame_named(const std::string &name) const;

  pinocchio::Model model_;
  pinocchio::Data data_;
  pinocchio::GeometryModel geometry_model_;
  pinocchio::GeometryData geometry_data_{geometry_model_};
  // Exclusive for this class's own operations (forward kinematics writes data_), shared for the
  // scene's readers (read_lock).
  mutable std::shared_mutex mutex_;
  double collision_margin_ = 0.005;
  bool built_ = false;
  std::uint64_t revision_ = 0;
};

} // namespace tarvex::talmuir
