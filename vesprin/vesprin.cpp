#include "vesprin/vesprin.hpp"

#include <array>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <coal/mesh_loader/loader.h>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "vesprin/input_rules.hpp"

namespace tarvex::vesprin {
namespace {

const std::string kAttach = "Vesprin::attach_collision_object: ";

// An attached object's own shapes hang on its root: joint 0, frame 0, no offset.
pinocchio::GeometryObject root_geometry(const std::string &name,
                                        const pinocchio::GeometryObject::CollisionGeometryPtr &shape,
                                        const std::string &mesh_path,
                                        const Eigen::Vector3d &mesh_scale) {
  return pinocchio::GeometryObject(name, 0, 0, pinocchio::SE3::Identity(), shape, mesh_path,
                                   mesh_scale);
}

} // namespace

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

Vesprin::Vesprin(const talmuir::KinematicModel &kinematic_model,
                 const AllowedCollisionMatrix &allowed_collision_matrix)
    : kinematic_model_(&kinematic_model), allowed_collision_matrix_(allowed_collision_matrix) {
  kinematic_model_->model(); // a scene over an unbuilt model would fail at every later call
}

std::shared_ptr<AttachedCollisionObject>
Vesprin::make_attached_object(const std::string &name, const std::string &parent_frame_name,
                              const std::vector<std::string> &touch_links,
                              const Eigen::Matrix4d &parent_T_object,
                              const std::string &source_type) const {
  if (name.empty())
    throw std::invalid_argument(kAttach + "name must not be empty.");
  if (attached_objects_.count(name) != 0)
    throw std::invalid_argument(kAttach + "object '" + name + "' is already attached.");
  if (!kinematic_model_->model().existFrame(parent_frame_name))
    throw std::invalid_argument(kAttach + "parent frame '" + parent_frame_name +
                                "' does not exist.");

  auto object = std::make_shared<AttachedCollisionObject>();
  object->name = name;
  object->parent_frame_name = parent_frame_name;
  object->parent_T_object = se3_from_homogeneous(parent_T_object, kAttach + "parent_T_object");
  object->source_type = source_type;
  for (const auto &link : touch_links) {
    if (link.empty())
      throw std::invalid_argument(kAttach + "touch link names must not be empty.");
    object->touch_links.insert(link);
  }
  return object;
}

std::vector<std::string>
Vesprin::store_attached_object(std::shared_ptr<AttachedCollisionObject> object) {
  if (object->geometry_model.geometryObjects.empty())
    throw std::runtime_error(kAttach + "object '" + object->name +
                             "' contains no collision geometry.");
  object->prefix_geometry_names();
  std::vector<std::string> names = object->geometry_names();
  const std::string name = object->name;
  attached_objects_.emplace(name, std::move(object));
  return names;
}

std::vector<std::string> Vesprin::attach_collision_object(
    const std::string &name, const std::string &parent_frame_name,
    const std::vector<std::string> &touch_links, const Eigen::Matrix4d &parent_T_object,
    const Eigen::Vector3d &bounding_box_size) {
  if (!all_finite_and_positive(bounding_box_size))
    throw std::invalid_argument(kAttach +
                                "bounding_box_size must contain three finite positive side lengths.");
  auto object =
      make_attached_object(name, parent_frame_name, touch_links, parent_T_object, "bounding_box");
  object->geometry_model.addGeometryObject(root_geometry(
      "bounding_box", make_box_mesh(bounding_box_size), std::string(), Eigen::Vector3d::Ones()));
  return store_attached_object(std::move(object));
}

std::vector<std::string> Vesprin::attach_collision_object(
    const std::string &name, const std::string &parent_frame_name,
    const std::vector<std::string> &touch_links, const Eigen::Matrix4d &parent_T_object,
    const std::string &urdf_path, const std::string &package_dir,
    const Eigen::VectorXd &configuration) {
  require_regular_file(urdf_path, kAttach + "URDF does not exist: " + urdf_path);
  auto object = make_attached_object(name, parent_frame_name, touch_links, parent_T_object, "urdf");

  // No root joint: the URDF's root link is fixed to the object frame.
  pinocchio::urdf::buildModel(urdf_path, object->model, /*verbose=*/false, /*mimic=*/false);
  object->configuration =
      configuration.size() == 0 ? pinocchio::neutral(object->model) : configuration;
  if (object->configuration.size() != object->model.nq)
    throw std::invalid_argument(kAttach + "expected " + std::to_string(object->model.nq) +
                                " object coordinates, got " +
                                std::to_string(object->configuration.size()) + ".");
  if (!object->configuration.allFinite())
    throw std::invalid_argument(kAttach +
                                "object configuration must contain only finite values.");

  pinocchio::urdf::buildGeom(object->model, urdf_path, pinocchio::COLLISION,
                             object->geometry_model, std::vector<std::string>{package_dir});
  return store_attached_object(std::move(object));
}

std::vector<std::string> Vesprin::attach_collision_object(
    const std::string &name, const std::string &parent_frame_name,
    const std::vector<std::string> &touch_links, const Eigen::Matrix4d &parent_T_object,
    const std::string &mesh_path, const Eigen::Vector3d &mesh_scale) {
  require_regular_file(mesh_path, kAttach + "mesh does not exist: " + mesh_path);
  if (!all_finite_and_positive(mesh_scale))
    throw std::invalid_argument(kAttach + "mesh_scale must contain three finite positive values.");
  auto object = make_attached_object(name, parent_frame_name, touch_links, parent_T_object, "mesh");

  coal::MeshLoader loader(coal::BV_OBBRSS);
  const coal::BVHModelPtr_t mesh = loader.load(mesh_path, mesh_scale); // vertices come scaled
  if (!mesh)
    throw std::runtime_error(kAttach + "failed to load mesh: " + mesh_path);
  object->geometry_model.addGeometryObject(root_geometry("mesh", mesh, mesh_path, mesh_scale));
  return store_attached_object(std::move(object));
}

const std::shared_ptr<AttachedCollisionObject> &Vesprin::stored_object(const std::string &name,
                                                                       const char *origin) const {
  const auto found = attached_objects_.find(name);
  if (found == attached_objects_.end())
    throw std::invalid_argument(std::string("Vesprin::") + origin + ": object '" + name +
                                "' is not attached.");
  return found->second;
}

void Vesprin::detach_collision_object(const std::string &name) {
  // Python may still hold the record; it keeps it, as it was, after this erase.
  if (attached_objects_.erase(name) == 0)
    throw std::invalid_argument("Vesprin::detach_collision_object: object '" + name +
                                "' is not attached.");
  allowed_collision_matrix_.remove_name(name);
}

void Vesprin::set_attached_object_configuration(const std::string &name,
                                                const Eigen::VectorXd &configuration) {
  AttachedCollisionObject &object = *stored_object(name, "set_attached_object_configuration");
  if (configuration.size() != object.model.nq)
    throw std::invalid_argument("Vesprin::set_attached_object_configuration: expected " +
                                std::to_string(object.model.nq) + " coordinates, got " +
                                std::to_string(configuration.size()) + ".");
  if (!configuration.allFinite())
    throw std::invalid_argument(
        "Vesprin::set_attached_object_configuration: configuration must contain only finite "
        "values.");
  // Equal sizes: the values are copied into the existing storage, which Python arrays view.
  object.configuration = configuration;
}

bool Vesprin::has_attached_collision_object(const std::string &name) const {
  return attached_objects_.count(name) != 0;
}

std::shared_ptr<const AttachedCollisionObject>
Vesprin::attached_collision_object(const std::string &name) const {
  return stored_object(name, "attached_collision_object");
}

std::vector<std::string> Vesprin::attached_collision_object_names() const {
  std::vector<std::string> names;
  names.reserve(attached_objects_.size());
  for (const auto &entry : attached_objects_)
    names.push_back(entry.first);
  return names;
}

std::size_t Vesprin::num_collision_geometries() const {
  std::size_t count = kinematic_model_->geometry_model().geometryObjects.size();
  for (const auto &entry : attached_objects_)
    count += entry.second->geometry_model.geometryObjects.size();
  return count;
}

} // namespace tarvex::vesprin
