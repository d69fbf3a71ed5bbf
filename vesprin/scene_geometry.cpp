/*
 * Turns one placed Pinocchio collision geometry into a plain GeometryFromVesprin record.
 * make_scene_geometry first copies the name and the world placement as a 4x4 matrix. Any Coal BVH
 * mesh goes to export_mesh, which checks its buffers and copies vertices and triangles. Other
 * shapes are chosen by their Coal node type, and half-extents are doubled into full sizes. A
 * geometry with no shape, a bad buffer or an unlisted node type throws std::runtime_error with the
 * export prefix, and no record is returned.
 */
#include "vesprin/scene_geometry.hpp"

#include <stdexcept>

#include <coal/BVH/BVH_model.h>
#include <coal/shape/geometric_shapes.h>

#include "vesprin/message_prefixes.hpp"

namespace tarvex::vesprin {
namespace {

void export_mesh(const coal::BVHModelBase &mesh, GeometryFromVesprin &record) {
  if (!mesh.vertices || !mesh.tri_indices || mesh.num_vertices == 0 || mesh.num_tris == 0)
    throw std::runtime_error(kExport + "mesh '" + record.name + "' has no triangles.");
  // The copy loops below index up to num_vertices and num_tris, so a buffer shorter than its count
  // would be read past its end; it is refused here instead.
  if (mesh.vertices->size() < mesh.num_vertices || mesh.tri_indices->size() < mesh.num_tris)
    throw std::runtime_error(kExport + "mesh '" + record.name + "' contains inconsistent buffers.");

  record.geometry_type = "mesh";
  // Each vertex becomes one row of an (N, 3) matrix; the column vector is transposed to fit the
  // row.
  record.vertices.resize(mesh.num_vertices, 3);
  for (unsigned int i = 0; i < mesh.num_vertices; ++i)
    record.vertices.row(i) = (*mesh.vertices)[i].transpose();
  record.triangles.resize(mesh.num_tris, 3);
  // The corner indices are cast to int to fit the MatrixXi field; each row holds one triangle's
  // three vertex rows.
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
  // Coal stores half the axial length, so a halfLength of 0.25 becomes a length of 0.5.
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
    // halfSide (0.1, 0.2, 0.3) becomes the full sides (0.2, 0.4, 0.6).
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
    // Radii are copied unchanged; "ellipsoid" is the only kind whose size holds radii rather than
    // full sides.
    record.size = static_cast<const coal::Ellipsoid &>(shape).radii;
    break;
  default:
    // The message carries the raw integer value of the node type.
    throw std::runtime_error(kExport + "geometry '" + geometry.name +
                             "' has unsupported Coal node type " +
                             std::to_string(static_cast<int>(shape.getNodeType())) + ".");
  }
  return record;
}

} // namespace tarvex::vesprin
