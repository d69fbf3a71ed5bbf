// Shape kinds and broken shapes that no URDF, mesh file or box attach can produce, so Python
// never sees them: each must export correctly or fail with its own message.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <coal/BV/AABB.h>
#include <coal/BVH/BVH_model.h>
#include <coal/shape/convex.h>
#include <coal/shape/geometric_shapes.h>

#include "tests/cpp/check.hpp"
#include "vesprin/attached_collision_object.hpp"
#include "vesprin/scene_geometry.hpp"

using namespace tarvex::vesprin;

namespace {

// Every test geometry is named "g" at identity placement; that name is what each expected error
// message below quotes.
pinocchio::GeometryObject geometry_of(std::shared_ptr<coal::CollisionGeometry> shape) {
  return pinocchio::GeometryObject("g", 0, 0, pinocchio::SE3::Identity(), shape);
}

// Turns any outcome of call into a string: the what() of an Error, one marker for any other
// exception type, another when nothing is thrown. A wrong or missing exception thus fails the
// comparison instead of ending the test.
template <typename Error, typename Call> std::string error_of(Call call) {
  try {
    call();
  } catch (const Error &error) {
    return error.what();
  } catch (...) {
    return "<another exception type>";
  }
  return "<no exception>";
}

// Export failures are expected as std::runtime_error; the placement passed is irrelevant to them.
std::string export_error(std::shared_ptr<coal::CollisionGeometry> shape) {
  return error_of<std::runtime_error>(
      [&] { make_scene_geometry(geometry_of(shape), pinocchio::SE3::Identity()); });
}

const std::string kExport = "Vesprin::get_geometries_from_vesprin: ";

// A cone fills radius and length and leaves size zero and the buffers empty. An ellipsoid is the
// reverse, carrying its three radii in size with radius and length zero.
void primitive_kinds() {
  const auto cone = make_scene_geometry(geometry_of(std::make_shared<coal::Cone>(0.1, 0.4)),
                                        pinocchio::SE3::Identity());
  TARVEX_CHECK(cone.geometry_type == "cone");
  TARVEX_CHECK(cone.radius == 0.1 && cone.length == 0.4);
  TARVEX_CHECK(cone.vertices.size() == 0 && cone.triangles.size() == 0);
  TARVEX_CHECK(cone.size.isZero());

  const auto ellipsoid = make_scene_geometry(
      geometry_of(std::make_shared<coal::Ellipsoid>(0.1, 0.2, 0.3)), pinocchio::SE3::Identity());
  TARVEX_CHECK(ellipsoid.geometry_type == "ellipsoid");
  TARVEX_CHECK(ellipsoid.size.isApprox(Eigen::Vector3d(0.1, 0.2, 0.3)));
  TARVEX_CHECK(ellipsoid.radius == 0.0 && ellipsoid.length == 0.0);
}

// A tetrahedron of four points: the record holds them as a 4x3 vertex matrix, one point per row,
// while the faces given to the convex are not exported.
void convex_exports_its_points_only() {
  auto points = std::make_shared<std::vector<coal::Vec3s>>(std::vector<coal::Vec3s>{
      {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  auto faces = std::make_shared<std::vector<coal::Triangle>>(std::vector<coal::Triangle>{
      {0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
  auto convex = std::make_shared<coal::Convex<coal::Triangle>>(points, 4, faces, 4);
  const auto record = make_scene_geometry(geometry_of(convex), pinocchio::SE3::Identity());
  TARVEX_CHECK(record.geometry_type == "convex");
  TARVEX_CHECK(record.vertices.rows() == 4 && record.vertices.cols() == 3);
  TARVEX_CHECK(record.vertices.row(3).isApprox(Eigen::RowVector3d(0, 0, 1)));
  TARVEX_CHECK(record.triangles.size() == 0);

  // A default-constructed convex has no points, which export refuses with a message of its own.
  TARVEX_CHECK(export_error(std::make_shared<coal::Convex<coal::Triangle>>()) ==
               kExport + "convex geometry 'g' has no vertices.");
}

// A mesh is exported as "mesh" whatever its bounding volume type; here AABB rather than the OBBRSS
// used below. One triangle gives three vertex rows and one index row 0, 1, 2.
void meshes_of_any_bounding_volume() {
  auto mesh = std::make_shared<coal::BVHModel<coal::AABB>>();
  mesh->beginModel();
  mesh->addTriangle(coal::Vec3s(0, 0, 0), coal::Vec3s(1, 0, 0), coal::Vec3s(0, 1, 0));
  mesh->endModel();
  const auto record = make_scene_geometry(geometry_of(mesh), pinocchio::SE3::Identity());
  TARVEX_CHECK(record.geometry_type == "mesh");
  TARVEX_CHECK(record.vertices.rows() == 3 && record.triangles.rows() == 1);
  TARVEX_CHECK(record.triangles(0, 0) == 0 && record.triangles(0, 2) == 2);
}

void broken_meshes() {
  // A fresh model has no buffers at all; a point cloud has vertices but no triangles.
  TARVEX_CHECK(export_error(std::make_shared<coal::BVHModel<coal::OBBRSS>>()) ==
               kExport + "mesh 'g' has no triangles.");
  auto cloud = std::make_shared<coal::BVHModel<coal::OBBRSS>>();
  cloud->beginModel();
  cloud->addVertex(coal::Vec3s(0, 0, 0));
  cloud->addVertex(coal::Vec3s(1, 0, 0));
  cloud->endModel();
  TARVEX_CHECK(export_error(cloud) == kExport + "mesh 'g' has no triangles.");

  // Counts that claim more than the buffers hold must not be read past.
  auto box = make_box_mesh(Eigen::Vector3d(1, 1, 1));
  // The box mesh's buffers stay as built while only the count is raised.
  box->num_vertices = 1000;
  TARVEX_CHECK(export_error(box) == kExport + "mesh 'g' contains inconsistent buffers.");
}

// Plane and halfspace are refused with their numeric Coal node type in the message; a null shape
// has its own message.
void refused_shapes() {
  TARVEX_CHECK(export_error(std::make_shared<coal::Plane>()) ==
               kExport + "geometry 'g' has unsupported Coal node type 15.");
  TARVEX_CHECK(export_error(std::make_shared<coal::Halfspace>()) ==
               kExport + "geometry 'g' has unsupported Coal node type 16.");
  TARVEX_CHECK(export_error(nullptr) == kExport + "geometry 'g' has no collision shape.");
}

// Rotation of 0.3 rad about z and translation (1, 2, 3). The rotation block is compared
// approximately, but the translation and the bottom row must be exact.
void placement_becomes_homogeneous_matrix() {
  const pinocchio::SE3 world_T_geometry(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).matrix(),
                                        Eigen::Vector3d(1, 2, 3));
  const auto record =
      make_scene_geometry(geometry_of(std::make_shared<coal::Sphere>(0.2)), world_T_geometry);
  const Eigen::Matrix3d rotation = record.world_T_geometry.topLeftCorner(3, 3);
  TARVEX_CHECK(rotation.isApprox(world_T_geometry.rotation()));
  const Eigen::Vector3d translation = record.world_T_geometry.topRightCorner(3, 1);
  const Eigen::RowVector4d bottom_row = record.world_T_geometry.row(3);
  TARVEX_CHECK(translation == Eigen::Vector3d(1, 2, 3));
  TARVEX_CHECK(bottom_row == Eigen::RowVector4d(0, 0, 0, 1));
}

// Both geometries are named "g", so prefixing turns each into "attached/o/g". The second clash
// must raise std::invalid_argument naming the duplicate.
void repeated_geometry_names_are_refused() {
  AttachedCollisionObject object;
  object.name = "o";
  auto shape = std::make_shared<coal::Sphere>(0.1);
  object.geometry_model.addGeometryObject(geometry_of(shape));
  object.geometry_model.addGeometryObject(geometry_of(shape));
  TARVEX_CHECK(error_of<std::invalid_argument>([&] { object.prefix_geometry_names(); }) ==
               "Vesprin::attach_collision_object: duplicate geometry 'attached/o/g'.");
}

} // namespace

int main() {
  primitive_kinds();
  convex_exports_its_points_only();
  meshes_of_any_bounding_volume();
  broken_meshes();
  refused_shapes();
  placement_becomes_homogeneous_matrix();
  repeated_geometry_names_are_refused();
  return tarvex::test::finish();
}
