#pragma once

#include <string>

#include <Eigen/Core>
#include <pinocchio/multibody/geometry.hpp>

namespace tarvex::vesprin {

// One collision geometry of the scene as plain data. Fields a kind does not use keep their
// initial values.
struct GeometryFromVesprin {
  std::string name;
  // "mesh", "box", "sphere", "capsule", "cone", "cylinder", "convex" or "ellipsoid"
  std::string geometry_type;
  Eigen::Matrix4d world_T_geometry = Eigen::Matrix4d::Identity();
  Eigen::MatrixXd vertices;  // (N, 3) in the geometry frame, metres: "mesh", "convex"
  Eigen::MatrixXi triangles; // (T, 3) row indices into vertices: "mesh"
  Eigen::Vector3d size = Eigen::Vector3d::Zero(); // full sides ("box"), radii ("ellipsoid")
  double radius = 0.0;                            // sphere, capsule, cone, cylinder
  double length = 0.0; // full length along the axis: capsule, cone, cylinder
};

GeometryFromVesprin make_scene_geometry(const pinocchio::GeometryObject &geometry,
                                        const pinocchio::SE3 &world_T_geometry);

} // namespace tarvex::vesprin
