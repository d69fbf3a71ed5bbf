#include "common/python_module.hpp"
#include "trajectory_generators/mirrowen.hpp"

namespace py = pybind11;
using tarvex::trajectory_generators::JointTrajectoryState;
using tarvex::trajectory_generators::Mirrowen;

PYBIND11_MODULE(mirrowen, m) {
  m.doc() = "Trapezoidal-profile joint-space trajectory generator.";

  // No constructor: states come only from generate. def_readonly hands out the joint vector as
  // a read-only array whose base is the state, so the array keeps the state alive.
  py::class_<JointTrajectoryState>(m, "JointTrajectoryState")
      .def_readonly("time", &JointTrajectoryState::time)
      .def_readonly("joint_positions", &JointTrajectoryState::joint_positions)
      .def_readonly("is_final", &JointTrajectoryState::is_final);

  py::class_<Mirrowen>(m, "Mirrowen")
      .def(py::init<>())
      .def("generate", &Mirrowen::generate, py::arg("q_start"), py::arg("q_goal"), py::arg("dt"),
           py::arg("max_joint_velocity"), py::arg("max_joint_acceleration"))
      .def_property_readonly("duration", &Mirrowen::duration)
      .def_property_readonly("is_done", &Mirrowen::is_done);
}
