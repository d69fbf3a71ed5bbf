#include "vesprin/attached_collision_object.hpp"

#include <array>
#include <stdexcept>
#include <unordered_set>

#include <pinocchio/algorithm/geometry.hpp>

#include "common/checks.hpp"
#include "vesprin/message_prefixes.hpp"

namespace tarvex::vesprin {

std::vector<std::string> AttachedCollisionObject::geometry_names() const {
  std::vector<std::string> names;
  names.reserve(geometry_model.geometryObjects.size());
  for (const auto &geometry : geometry_model.geometryObjects)
    names.push_back(geometry.name);
  return names;
}

void AttachedCollisionObject::prefix_geometry_names() {
  const std::string prefix = "attached/" + name + "/";
  std::unordered_set<std::string> seen;
  for (auto &geometry : geometry_model.geometryObjects) {
    geometry.name = prefix + geometry.name;
    if (!seen.insert(geometry.name).second)
      throw std::invalid_argument(kAttach + "duplicate geometry '" + geometry.name + "'.");
  }
}

void place_attached_object(const AttachedCollisionObject &object,
                           const pinocchio::Model &robot_model, const pinocchio::Data &robot_data,
                           const std::string &origin,
                           std::vector<pinocchio::SE3> &world_T_geometries) {
  // Every text is built only on failure: this runs for every object on every query.
  require_size(object.configuration.size(), object.model.nq, [&] {
    return origin + "expected " + std::to_string(object.model.nq) +
           " coordinates for attached object '" + object.name + "', got " +
           std::to_string(object.configuration.size()) + ".";
  });
  require_finite(object.configuration, [&] {
    return origin + "configuration for attached object '" + object.name +
           "' must contain only finite values.";
  });
  // Pinocchio's own lookup over all frame types, in one scan: a name that several frames share
  // (a fixed joint and a link of the same name) is refused with the library's "Several frames
  // match the filter" error instead of silently taking one of them. A name found nowhere comes
  // back as the frame count: a later build of the robot may have replaced the model the object
  // was attached to, and the frame table must not be read past its end.
  const pinocchio::FrameIndex parent = robot_model.getFrameId(object.parent_frame_name);
  if (parent >= robot_model.frames.size())
    throw std::invalid_argument(origin + "parent frame '" + object.parent_frame_name +
                                "' for attached object '" + object.name + "' does not exist.");
  const pinocchio::SE3 world_T_object = robot_data.oMf[parent] * object.parent_T_object;

  world_T_geometries.clear();
  if (object.model.njoints == 1) {
    // Boxes and meshes (and URDF objects without joints) hang on the object's root, the fixed
    // "universe" joint: no kinematics to run, no data to make.
    for (const pinocchio::GeometryObject &geometry : object.geometry_model.geometryObjects)
      world_T_geometries.push_back(world_T_object * geometry.placement);
    return;
  }
  pinocchio::Data object_data(object.model);
  pinocchio::GeometryData object_geometry_data(object.geometry_model);
  pinocchio::updateGeometryPlacements(object.model, object_data, object.geometry_model,
                                      object_geometry_data, object.configuration);
  for (const pinocchio::SE3 &object_T_geometry : object_geometry_data.oMg)
    world_T_geometries.push_back(world_T_object * object_T_geometry);
}

std::shared_ptr<coal::BVHModel<coal::OBBRSS>> make_box_mesh(const Eigen::Vector3d &side_lengths) {
  const Eigen::Vector3d h = side_lengths / 2.0;
  const std::array<coal::Vec3s, 8> corners = {
      coal::Vec3s(-h.x(), -h.y(), -h.z()), coal::Vec3s(+h.x(), -h.y(), -h.z()),
      coal::Vec3s(+h.x(), +h.y(), -h.z()), coal::Vec3s(-h.x(), +h.y(), -h.z()),
      coal::Vec3s(-h.x(), -h.y(), +h.z()), coal::Vec3s(+h.x(), -h.y(), +h.z()),
      coal::Vec3s(+h.x(), +h.y(), +h.z()), coal::Vec3s(-h.x(), +h.y(), +h.z())};
  // Faces -z, +z, -y, +x, +y, -x, each wound counter-clockwise seen from outside.
  static constexpr int kTriangles[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7},
                                            {0, 1, 5}, {0, 5, 4}, {1, 2, 6}, {1, 6, 5},
                                            {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};

  auto mesh = std::make_shared<coal::BVHModel<coal::OBBRSS>>();
  if (mesh->beginModel(12, 36) != coal::BVH_OK)
    throw std::runtime_error(kAttach + "failed to begin bbox mesh.");
  for (const auto &triangle : kTriangles)
    if (mesh->addTriangle(corners[triangle[0]], corners[triangle[1]], corners[triangle[2]]) !=
        coal::BVH_OK)
      throw std::runtime_error(kAttach + "failed to build bbox mesh.");
  if (mesh->endModel() != coal::BVH_OK)
    throw std::runtime_error(kAttach + "failed to finalize bbox mesh.");
  mesh->computeLocalAABB();
  return mesh;
}

} // namespace tarvex::vesprin
