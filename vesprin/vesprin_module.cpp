/*
 * Builds the Python module _vesprin, which exposes the allowed-collision matrix, attached-object
 * records, geometry records and the scene. Scene methods that run with the interpreter lock are
 * wrapped by locked: it takes the scene mutex through lock_scene, which waits for the mutex
 * without holding the interpreter lock. The collision queries and the export are bound with
 * release_gil and wrapped by locked_query, which simply blocks on the mutex. Matrix methods go
 * through matrix_method, which locks the owning scene's mutex through the matrix's guard and locks
 * nothing for a free-standing matrix.
 */
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/python_binding.hpp"
#include "vesprin/vesprin.hpp"

namespace py = pybind11;
using tarvex::python::release_gil;
using tarvex::talmuir::KinematicModel;
using namespace tarvex::vesprin;

namespace {

// Takes a scene's lock from a call that holds the interpreter lock. A query holding the scene lock
// runs without the interpreter lock, so the wait must not keep it: other Python threads go on.
std::unique_lock<std::mutex> lock_scene(std::mutex &mutex) {
  // The lock is created unlocked so that lock_releasing_gil can do the acquiring; the returned
  // lock keeps the mutex held for the caller's scope.
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  tarvex::python::lock_releasing_gil(lock);
  return lock;
}

// The matrix of a scene is guarded by the scene's lock; a free-standing matrix has none.
std::unique_lock<std::mutex> lock_matrix(const AllowedCollisionMatrix &matrix) {
  // An empty unique_lock owns no mutex, so a free-standing matrix is used with no locking at all.
  if (matrix.guard() == nullptr)
    return std::unique_lock<std::mutex>();
  return lock_scene(*matrix.guard());
}

// Binds a scene method that holds the interpreter lock, with the scene's lock held around it.
template <typename Result, typename... Args>
auto locked(Result (Vesprin::*method)(Args...)) {
  // The lock lives until the method returns or throws, so it covers the whole call, including its
  // error path.
  return [method](Vesprin &self, Args... args) -> Result {
    const auto lock = lock_scene(self.mutex());
    return (self.*method)(std::forward<Args>(args)...);
  };
}
template <typename Result, typename... Args>
auto locked(Result (Vesprin::*method)(Args...) const) {
  return [method](const Vesprin &self, Args... args) -> Result {
    const auto lock = lock_scene(self.mutex());
    return (self.*method)(std::forward<Args>(args)...);
  };
}

// Binds a scene query that runs without the interpreter lock (released by the call guard before
// this runs), with the scene's lock held around it.
template <typename Result>
auto locked_query(Result (Vesprin::*method)(const Eigen::VectorXd &)) {
  // No interpreter lock is held here, because the release_gil guard has already dropped it, so a
  // plain blocking lock_guard only stalls this thread.
  return [method](Vesprin &self, const Eigen::VectorXd &q) -> Result {
    const std::lock_guard<std::mutex> lock(self.mutex());
    return (self.*method)(q);
  };
}
template <typename Result>
auto locked_query(Result (Vesprin::*method)(const Eigen::VectorXd &) const) {
  return [method](const Vesprin &self, const Eigen::VectorXd &q) -> Result {
    const std::lock_guard<std::mutex> lock(self.mutex());
    return (self.*method)(q);
  };
}

// Same pattern as locked, but the mutex comes from the matrix's guard, so one wrapper serves both
// scene-owned and free-standing matrices.
template <typename Result, typename... Args>
auto matrix_method(Result (AllowedCollisionMatrix::*method)(Args...)) {
  return [method](AllowedCollisionMatrix &self, Args... args) -> Result {
    const auto lock = lock_matrix(self);
    return (self.*method)(std::forward<Args>(args)...);
  };
}
template <typename Result, typename... Args>
auto matrix_method(Result (AllowedCollisionMatrix::*method)(Args...) const) {
  return [method](const AllowedCollisionMatrix &self, Args... args) -> Result {
    const auto lock = lock_matrix(self);
    return (self.*method)(std::forward<Args>(args)...);
  };
}

} // namespace

PYBIND11_MODULE(_vesprin, m) {
  m.doc() = "Collision scene of a robot: objects attached to its frames, an allowed-collision "
            "matrix and an OctoMap environment; configurations in radians and metres, poses as 4x4 "
            "transforms in metres that must be rigid.";

  // KinematicModel is talmuir's class: importing talmuir registers it in the type registry that
  // all modules of the interpreter share, so Vesprin can take the objects talmuir makes.
  py::module_::import("talmuir");

  // The matrix class is registered before Vesprin, because pybind11 converts the default
  // AllowedCollisionMatrix() of Vesprin's constructor into a Python object when that constructor
  // is defined.
  py::class_<AllowedCollisionMatrix>(m, "AllowedCollisionMatrix")
      .def(py::init<>())
      .def("set_entry", matrix_method(&AllowedCollisionMatrix::set_entry), py::arg("first"),
           py::arg("second"), py::arg("allowed") = true)
      .def(
          "get_entry",
          [](const AllowedCollisionMatrix &self, const std::string &first,
             const std::string &second) -> std::optional<bool> {
            // get_entry reports false when no entry exists, and that becomes None; this lets
            // Python tell a missing entry apart from an explicit true or false.
            const auto lock = lock_matrix(self);
            bool allowed = false;
            if (!self.get_entry(first, second, allowed))
              return std::nullopt;
            return allowed;
          },
          py::arg("first"), py::arg("second"))
      .def("allows", matrix_method(&AllowedCollisionMatrix::allows), py::arg("first"),
           py::arg("second"))
      .def("remove_entry", matrix_method(&AllowedCollisionMatrix::remove_entry), py::arg("first"),
           py::arg("second"))
      .def("remove_name", matrix_method(&AllowedCollisionMatrix::remove_name), py::arg("name"))
      .def("clear", matrix_method(&AllowedCollisionMatrix::clear))
      .def("__len__", matrix_method(&AllowedCollisionMatrix::size));

  // Held by shared ownership with the scene: a Python reference outlives a detach.
  py::class_<AttachedCollisionObject, std::shared_ptr<AttachedCollisionObject>>(
      m, "AttachedCollisionObject")
      .def_property_readonly("name",
                             [](const AttachedCollisionObject &self) { return self.name; })
      .def_property_readonly(
          "parent_frame_name",
          [](const AttachedCollisionObject &self) { return self.parent_frame_name; })
      .def_property_readonly("touch_links",
                             [](const AttachedCollisionObject &self) {
                               // The touch links are copied into a vector so Python receives a
                               // list, in the container's iteration order.
                               return std::vector<std::string>(self.touch_links.begin(),
                                                               self.touch_links.end());
                             })
      .def_property_readonly("parent_T_object",
                             [](const AttachedCollisionObject &self) {
                               // The stored SE3 is returned as a 4x4 homogeneous matrix, the same
                               // form the attach call took.
                               return self.parent_T_object.toHomogeneousMatrix();
                             })
      // A read-only view of the stored configuration, so in-place updates show through it.
      .def_readonly("configuration", &AttachedCollisionObject::configuration)
      .def_property_readonly(
          "source_type", [](const AttachedCollisionObject &self) { return self.source_type; })
      .def_property_readonly("geometry_names", &AttachedCollisionObject::geometry_names);

  // Every field is read-only; fields a geometry kind does not use read as their initial values.
  py::class_<GeometryFromVesprin>(m, "GeometryFromVesprin")
      .def_readonly("name", &GeometryFromVesprin::name)
      .def_readonly("geometry_type", &GeometryFromVesprin::geometry_type)
      .def_readonly("world_T_geometry", &GeometryFromVesprin::world_T_geometry)
      .def_readonly("vertices", &GeometryFromVesprin::vertices)
      .def_readonly("triangles", &GeometryFromVesprin::triangles)
      .def_readonly("size", &GeometryFromVesprin::size)
      .def_readonly("radius", &GeometryFromVesprin::radius)
      .def_readonly("length", &GeometryFromVesprin::length);

  using Strings = std::vector<std::string>;
  using Matrix4 = Eigen::Matrix4d;
  // keep_alive<1, 2> keeps the model alive as long as the scene, which holds only a pointer to it.
  // The three queries are bound with release_gil and so use locked_query. The
  // allowed_collision_matrix property returns the scene's own matrix with reference_internal,
  // which keeps the scene alive while Python holds the matrix.
  py::class_<Vesprin>(m, "Vesprin")
      // The scene keeps a pointer to the model: the model object lives at least as long.
      .def(py::init<const KinematicModel &, const AllowedCollisionMatrix &>(),
           py::arg("kinematic_model"), py::arg("allowed_collision_matrix") = AllowedCollisionMatrix(),
           py::keep_alive<1, 2>())
      .def("attach_collision_object",
           locked(py::overload_cast<const std::string &, const std::string &, const Strings &,
                                    const Matrix4 &, const Eigen::Vector3d &>(
               &Vesprin::attach_collision_object)),
           py::arg("name"), py::arg("parent_frame_name"), py::arg("touch_links"),
           py::arg("parent_T_object"), py::arg("bounding_box_size"))
      .def("attach_collision_object",
           locked(py::overload_cast<const std::string &, const std::string &, const Strings &,
                                    const Matrix4 &, const std::string &, const std::string &,
                                    const Eigen::VectorXd &>(&Vesprin::attach_collision_object)),
           py::arg("name"), py::arg("parent_frame_name"), py::arg("touch_links"),
           py::arg("parent_T_object"), py::arg("urdf_path"), py::arg("package_dir"),
           py::arg("configuration") = Eigen::VectorXd())
      .def("attach_collision_object",
           locked(py::overload_cast<const std::string &, const std::string &, const Strings &,
                                    const Matrix4 &, const std::string &, const Eigen::Vector3d &>(
               &Vesprin::attach_collision_object)),
           py::arg("name"), py::arg("parent_frame_name"), py::arg("touch_links"),
           py::arg("parent_T_object"), py::arg("mesh_path"),
           py::arg("mesh_scale") = Eigen::Vector3d(1.0, 1.0, 1.0))
      .def("detach_collision_object", locked(&Vesprin::detach_collision_object), py::arg("name"))
      .def("set_attached_object_configuration",
           locked(&Vesprin::set_attached_object_configuration), py::arg("name"),
           py::arg("configuration"))
      .def("has_attached_collision_object", locked(&Vesprin::has_attached_collision_object),
           py::arg("name"))
      .def_property_readonly("attached_collision_object_names",
                             locked(&Vesprin::attached_collision_object_names))
      .def(
          "attached_collision_object",
          [](const Vesprin &self, const std::string &name) {
            // The const record is cast to non-const because the bound holder type is a non-const
            // shared pointer. keep_alive<0, 1> keeps the scene alive while the returned record is
            // held.
            const auto lock = lock_scene(self.mutex());
            // Read-only in Python: every member is a read-only property.
            return std::const_pointer_cast<AttachedCollisionObject>(
                self.attached_collision_object(name));
          },
          py::arg("name"), py::keep_alive<0, 1>())
      .def("is_robot_colliding", locked_query(&Vesprin::is_robot_colliding),
           py::arg("joint_positions_rad"), release_gil())
      .def("colliding_geometry_names",
           locked_query(&Vesprin::colliding_geometry_names),
           py::arg("joint_positions_rad"), release_gil())
      .def("get_geometries_from_vesprin", locked_query(&Vesprin::get_geometries_from_vesprin),
           py::arg("joint_positions_rad"), release_gil())
      .def("set_octomap", locked(&Vesprin::set_octomap), py::arg("octomap_path"),
           py::arg("collision_margin") = 0.005, py::arg("world_T_octomap") = Matrix4(Matrix4::Identity()))
      .def("set_world_T_octomap", locked(&Vesprin::set_world_T_octomap),
           py::arg("world_T_octomap"))
      .def_property_readonly("has_octomap", locked(&Vesprin::has_octomap))
      // The scene's own matrix: edits through it take the scene's lock (its guard).
      .def_property_readonly("allowed_collision_matrix", &Vesprin::allowed_collision_matrix,
                             py::return_value_policy::reference_internal)
      .def_property_readonly("num_attached_collision_objects",
                             locked(&Vesprin::num_attached_collision_objects))
      .def_property_readonly("num_collision_geometries",
                             locked(&Vesprin::num_collision_geometries))
      .def_property_readonly("octomap_size", locked(&Vesprin::octomap_size))
      .def_property_readonly("octomap_resolution", locked(&Vesprin::octomap_resolution));
}
