#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "talmuir/kinematic_model.hpp"
#include "vesprin/allowed_collision_matrix.hpp"
#include "vesprin/attached_collision_object.hpp"
#include "vesprin/collision_checker.hpp"
#include "vesprin/scene_geometry.hpp"

namespace tarvex::vesprin {

// The collision scene over one built robot model: the objects attached to its frames, the
// scene's own allowed-collision matrix and, once loaded, an OctoMap environment with the
// collision checker over it.
//
// Threads: the queries and the export run without the interpreter lock and the checker's
// queries share its scratch data, so every call on a scene that threads share holds mutex()
// (the Python binding takes it, and edits of the scene's matrix take it through the matrix's
// guard). The queries and the export also hold the model's read lock while they read it, so a
// build or an added frame waits for them; once one waits, no new query or export of any scene
// over that model starts before it. Lock order: the scene's mutex() before the model's lock.
class Vesprin {
public:
  // Keeps a pointer to the model, which must outlive the scene (Python ties the two together),
  // and a copy of the matrix. Throws the model's own error when it was never built.
  Vesprin(const talmuir::KinematicModel &kinematic_model,
          const AllowedCollisionMatrix &allowed_collision_matrix);
  // Copies would share attached records, so a configuration change in one would reach the other.
  Vesprin(const Vesprin &) = delete;
  Vesprin &operator=(const Vesprin &) = delete;

  // The three forms return the object's geometry names. Each builds its object aside and stores
  // it last, so a refused attach leaves the scene as it was.
  std::vector<std::string> attach_collision_object(const std::string &name,
                                                   const std::string &parent_frame_name,
                                                   const std::vector<std::string> &touch_links,
                                                   const Eigen::Matrix4d &parent_T_object,
                                                   const Eigen::Vector3d &bounding_box_size);
  // An empty configuration means the object model's neutral configuration.
  std::vector<std::string> attach_collision_object(const std::string &name,
                                                   const std::string &parent_frame_name,
                                                   const std::vector<std::string> &touch_links,
                                                   const Eigen::Matrix4d &parent_T_object,
                                                   const std::string &urdf_path,
                                                   const std::string &package_dir,
                                                   const Eigen::VectorXd &configuration);
  std::vector<std::string> attach_collision_object(const std::string &name,
                                                   const std::string &parent_frame_name,
                                                   const std::vector<std::string> &touch_links,
                                                   const Eigen::Matrix4d &parent_T_object,
                                                   const std::string &mesh_path,
                                                   const Eigen::Vector3d &mesh_scale);

  // Also forgets every matrix entry that names the object, so a later object of the same name
  // starts clean.
  void detach_collision_object(const std::string &name);
  void set_attached_object_configuration(const std::string &name,
                                         const Eigen::VectorXd &configuration);

  bool has_attached_collision_object(const std::string &name) const;
  // The stored record itself (no copy); it survives a detach for as long as it is held.
  std::shared_ptr<const AttachedCollisionObject>
  attached_collision_object(const std::string &name) const;
  std::vector<std::string> attached_collision_object_names() const;
  std::size_t num_attached_collision_objects() const { return attached_objects_.size(); }
  // Robot geometries plus the geometries of every attached object.
  std::size_t num_collision_geometries() const;

  AllowedCollisionMatrix &allowed_collision_matrix() { return allowed_collision_matrix_; }

  // Replaces the scene's OctoMap (and checker) only once the new one has loaded completely; a
  // failed call leaves the previous one, or none, in place.
  void set_octomap(const std::string &octomap_path, double collision_margin,
                   const Eigen::Matrix4d &world_T_octomap);
  bool has_octomap() const { return collision_checker_ != nullptr; }
  void set_world_T_octomap(const Eigen::Matrix4d &world_T_octomap);
  std::size_t octomap_size() const;
  double octomap_resolution() const;
  bool is_robot_colliding(const Eigen::VectorXd &joint_positions_rad);
  std::vector<std::string> colliding_geometry_names(const Eigen::VectorXd &joint_positions_rad);

  std::mutex &mutex() const { return mutex_; }

  // Every collision geometry of the robot at `joint_positions_rad` (model order), then those of
  // the attached objects (name order), placed in the world frame. Uses placement data of its own.
  std::vector<GeometryFromVesprin>
  get_geometries_from_vesprin(const Eigen::VectorXd &joint_positions_rad) const;

private:
  std::shared_ptr<AttachedCollisionObject>
  make_attached_object(const std::string &name, const std::string &parent_frame_name,
                       const std::vector<std::string> &touch_links,
                       const Eigen::Matrix4d &parent_T_object, const std::string &source_type) const;
  std::vector<std::string> store_attached_object(std::shared_ptr<AttachedCollisionObject> object);
  // The stored record of `name`; refuses a name that is not attached, naming `origin`.
  const std::shared_ptr<AttachedCollisionObject> &stored_object(const std::string &name,
                                                                const char *origin) const;

  // The checker, or the scene's "no OctoMap" error naming `method`.
  CollisionChecker &checker(const char *method) const;

  const talmuir::KinematicModel *kinematic_model_;
  AllowedCollisionMatrix allowed_collision_matrix_;
  AttachedObjectMap attached_objects_;
  std::unique_ptr<CollisionChecker> collision_checker_;
  mutable std::mutex mutex_;
};

} // namespace tarvex::vesprin
