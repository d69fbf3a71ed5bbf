#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <coal/collision.h>
#include <coal/collision_data.h>
#include <coal/octree.h>
#include <octomap/OcTree.h>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>

#include "talmuir/kinematic_model.hpp"
#include "vesprin/allowed_collision_matrix.hpp"
#include "vesprin/attached_collision_object.hpp"

namespace tarvex::vesprin {

// Attached objects by name, in byte order of the names.
using AttachedObjectMap = std::map<std::string, std::shared_ptr<AttachedCollisionObject>>;

// One collision geometry taking part in one query.
struct CollisionEntry {
  const pinocchio::GeometryObject *geometry = nullptr;
  // In Coal's form, converted once per query rather than once per test.
  coal::Transform3s world_T_geometry = coal::Transform3s::Identity();
  // Looked up in the matrix and in touch-link sets: the robot link that carries a robot geometry,
  // or the object's name for an attached one.
  std::string link_name;
  const AttachedCollisionObject *attached_object = nullptr; // null for robot geometry
};

// Whether two entries collide within the request's margin; false when either has no shape.
bool collide_pair(const coal::CollisionRequest &request, const CollisionEntry &first,
                  const CollisionEntry &second);

// The scene's OctoMap environment and its collision queries: the robot against itself, against
// its attached objects, the objects against each other, and all of them against the octree.
//
// The checker keeps Pinocchio data of the robot model as scratch space for its queries, so one
// query runs at a time (the scene serialises them). A query remakes that data first whenever the
// model has changed since (an added frame, a new build), so it never reads past the frame table
// or uses data of an older robot.
class CollisionChecker {
public:
  // Loads the binary OctoMap file; throws, leaving nothing behind, when any step fails.
  CollisionChecker(const talmuir::KinematicModel &kinematic_model, const std::string &octomap_path,
                   double collision_margin, const Eigen::Matrix4d &world_T_octomap);
  CollisionChecker(const CollisionChecker &) = delete;
  CollisionChecker &operator=(const CollisionChecker &) = delete;

  // Keeps the previous pose when the transform is refused.
  void set_world_T_octomap(const Eigen::Matrix4d &world_T_octomap);
  double octomap_resolution() const { return octree_->getResolution(); }
  std::size_t octomap_size() const { return octree_->size(); }

  // Stops at the first collision found.
  bool is_robot_colliding(const Eigen::VectorXd &q_rad, const AttachedObjectMap &attached_objects,
                          const AllowedCollisionMatrix &allowed_collision_matrix);
  // Every colliding geometry once, in the order first found: robot pairs, robot with objects,
  // objects with objects, robot with the octree, objects with the octree.
  std::vector<std::string>
  colliding_geometry_names(const Eigen::VectorXd &q_rad, const AttachedObjectMap &attached_objects,
                           const AllowedCollisionMatrix &allowed_collision_matrix);

private:
  std::vector<std::string> query(const Eigen::VectorXd &q_rad,
                                 const AttachedObjectMap &attached_objects,
                                 const AllowedCollisionMatrix &allowed_collision_matrix,
                                 bool stop_at_first);
  void load_octomap(const std::string &octomap_path);
  // Makes data_, geometry_data_ and the robot's collision functions from the model as it
  // stands now.
  void remake_robot_data();
  void make_collision_functions();

  const talmuir::KinematicModel *kinematic_model_;
  // Made in place and replaced whole, never copied: pinocchio::Data has no move, and its copy
  // reads members that were never set.
  std::unique_ptr<pinocchio::Data> data_;
  std::unique_ptr<pinocchio::GeometryData> geometry_data_;
  std::shared_ptr<octomap::OcTree> octree_;
  std::shared_ptr<coal::OcTree> coal_octree_;
  coal::Transform3s world_T_octomap_ = coal::Transform3s::Identity();
  double collision_margin_;
  // The model's revision that data_ and geometry_data_ were made from.
  std::uint64_t model_revision_ = 0;
  // Coal's collision functions for the robot, which keep their solver between calls: one per
  // robot collision pair, one per robot geometry against the octree; null where a shape is
  // missing.
  std::vector<std::unique_ptr<coal::ComputeCollision>> pair_collisions_;
  std::vector<std::unique_ptr<coal::ComputeCollision>> octree_collisions_;
  // Scratch of the queries, kept between them so that a query allocates nothing for them.
  std::vector<CollisionEntry> entries_;
  std::vector<pinocchio::SE3> world_T_geometries_;
};

} // namespace tarvex::vesprin
