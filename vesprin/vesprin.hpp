#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "talmuir/kinematic_model.hpp"
#include "vesprin/allowed_collision_matrix.hpp"
#include "vesprin/attached_collision_object.hpp"
#include "vesprin/scene_geometry.hpp"

namespace tarvex::vesprin {

// Attached objects by name, in byte order of the names.
using AttachedObjectMap = std::map<std::string, std::shared_ptr<AttachedCollisionObject>>;

// The collision scene over one built robot model: the objects attached to its frames and the
// scene's own allowed-collision matrix. The scene has no lock: while an export runs (it releases
// the interpreter lock), nothing may change the scene or rebuild or extend its model.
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

  const talmuir::KinematicModel *kinematic_model_;
  AllowedCollisionMatrix allowed_collision_matrix_;
  AttachedObjectMap attached_objects_;
};

} // namespace tarvex::vesprin
