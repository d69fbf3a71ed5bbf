/*
 * Exposes KinematicModel to Python as the module talmuir through pybind11. The writers
 * (build_from_urdf, add_frame) and frame_names are wrapped in lambdas that first take the model's
 * lock with the interpreter lock released, then call the overloads that accept a held lock.
 * forward_kinematics, all_frame_transforms and has_self_collision are bound directly with
 * release_gil(), so they run without the interpreter lock. The remaining accessors keep the
 * interpreter lock and take no lock here. The class docstring records the configuration units, the
 * continuous-joint encoding and which errors Python sees.
 */
#include <string>

#include "common/python_binding.hpp"
#include "talmuir/kinematic_model.hpp"

namespace py = pybind11;
using tarvex::python::release_gil;
using tarvex::talmuir::KinematicModel;

namespace {

// The model's writers (and the frame listing) run with the interpreter lock, which the readers
// that hold the model's lock without it never need: they wait for the model's lock with the
// interpreter lock released, then work with both held.
KinematicModel::ExclusiveLock lock_model(const KinematicModel &model) {
  // exclusive_lock() hands back the lock untaken (std::defer_lock), so the mutex is first touched
  // by lock_releasing_gil. Locking it directly here would block while the interpreter lock is
  // still held.
  KinematicModel::ExclusiveLock lock = model.exclusive_lock();
  tarvex::python::lock_releasing_gil(lock);
  // The returned lock still owns the mutex. The caller's variable releases it when that variable
  // leaves scope, which here is after the wrapped call returns.
  return lock;
}

// This is the shared counterpart, used only by frame_names. A writer already inside or waiting
// makes it wait, and the interpreter lock is released for that wait.
KinematicModel::SharedLock lock_model_shared(const KinematicModel &model) {
  KinematicModel::SharedLock lock = model.shared_lock();
  tarvex::python::lock_releasing_gil(lock);
  return lock;
}

} // namespace

// The name given to PYBIND11_MODULE must match the built library's file name, or Python's import
// finds no init function.
PYBIND11_MODULE(talmuir, m) {
  m.doc() = "Pinocchio-backed kinematic model: forward kinematics, joint limits and collision.";

  // Only the model's error types are listed in the docstring. pybind11 maps std::runtime_error to
  // RuntimeError, so a call before the first build surfaces as RuntimeError, including nq() from
  // __repr__.
  py::class_<KinematicModel>(
      m, "KinematicModel",
      "Robot model and collision geometry built from URDF and SRDF with Pinocchio.\n\n"
      "Configurations (q_rad) are float64 vectors of nq() entries: radians for revolute and "
      "metres for prismatic joints. A continuous joint takes two entries (cos, sin), so nq() can "
      "exceed ndof(); their limits are -1.01 and 1.01 (as Pinocchio sets them), and a pair off "
      "the unit circle gives poses that are not rigid. Poses are 4x4 homogeneous transforms in "
      "metres, in the model's world frame (the URDF's root link).\n\n"
      "build_from_urdf arguments:\n"
      "    package_dir: the folder that holds the package named in package:// URIs (for "
      "example-robot-data, the share folder of its install); a mesh not found under it raises "
      "ValueError.\n"
      "    srdf_path: the SRDF whose disabled pairs leave the self-collision test. Empty or a "
      "file that does not exist is no error: every pair of geometries on different joints is "
      "then tested, so most configurations report self-collision (a typo in the path changes "
      "every answer).\n"
      "    collision_margin: metres, finite and not negative (ValueError otherwise).\n\n"
      "A configuration of the wrong size raises ValueError; an unknown frame name, or any call "
      "before the first build, raises RuntimeError.")
      .def(py::init<>())
      .def(
          "build_from_urdf",
          [](KinematicModel &self, const std::string &urdf_path, const std::string &package_dir,
             const std::string &srdf_path, double collision_margin) {
            // The exclusive lock spans the whole build. The overload's require_held rejects a lock
            // that is not this object's or not owned, and the lock is dropped when the lambda
            // returns. An empty srdf_path, the default, tests every pair.
            const auto lock = lock_model(self);
            self.build_from_urdf(urdf_path, package_dir, srdf_path, collision_margin, lock);
          },
          py::arg("urdf_path"),
           py::arg("package_dir"), py::arg("srdf_path") = std::string(),
           py::arg("collision_margin") = 0.005,
           "Build kinematic and collision model from URDF/SRDF.")
      .def("forward_kinematics", &KinematicModel::forward_kinematics, py::arg("q_rad"),
           py::arg("frame_name"), release_gil(),
           "Compute FK at q_rad (radians). Returns 4x4 homogeneous matrix.")
      .def("all_frame_transforms", &KinematicModel::all_frame_transforms, py::arg("q_rad"),
           release_gil(),
           "Compute FK at q_rad (radians) and return {frame_name: 4x4 matrix} for every frame in "
           "the model. One Pinocchio update; many cached lookups.")
      .def("nq", &KinematicModel::nq, "Number of generalized coordinates (joints).")
      .def("ndof", &KinematicModel::ndof, "Degrees of freedom (njoints - 1, excludes universe).")
      .def("joint_names", &KinematicModel::joint_names,
           "Ordered list of joint names (excludes 'universe').")
      .def(
          "frame_names",
          [](KinematicModel &self) { return self.frame_names(lock_model_shared(self)); },
           "List of all frame names in the model (excludes 'universe').")
      .def("lower_position_limits", &KinematicModel::lower_position_limits,
           "Lower joint position limits (radians).")
      .def("upper_position_limits", &KinematicModel::upper_position_limits,
           "Upper joint position limits (radians).")
      .def("in_joint_limits", &KinematicModel::in_joint_limits, py::arg("q_rad"),
           "Return True when q_rad is strictly within joint limits.")
      .def("has_self_collision", &KinematicModel::has_self_collision, py::arg("q_rad"),
           release_gil(), "Return True when the robot is in self-collision at q_rad.")
      .def("neutral_configuration", &KinematicModel::neutral_configuration,
           "Neutral joint configuration (zeros for revolute/prismatic joints).")
      .def(
          "add_frame",
          [](KinematicModel &self, const std::string &parent_frame_name,
             const std::string &new_frame_name, const Eigen::Matrix4d &transform) {
            // add_frame is taken under the same exclusive lock as a build. While the lock is held,
            // no reader holding the model's lock shared is inside, and the change bumps
            // revision().
            const auto lock = lock_model(self);
            self.add_frame(parent_frame_name, new_frame_name, transform, lock);
          },
          py::arg("parent_frame_name"),
           py::arg("new_frame_name"), py::arg("transform"),
           "Add an operational frame to the kinematic model.\n\n"
           "parent_frame_name: an existing frame of the model (for example 'tool0') that the new "
           "frame is fixed to.\n"
           "new_frame_name: the name of the new frame \u2014 it must not already exist in the "
           "model.\n"
           "transform: the new frame's 4x4 homogeneous pose relative to the parent frame, in "
           "metres; taken as given (its rotation block is neither checked nor "
           "re-orthonormalised).\n\n"
           "Raises RuntimeError when the parent frame is missing or the name is taken.")
      .def("__repr__", [](const KinematicModel &self) {
        // nq() calls require_built(), so printing a model that was never built raises rather than
        // showing nq=0.
        return "<talmuir.KinematicModel nq=" + std::to_string(self.nq()) + ">";
      });
}
