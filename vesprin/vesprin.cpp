/*
 * Implements the collision scene: attaching, detaching and reconfiguring objects, the
 * OctoMap-backed queries and the geometry export. Each attach form checks its inputs, gets a
 * record with name, parent frame, pose and touch links from make_attached_object, and adds its
 * geometry. store_attached_object then refuses an object with no geometry, prefixes the geometry
 * names and inserts the record into the map, which is the scene's only change. The queries reach
 * the checker through checker(), which throws until set_octomap has loaded a map. The queries and
 * the export also hold the model's read lock while they read it.
 */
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
#include "vesprin/message_prefixes.hpp"
#include "vesprin/scene_geometry.hpp"

namespace tarvex::vesprin {
namespace {

// An attached object's own shapes hang on its root: joint 0, frame 0, no offset.
pinocchio::GeometryObject root_geometry(const std::string &name,
                                        const pinocchio::GeometryObject::CollisionGeometryPtr &shape,
                                        const std::string &mesh_path,
                                        const Eigen::Vector3d &mesh_scale) {
  // The mesh path and scale are stored on the geometry as given; the bounding-box form passes an
  // empty path and unit scale.
  return pinocchio::GeometryObject(name, 0, 0, pinocchio::SE3::Identity(), shape, mesh_path,
                                   mesh_scale);
}

} // namespace

Vesprin::Vesprin(const talmuir::KinematicModel &kinematic_model,
                 const AllowedCollisionMatrix &allowed_collision_matrix)
    : kinematic_model_(&kinematic_model), allowed_collision_matrix_(allowed_collision_matrix) {
  // The copied matrix gets a pointer to this scene's mutex, so edits made through it lock the same
  // mutex that guards the scene's other calls.
  allowed_collision_matrix_.set_guard(&mutex_);
  // The result is unused; the call is there only for the error it throws on an unbuilt model.
  kinematic_model_->model(); // a scene over an unbuilt model would fail at every later call
}

std::shared_ptr<AttachedCollisionObject>
Vesprin::make_attached_object(const std::string &name, const std::string &parent_frame_name,
                              const std::vector<std::string> &touch_links,
                              const Eigen::Matrix4d &parent_T_object,
                              const std::string &source_type) const {
  if (name.empty())
    throw std::invalid_argument(kAttach + "name must not be empty.");
  // The duplicate check must happen here, because the emplace in store_attached_object would not
  // replace an existing entry.
  if (attached_objects_.count(name) != 0)
    throw std::invalid_argument(kAttach + "object '" + name + "' is already attached.");
  if (!kinematic_model_->model().existFrame(parent_frame_name))
    throw std::invalid_argument(kAttach + "parent frame '" + parent_frame_name +
                                "' does not exist.");

  auto object = std::make_shared<AttachedCollisionObject>();
  object->name = name;
  object->parent_frame_name = parent_frame_name;
  // Any error from this conversion comes before the object has geometry or enters the map.
  object->parent_T_object = checked_se3_from_matrix(parent_T_object, kAttach + "parent_T_object");
  object->source_type = source_type;
  // One empty name refuses the whole attach, even if earlier names were already inserted, because
  // the object has not been stored yet.
  for (const auto &link : touch_links) {
    if (link.empty())
      throw std::invalid_argument(kAttach + "touch link names must not be empty.");
    object->touch_links.insert(link);
  }
  return object;
}

std::vector<std::string>
Vesprin::store_attached_object(std::shared_ptr<AttachedCollisionObject> object) {
  // For example, a URDF with no collision elements leaves the geometry model empty and is refused
  // here.
  if (object->geometry_model.geometryObjects.empty())
    throw std::runtime_error(kAttach + "object '" + object->name +
                             "' contains no collision geometry.");
  // The names are prefixed before they are read, so the caller gets the same names that are
  // stored.
  object->prefix_geometry_names();
  std::vector<std::string> names = object->geometry_names();
  // The name is copied out first because the pointer is moved into the map in the same call.
  const std::string name = object->name;
  attached_objects_.emplace(name, std::move(object));
  return names;
}

std::vector<std::string> Vesprin::attach_collision_object(
    const std::string &name, const std::string &parent_frame_name,
    const std::vector<std::string> &touch_links, const Eigen::Matrix4d &parent_T_object,
    const Eigen::Vector3d &bounding_box_size) {
  // A size such as (0.1, 0.2, 0.0) is refused because one side is not positive.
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
  // Paths with an embedded NUL character are refused before the file checks and parsers see them.
  require_no_nul(urdf_path, kAttach, "urdf_path");
  require_no_nul(package_dir, kAttach, "package_dir");
  require_regular_file(urdf_path, kAttach + "URDF does not exist: " + urdf_path);
  auto object = make_attached_object(name, parent_frame_name, touch_links, parent_T_object, "urdf");

  // No root joint: the URDF's root link is fixed to the object frame.
  pinocchio::urdf::buildModel(urdf_path, object->model, /*verbose=*/false, /*mimic=*/false);
  // An empty vector is replaced by the neutral configuration; any other vector is kept as given
  // and checked against nq below. For a URDF with two revolute joints, nq is 2, so a vector of
  // three values is refused.
  object->configuration =
      configuration.size() == 0 ? pinocchio::neutral(object->model) : configuration;
  require_size(object->configuration.size(), object->model.nq, kAttach, "object coordinates");
  require_finite(object->configuration,
                 kAttach + "object configuration must contain only finite values.");

  // The geometry is built only after the configuration has passed its checks; package_dir is the
  // only search directory given for package paths.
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

  // OBBRSS is the bounding-volume type of the loaded BVH model.
  coal::MeshLoader loader(coal::BV_OBBRSS);
  const coal::BVHModelPtr_t mesh = loader.load(mesh_path, mesh_scale); // vertices come scaled
  if (!mesh)
    throw std::runtime_error(kAttach + "failed to load mesh: " + mesh_path);
  // Coal cannot test a shape with NaN or infinite corners (a query never ends), and the export
  // would hand them on; the file or its scale is refused here, before the scene changes.
  for (unsigned int i = 0; i < mesh->num_vertices; ++i)
    if (!(*mesh->vertices)[i].allFinite())
      throw std::invalid_argument(kAttach + "mesh vertices must contain only finite values: " +
                                  mesh_path);
  // The vertices are already scaled by the loader; the path and scale are stored on the geometry
  // too.
  object->geometry_model.addGeometryObject(root_geometry("mesh", mesh, mesh_path, mesh_scale));
  return store_attached_object(std::move(object));
}

const std::shared_ptr<AttachedCollisionObject> &Vesprin::stored_object(const std::string &name,
                                                                       const char *origin) const {
  // A reference to the map's own pointer is returned, so callers either dereference the stored
  // record or copy the shared pointer.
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
  // The matrix is cleaned only after the erase succeeds, so an unknown name leaves the matrix
  // untouched.
  allowed_collision_matrix_.remove_name(name);
}

void Vesprin::set_attached_object_configuration(const std::string &name,
                                                const Eigen::VectorXd &configuration) {
  // The origin string names the public method in the "not attached" error.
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

// The names come in the map's iteration order, which is also the order the export uses for
// attached objects.
std::vector<std::string> Vesprin::attached_collision_object_names() const {
  std::vector<std::string> names;
  names.reserve(attached_objects_.size());
  for (const auto &entry : attached_objects_)
    names.push_back(entry.first);
  return names;
}

std::size_t Vesprin::num_collision_geometries() const {
  // The export uses this count to reserve its result.
  std::size_t count = kinematic_model_->geometry_model().geometryObjects.size();
  for (const auto &entry : attached_objects_)
    count += entry.second->geometry_model.geometryObjects.size();
  return count;
}

// The method is const but returns a non-const checker, because const applies only to the
// unique_ptr member and not to the object it points to.
CollisionChecker &Vesprin::checker(const char *method) const {
  if (!collision_checker_)
    throw std::runtime_error(std::string("Vesprin::") + method + ": no OctoMap has been set.");
  return *collision_checker_;
}

void Vesprin::set_octomap(const std::string &octomap_path, double collision_margin,
                          const Eigen::Matrix4d &world_T_octomap) {
  // The new checker is built in a local first. If its constructor throws, collision_checker_ is
  // not touched; on success, the move assignment destroys the previous checker.
  auto loaded = std::make_unique<CollisionChecker>(*kinematic_model_, octomap_path,
                                                   collision_margin, world_T_octomap);
  collision_checker_ = std::move(loaded);
}

void Vesprin::set_world_T_octomap(const Eigen::Matrix4d &world_T_octomap) {
  checker("set_world_T_octomap").set_world_T_octomap(world_T_octomap);
}

std::size_t Vesprin::octomap_size() const { return checker("octomap_size").octomap_size(); }

double Vesprin::octomap_resolution() const {
  return checker("octomap_resolution").octomap_resolution();
}

bool Vesprin::is_robot_colliding(const Eigen::VectorXd &joint_positions_rad) {
  // The checker is fetched before the model lock is taken, so a scene without an OctoMap throws
  // without touching the model lock.
  CollisionChecker &collision_checker = checker("is_robot_colliding");
  const auto model_lock = kinematic_model_->read_lock();
  return collision_checker.is_robot_colliding(joint_positions_rad, attached_objects_,
                                              allowed_collision_matrix_);
}

std::vector<std::string>
Vesprin::colliding_geometry_names(const Eigen::VectorXd &joint_positions_rad) {
  CollisionChecker &collision_checker = checker("colliding_geometry_names");
  const auto model_lock = kinematic_model_->read_lock();
  return collision_checker.colliding_geometry_names(joint_positions_rad, attached_objects_,
                                                    allowed_collision_matrix_);
}

std::vector<GeometryFromVesprin>
Vesprin::get_geometries_from_vesprin(const Eigen::VectorXd &joint_positions_rad) const {
  // The read lock stays held for the whole export, including the placement of the attached
  // objects.
  const auto model_lock = kinematic_model_->read_lock();
  const pinocchio::Model &model = kinematic_model_->model();
  const pinocchio::GeometryModel &geometry_model = kinematic_model_->geometry_model();
  require_size(joint_positions_rad.size(), model.nq, kExport, "robot coordinates");
  require_finite(joint_positions_rad,
                 [] { return kExport + "robot configuration must contain only finite values."; });

  // The export uses local Data and GeometryData, not the checker's scratch data, so it stays const
  // and works without an OctoMap.
  pinocchio::Data data(model);
  pinocchio::GeometryData geometry_data(geometry_model);
  pinocchio::framesForwardKinematics(model, data, joint_positions_rad);
  pinocchio::updateGeometryPlacements(model, data, geometry_model, geometry_data);

  std::vector<GeometryFromVesprin> records;
  // The reserve covers exactly the robot's geometries plus every attached object's geometries.
  records.reserve(num_collision_geometries());
  for (std::size_t j = 0; j < geometry_model.geometryObjects.size(); ++j)
    records.push_back(make_scene_geometry(geometry_model.geometryObjects[j], geometry_data.oMg[j]));

  // One vector is reused for every object; the inner loop pairs its j-th placement with the
  // object's j-th geometry object.
  std::vector<pinocchio::SE3> world_T_geometries;
  for (const auto &entry : attached_objects_) {
    const AttachedCollisionObject &object = *entry.second;
    place_attached_object(object, model, data, kExport, world_T_geometries);
    for (std::size_t j = 0; j < world_T_geometries.size(); ++j)
      records.push_back(
          make_scene_geometry(object.geometry_model.geometryObjects[j], world_T_geometries[j]));
  }
  return records;
}

} // namespace tarvex::vesprin
