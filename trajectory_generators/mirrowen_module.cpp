#include "common/python_binding.hpp"
#include "trajectory_generators/mirrowen.hpp"

namespace py = pybind11;
using tarvex::trajectory_generators::JointTrajectoryState;
using tarvex::trajectory_generators::Mirrowen;

namespace {

using StateList = py::typing::List<JointTrajectoryState>;

// Mirrowen::generate, with each state moved into its Python object as soon as it is made: no
// intermediate vector of states, and the list is allocated once at its final size.
StateList generate_list(Mirrowen &generator, const Eigen::VectorXd &q_start,
                        const Eigen::VectorXd &q_goal, double dt,
                        const Eigen::VectorXd &max_joint_velocity,
                        const Eigen::VectorXd &max_joint_acceleration) {
  const std::size_t count =
      generator.start(q_start, q_goal, dt, max_joint_velocity, max_joint_acceleration);
  StateList states(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(states.ptr(), static_cast<Py_ssize_t>(i),
                    py::cast(generator.current_state()).release().ptr());
    generator.advance();
  }
  return states;
}

} // namespace

PYBIND11_MODULE(mirrowen, m) {
  m.doc() = "Trapezoidal-profile joint-space trajectory generator.";

  // No constructor: states come only from generate. def_readonly hands out the joint vector as
  // a read-only array whose base is the state, so the array keeps the state alive.
  py::class_<JointTrajectoryState>(
      m, "JointTrajectoryState",
      "One sample of a trajectory made by Mirrowen.generate.\n\n"
      "time: seconds from the start. joint_positions: a read-only array in the units of q_start. "
      "is_final: True for the last sample, at the duration.")
      .def_readonly("time", &JointTrajectoryState::time)
      .def_readonly("joint_positions", &JointTrajectoryState::joint_positions)
      .def_readonly("is_final", &JointTrajectoryState::is_final);

  py::class_<Mirrowen>(
      m, "Mirrowen",
      "Synchronised trapezoidal or triangular joint trajectories, sampled at a fixed step.\n\n"
      "generate(q_start, q_goal, dt, max_joint_velocity, max_joint_acceleration) returns the "
      "JointTrajectoryState samples at 0, dt, 2 dt, ... and one at the duration; every joint "
      "starts and stops together.\n\n"
      "Positions are in radians or metres. Every entry is moved on its own (the generator knows "
      "no robot model), so plan a continuous joint by its angle, not by its (cos, sin) pair. "
      "Velocity limits are in units per second and acceleration limits in units per second "
      "squared, each a sequence of one entry for all joints or one entry per joint (a bare "
      "number raises TypeError). dt, time and duration are in seconds.\n\n"
      "Vectors of different lengths, inputs that are not finite, limits that are not positive, "
      "a dt that does not advance the time or a plan of more than 10,000,000 samples raise "
      "ValueError and leave the generator unchanged.")
      .def(py::init<>())
      .def("generate", &generate_list, py::arg("q_start"), py::arg("q_goal"), py::arg("dt"),
           py::arg("max_joint_velocity"), py::arg("max_joint_acceleration"))
      .def_property_readonly("duration", &Mirrowen::duration)
      .def_property_readonly("is_done", &Mirrowen::is_done);
}
