#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <coal/BV/OBBRSS.h>
#include <coal/BVH/BVH_model.h>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

namespace tarvex::vesprin {

// An object riding on a robot frame at a fixed pose: a box, a mesh file or a whole URDF with a
// configuration of its own. The scene and Python share a stored record (shared ownership), so a
// Python reference stays valid after a detach and in-place configuration updates reach it.
struct AttachedCollisionObject {
  std::string name;
  std::string parent_frame_name;
  // Robot links or other attached objects this one may touch without a reported collision.
  std::set<std::string> touch_links;
  pinocchio::SE3 parent_T_object = pinocchio::SE3::Identity();
  // The parsed URDF for "urdf" objects; an empty model (nq = 0) for "mesh" and "bounding_box".
  pinocchio::Model model;
  // Once stored, each geometry is named "attached/<object>/<geometry>".
  pinocchio::GeometryModel geometry_model;
  // Size model.nq; updated in place so that views of it stay valid.
  Eigen::VectorXd configuration;
  std::string source_type; // "urdf", "mesh" or "bounding_box"

  std::vector<std::string> geometry_names() const;
  // Gives every geometry its scene-wide name; refuses two geometries of one object that end up
  // with the same name.
  void prefix_geometry_names();
};

// The one placement sequence of an attached object, shared by the geometry export (fresh robot
// data) and the collision checker (its own robot data, reused): checks the object against the
// robot model as it stands now (configuration size and finiteness, parent frame still present
// and not a name that several frames share) and writes the world pose of each of its
// geometries, in geometry-model order, into `world_T_geometries`. `robot_data` holds the robot's
// frame placements (framesForwardKinematics already run on `robot_model`). Every message begins
// with `origin`.
void place_attached_object(const AttachedCollisionObject &object,
                           const pinocchio::Model &robot_model, const pinocchio::Data &robot_data,
                           const std::string &origin,
                           std::vector<pinocchio::SE3> &world_T_geometries);

// A box of the given side lengths centred on the object frame, its edges along the frame's axes:
// 12 outward-wound triangles with three vertices of their own each (36 vertices).
std::shared_ptr<coal::BVHModel<coal::OBBRSS>> make_box_mesh(const Eigen::Vector3d &side_lengths);

} // namespace tarvex::vesprin
