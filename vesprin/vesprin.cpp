#include "vesprin/vesprin.hpp"

#include <stdexcept>
#include <utility>

#include <coal/mesh_loader/loader.h>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "common/checks.hpp"
#include "common/transforms.hpp"
#include "vesprin/input_rules.hpp"
#include "vesprin/scene_geometry.hpp"

namespace tarvex::vesprin {
namespace {

const std::string kAttach = "Vesprin::attach_collision_object: ";
const std::string kExport = "Vesprin::get_geometries_from_vesprin: ";

// An attached object's own shapes hang on its root: joint 0, frame 0, no offset.
pinocchio::GeometryObject root_geometry(const std::string &name,
                                        const pinocchio::GeometryObject::CollisionGeometryPtr &shape,
                                        const std::string &mesh_path,
                                        const Eigen::Vector3d &mesh_scale) {
  return pinocchio::GeometryObject(name, 0, 0, pinocchio::SE3::Identity(), shape, mesh_path,
                                   mesh_scale);
}

} // namespace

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
  object->parent_T_object = checked_se3_from_matrix(parent_T_object, kAttach + "parent_T_object");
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
  require_no_nul(urdf_path, kAttach, "urdf_path");
  require_no_nul(package_dir, kAttach, "package_dir");
  require_regular_file(urdf_path, kAttach + "URDF does not exist: " + urdf_path);
  auto object = make_attached_object(name, parent_frame_name, touch_links, parent_T_object, "urdf");

  // No root joint: the URDF's root link is fixed to the object frame.
  pinocchio::urdf::buildModel(urdf_path, object->model, /*verbose=*/false, /*mimic=*/false);
  object->configuration =
      configuration.size() == 0 ? pinocchio::neutral(object->model) : configuration;
  require_size(object->configuration.size(), object->model.nq, kAttach, "object coordinates");
  require_finite(object->configuration,
                 kAttach + "object configuration must contain only finite values.");

  pinocchio::urdf::buildGeom(object->model, urdf_path, pinocchio::COLLISION,
                             object->geometry_model, std::vector<std::string>{package_dir});
  return store_attached_object(std::move(object));
}

std::vector<std::string> Vesprin::attach_collision_object(
    const std::string &name, const std::string &parent_frame_name,
    const std::vector<std::string> &touch_links, const Eigen::Matrix4d &parent_T_object,
    const std::string &mesh_path, const Eigen::Vector3d &mesh_scale) {
  require_no_nul(mesh_path, kAttach, "mesh_path");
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
  const std::string prefix = "Vesprin::set_attached_object_configuration: ";
  require_size(configuration.size(), object.model.nq, prefix, "coordinates");
  require_finite(configuration, prefix + "configuration must contain only finite values.");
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

std::vector<GeometryFromVesprin>
Vesprin::get_geometries_from_vesprin(const Eigen::VectorXd &joint_positions_rad) const {
  const pinocchio::Model &model = kinematic_model_->model();
  const pinocchio::GeometryModel &geometry_model = kinematic_model_->geometry_model();
  require_size(joint_positions_rad.size(), model.nq, kExport, "robot coordinates");
  require_finite(joint_positions_rad, kExport + "robot configuration must contain only finite values.");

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
    require_size(object.configuration.size(), object.model.nq, kExport,
                 "coordinates for attached object '" + object.name + "'");
    require_finite(object.configuration, kExport + "configuration for attached object '" +
                                             object.name + "' must contain only finite values.");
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
