#include "vesprin/scene_geometry.hpp"

#include <stdexcept>

#include <coal/BVH/BVH_model.h>
#include <coal/shape/geometric_shapes.h>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>

#include "vesprin/vesprin.hpp"

namespace tarvex::vesprin {
namespace {

const std::string kExport = "Vesprin::get_geometries_from_vesprin: ";

void export_mesh(const coal::BVHModelBase &mesh, GeometryFromVesprin &record) {
  if (!mesh.vertices || !mesh.tri_indices || mesh.num_vertices == 0 || mesh.num_tris == 0)
    throw std::runtime_error(kExport + "mesh '" + record.name + "' has no triangles.");
  if (mesh.vertices->size() < mesh.num_vertices || mesh.tri_indices->size() < mesh.num_tris)
    throw std::runtime_error(kExport + "mesh '" + record.name + "' contains inconsistent buffers.");

  record.geometry_type = "mesh";
  record.vertices.resize(mesh.num_vertices, 3);
  for (unsigned int i = 0; i < mesh.num_vertices; ++i)
    record.vertices.row(i) = (*mesh.vertices)[i].transpose();
  record.triangles.resize(mesh.num_tris, 3);
  for (unsigned int i = 0; i < mesh.num_tris; ++i)
    for (int corner = 0; corner < 3; ++corner)
      record.triangles(i, corner) = static_cast<int>((*mesh.tri_indices)[i][corner]);
}

void export_convex(const coal::ConvexBase &convex, GeometryFromVesprin &record) {
  if (!convex.points || convex.num_points == 0 || convex.points->size() < convex.num_points)
    throw std::runtime_error(kExport + "convex geometry '" + record.name + "' has no vertices.");
  record.geometry_type = "convex";
  record.vertices.resize(convex.num_points, 3);
  for (unsigned int i = 0; i < convex.num_points; ++i)
    record.vertices.row(i) = (*convex.points)[i].transpose();
}

// Capsules, cones and cylinders: a radius and a length along their axis, stored as half.
template <typename Shape>
void export_axial(const Shape &shape, const char *kind, GeometryFromVesprin &record) {
  record.geometry_type = kind;
  record.radius = shape.radius;
  record.length = 2.0 * shape.halfLength;
}

} // namespace

GeometryFromVesprin make_scene_geometry(const pinocchio::GeometryObject &geometry,
                                        const pinocchio::SE3 &world_T_geometry) {
  if (!geometry.geometry)
    throw std::runtime_error(kExport + "geometry '" + geometry.name + "' has no collision shape.");

  GeometryFromVesprin record;
  record.name = geometry.name;
  record.world_T_geometry = world_T_geometry.toHomogeneousMatrix();
  const coal::CollisionGeometry &shape = *geometry.geometry;

  // Meshes are recognised by class: their node type varies with the bounding-volume type.
  if (const auto *mesh = dynamic_cast<const coal::BVHModelBase *>(&shape)) {
    export_mesh(*mesh, record);
    return record;
  }
  switch (shape.getNodeType()) {
  case coal::GEOM_BOX:
    record.geometry_type = "box";
    record.size = 2.0 * static_cast<const coal::Box &>(shape).halfSide;
    break;
  case coal::GEOM_SPHERE:
    record.geometry_type = "sphere";
    record.radius = static_cast<const coal::Sphere &>(shape).radius;
    break;
  case coal::GEOM_CAPSULE:
    export_axial(static_cast<const coal::Capsule &>(shape), "capsule", record);
    break;
  case coal::GEOM_CONE:
    export_axial(static_cast<const coal::Cone &>(shape), "cone", record);
    break;
  case coal::GEOM_CYLINDER:
    export_axial(static_cast<const coal::Cylinder &>(shape), "cylinder", record);
    break;
  case coal::GEOM_CONVEX:
    export_convex(static_cast<const coal::ConvexBase &>(shape), record);
    break;
  case coal::GEOM_ELLIPSOID:
    record.geometry_type = "ellipsoid";
    record.size = static_cast<const coal::Ellipsoid &>(shape).radii;
    break;
  default:
    throw std::runtime_error(kExport + "geometry '" + geometry.name +
                             "' has unsupported Coal node type " +
                             std::to_string(static_cast<int>(shape.getNodeType())) + ".");
  }
  return record;
}

std::vector<GeometryFromVesprin>
Vesprin::get_geometries_from_vesprin(const Eigen::VectorXd &joint_positions_rad) const {
  const pinocchio::Model &model = kinematic_model_->model();
  const pinocchio::GeometryModel &geometry_model = kinematic_model_->geometry_model();
  if (joint_positions_rad.size() != model.nq)
    throw std::invalid_argument(kExport + "expected " + std::to_string(model.nq) +
                                " robot coordinates, got " +
                                std::to_string(joint_positions_rad.size()) + ".");
  if (!joint_positions_rad.allFinite())
    throw std::invalid_argument(kExport + "robot configuration must contain only finite values.");

  pinocchio::Data data(model);
  pinocchio::GeometryData geometry_data(geometry_model);
  pinocchio::framesForwardKinematics(model, data, joint_positions_rad);
  pinocchio::updateGeometryPlacements(model, data, geometry_model, geometry_data);

  std::vector<GeometryFromVesprin> records;
  records.reserve(num_collision_geometries());
  for (std::size_t j = 0; j < geometry_model.geometryObjects.size(); ++j)
    records.push_back(make_scene_geometry(geometry_model.geometryObjects[j], geometry_data.oMg[j]));

  for (const auto &entry : attached_objects_) {
    const AttachedCollisionObject &object = *entry.second;
    if (object.configuration.size() != object.model.nq)
      throw std::invalid_argument(kExport + "expected " + std::to_string(object.model.nq) +
                                  " coordinates for attached object '" + object.name + "', got " +
                                  std::to_string(object.configuration.size()) + ".");
    if (!object.configuration.allFinite())
      throw std::invalid_argument(kExport + "configuration for attached object '" + object.name +
                                  "' must contain only finite values.");
    // A later build of the robot may have replaced the model the object was attached to; a
    // missing frame would otherwise index past the frame table.
    if (!model.existFrame(object.parent_frame_name))
      throw std::runtime_error(kExport + "parent frame '" + object.parent_frame_name +
                               "' of attached object '" + object.name +
                               "' is not in the robot model.");

    pinocchio::Data object_data(object.model);
    pinocchio::GeometryData object_geometry_data(object.geometry_model);
    pinocchio::updateGeometryPlacements(object.model, object_data, object.geometry_model,
                                        object_geometry_data, object.configuration);
    const pinocchio::SE3 world_T_object =
        data.oMf[model.getFrameId(object.parent_frame_name)] * object.parent_T_object;
    for (std::size_t j = 0; j < object.geometry_model.geometryObjects.size(); ++j)
      records.push_back(make_scene_geometry(object.geometry_model.geometryObjects[j],
                                            world_T_object * object_geometry_data.oMg[j]));
  }
  return records;
}

} // namespace tarvex::vesprin
