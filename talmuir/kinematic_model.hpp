#pragma once

// The robot model shared by talmuir and the collision scene. _vesprin compiles the inline
// accessors below into itself and reads KinematicModel objects that talmuir created, so both
// modules must be built from this one definition with the same compiler settings.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

#include "common/writer_preferring_shared_mutex.hpp"

namespace tarvex::talmuir {

class KinematicModel {
public:
  // The model's lock held by its writers (a build, an added frame), and held shared by everyone
  // who reads the model while another thread could change it.
  using ExclusiveLock = std::unique_lock<WriterPreferringSharedMutex>;
  using SharedLock = std::shared_lock<WriterPreferringSharedMutex>;

  KinematicModel() = default;
  KinematicModel(const KinematicModel &) = delete;
  KinematicModel &operator=(const KinematicModel &) = delete;

  // Parses the URDF's kinematic tree and collision geometry, pairs every two geometries on
  // different joints and removes the pairs that the SRDF (if the path names an existing entry)
  // disables. The model is built aside and swapped in whole, so a failed call leaves the object
  // exactly as it was and a second successful call replaces the robot instead of merging into it.
  void build_from_urdf(const std::string &urdf_path, const std::string &package_dir,
                       const std::string &srdf_path, double collision_margin);
  // The same with exclusive_lock() already held by the caller.
  void build_from_urdf(const std::string &urdf_path, const std::string &package_dir,
                       const std::string &srdf_path, double collision_margin,
                       const ExclusiveLock &held);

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
  std::vector<std::string> frame_names(const SharedLock &held);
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
  void add_frame(const std::string &parent_frame_name, const std::string &new_frame_name,
                 const Eigen::Matrix4d &transform, const ExclusiveLock &held);

  // Not yet taken: a caller that must not block while it waits (Python, which waits without the
  // interpreter lock) takes it itself and passes it to the overloads above that take it held.
  ExclusiveLock exclusive_lock() const { return ExclusiveLock(mutex_, std::defer_lock); }
  SharedLock shared_lock() const { return SharedLock(mutex_, std::defer_lock); }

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
  // waits for them instead of changing the model under them. Readers share it with each other;
  // once a writer waits, new readers wait for it (it waits only for the reads already running).
  SharedLock read_lock() const { return SharedLock(mutex_); }

  // Changes with every successful build and every added frame. Whoever keeps Pinocchio data
  // made from model() compares this to know when that data no longer fits the model.
  std::uint64_t revision() const noexcept { return revision_; }

private:
  void require_built() const {
    if (!built_)
      throw std::runtime_error("KinematicModel: call build_from_urdf() before using this object.");
  }
  // A lock passed in as held must be this object's, and taken.
  void require_held(const ExclusiveLock &held) const {
    if (held.mutex() != &mutex_ || !held.owns_lock())
      throw std::logic_error("KinematicModel: the exclusive lock passed in is not held.");
  }
  void require_held(const SharedLock &held) const {
    if (held.mutex() != &mutex_ || !held.owns_lock())
      throw std::logic_error("KinematicModel: the shared lock passed in is not held.");
  }
  void require_configuration_size(const Eigen::VectorXd &q_rad, const char *origin) const;
  bool has_frame_named(const std::string &name) const;

  pinocchio::Model model_;
  pinocchio::GeometryModel geometry_model_;
  // Scratch of forward kinematics and the self-collision test, made in place from the model
  // (never copied: pinocchio::Data has no move, and its copy reads members that were never set).
  // Replaced whole by the writers; null until the first build.
  std::unique_ptr<pinocchio::Data> data_;
  std::unique_ptr<pinocchio::GeometryData> geometry_data_;

  // Lock order: mutex_ (shared or exclusive) before scratch_mutex_; nobody takes mutex_ while
  // holding scratch_mutex_.
  //
  // mutex_, the model's lock. Exclusive: build_from_urdf and add_frame, which replace model_,
  // geometry_model_ and the scratch; they wait for the readers already inside (at most one
  // collision query per scene over this model, forward kinematics, self-collision tests, frame
  // listings), and no reader gets in once they wait. Shared: the scene's queries and export
  // (read_lock), forward kinematics, all_frame_transforms, has_self_collision and frame_names;
  // they wait only while a writer is inside or waiting, so for one build or one added frame plus
  // the reads that writer waits for. Python waits for it with the interpreter lock released.
  mutable WriterPreferringSharedMutex mutex_;
  // scratch_mutex_: taken, under mutex_ held shared, by forward_kinematics, all_frame_transforms
  // and has_self_collision, the only users of data_ and geometry_data_; one of them may wait for
  // the others on this model (a few microseconds for kinematics, one self-collision test at
  // most), never for a scene query. The writers replace the scratch under mutex_ exclusive, when
  // no reader can hold scratch_mutex_, so they do not take it.
  std::mutex scratch_mutex_;
  double collision_margin_ = 0.005;
  bool built_ = false;
  std::uint64_t revision_ = 0;
};

} // namespace tarvex::talmuir
