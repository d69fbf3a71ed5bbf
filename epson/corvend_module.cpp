#include <memory>
#include <string>
#include <vector>

#include "common/python_binding.hpp"
#include "epson/corvend.hpp"

namespace py = pybind11;
using epson::Corvend;
using epson::EpsonPowerMode;
using epson::PtpMotionLimits;
using tarvex::python::release_gil;

PYBIND11_MODULE(_corvend, m) {
  m.doc() = "Provide Epson Remote Ethernet command access.\n"
            "\n"
            "Use ``Corvend`` for controller commands and TCP management.\n"
            "Continuous telemetry is handled separately by ``Pardune``.";

  py::enum_<EpsonPowerMode>(m, "EpsonPowerMode",
                            "Epson controller servo power mode.\n\n"
                            "The mode is independent of whether the motors are on. ``LOW`` limits "
                            "speed and servo stiffness; ``HIGH`` permits the full configured "
                            "performance, subject to the controller's safety state and motion "
                            "limits.")
      .value("LOW", EpsonPowerMode::LOW, "Low speed and servo stiffness.")
      .value("HIGH", EpsonPowerMode::HIGH, "Full configured speed and servo stiffness.");

  py::class_<PtpMotionLimits>(m, "PtpMotionLimits",
                              "Maximum Epson SPEL+ point-to-point motion settings.\n\n"
                              "All values are percentages. ``speed_percent`` is always 100 because "
                              "SPEL+ defines PTP speed on a fixed 1 to 100 scale; acceleration and "
                              "deceleration are reported by the connected robot through "
                              "``AccelMax``.")
      .def_readonly("speed_percent", &PtpMotionLimits::speed_percent)
      .def_readonly("acceleration_percent", &PtpMotionLimits::acceleration_percent)
      .def_readonly("deceleration_percent", &PtpMotionLimits::deceleration_percent);

  py::class_<Corvend, std::shared_ptr<Corvend>>(
      m, "Corvend",
      "Control an Epson robot through Remote Ethernet.\n\n"
      "The interface owns one command socket and serialises commands. It offers native Epson Tool "
      "operations (millimetres and [U, V, W] angles) and robot-facing TCP operations (metres and "
      "[rx, ry, rz] Euler-XYZ angles).\n\n"
      "Attributes:\n"
      "    default_port (int): the default Remote Ethernet command port, 5000.\n"
      "    default_password (str): the protocol's default password, empty.\n\n"
      "Example::\n\n"
      "    robot = Corvend()\n"
      "    robot.connect(\"controller.example\", Corvend.default_port, \"password\")\n"
      "    assert robot.is_logged_in()\n"
      "    robot.disconnect()")
      .def(py::init<>(), "Create a disconnected control interface.")
      // The docstrings go on the getters: on Python 3.11 a class-level property of pybind11
      // cannot keep a docstring of its own.
      .def_property_readonly_static(
          "default_port",
          py::cpp_function([](const py::object &) { return Corvend::default_port(); },
                           "Return the default Remote Ethernet command port."))
      .def_property_readonly_static(
          "default_password",
          py::cpp_function(
              [](const py::object &) { return std::string(Corvend::default_password()); },
              "Return the protocol's default password."))
      .def("connect", &Corvend::connect, py::arg("host"), py::arg("port") = Corvend::default_port(),
           py::arg("password") = std::string(Corvend::default_password()), release_gil(),
           "Connect and log in without turning the motors on.\n\n"
           "Call ``motor_on()`` explicitly after confirming that the physical cell is safe.\n\n"
           "Args:\n"
           "    host: controller host name or address.\n"
           "    port: Remote Ethernet command port.\n"
           "    password: Remote Ethernet login password (no CR, LF or NUL).\n\n"
           "Raises:\n"
           "    ValueError: if the password holds CR, LF or NUL.\n"
           "    RuntimeError: if name resolution, connection or login fails.")
      .def("disconnect", &Corvend::disconnect, release_gil(),
           "Restore controller state, log out, and close the socket.\n\n"
           "Safe to call when already disconnected. Raises RuntimeError if the socket cannot be "
           "closed.")
      .def("is_connected", &Corvend::is_connected, release_gil(),
           "Return whether the command socket is connected.\n\nTrue while connected.")
      .def("is_logged_in", &Corvend::is_logged_in, release_gil(),
           "Return whether the Remote Ethernet session is logged in.\n\n"
           "True after a successful login until logout.")
      .def("motor_on_error", &Corvend::motor_on_error, release_gil(),
           "Return the error from the most recent explicit motor-on attempt.\n\n"
           "Empty after success or when no attempt was made, otherwise the most recent "
           "controller error.")
      .def("is_emergency_stopped", &Corvend::is_emergency_stopped, release_gil(),
           "Return whether Emergency Stop is active.\n\n"
           "Raises RuntimeError if the session is unavailable, the request is rejected or the "
           "response is invalid.")
      .def("get_controller_status", &Corvend::get_controller_status, release_gil(),
           "Read raw Epson controller status fields.\n\n"
           "Returns a dict with the keys stat, system_error, emergency_stopped, safeguard_open, "
           "teach_mode, control_device, robot_info and ctrl_info, as the controller prints them. "
           "Raises RuntimeError if the session is unavailable, the request is rejected or the "
           "response is invalid.")
      .def("reset_controller", &Corvend::reset_controller, release_gil(),
           "Clear the current controller error with SPEL+ ``Reset``.\n\n"
           "Does not release safety devices or turn the motors on. Raises RuntimeError if the "
           "session is unavailable or the request is rejected.")
      .def("motor_on", &Corvend::motor_on, release_gil(),
           "Turn the Epson robot motors on.\n\n"
           "Raises RuntimeError if the session is unavailable or the request is rejected.")
      .def("motor_off", &Corvend::motor_off, release_gil(),
           "Turn the Epson robot motors off.\n\n"
           "Raises RuntimeError if the session is unavailable or the request is rejected.")
      .def("pause", &Corvend::pause, release_gil(),
           "Pause active Epson tasks and robot motion.\n\n"
           "Uses the ``$Pause`` request, which the controller accepts only in Auto mode while "
           "execution is running.")
      .def("continue_motion", &Corvend::continue_motion, release_gil(),
           "Continue paused Epson tasks and robot motion.\n\n"
           "Uses the ``$Continue`` request, which the controller accepts only in Auto mode while "
           "execution is paused.")
      .def("get_power_mode", &Corvend::get_power_mode, release_gil(),
           "Read the current Epson servo power mode.\n\n"
           "Raises RuntimeError if the session is unavailable, the request is rejected or the "
           "response is invalid.")
      .def("get_ptp_motion_limits", &Corvend::get_ptp_motion_limits, release_gil(),
           "Read maximum SPEL+ point-to-point motion settings.\n\n"
           "``speed_percent`` is always 100; the acceleration and deceleration come from "
           "``AccelMax(1)`` and ``AccelMax(2)``. Raises RuntimeError if the session is "
           "unavailable, the request is rejected or the response is invalid.")
      // add_safety_cuboid belongs here, before set_power_mode; the tool, TCP, IK and motion
      // methods follow set_power_mode, and get_state stays last.
      .def("set_power_mode", &Corvend::set_power_mode, py::arg("mode"), release_gil(),
           "Set and verify the Epson servo power mode.\n\n"
           "Does not turn the motors on and cannot override an E-stop, safeguard, operating-mode "
           "restriction or controller motion limit. Raises ValueError for an unknown mode and "
           "RuntimeError if the request is rejected or the read-back differs.")
      .def(
          "get_state",
          [](Corvend &self) {
            std::vector<double> values;
            {
              py::gil_scoped_release released;
              values = self.getState();
            }
            py::dict state;
            state["joint_positions"] =
                py::cast(std::vector<double>(values.begin(), values.begin() + 6));
            state["tcp_pose"] = py::cast(std::vector<double>(values.begin() + 6, values.end()));
            return state;
          },
          "Read joint positions and TCP pose in one controller request.\n\n"
          "Returns a dict: ``joint_positions`` [J1 .. J6] in degrees and ``tcp_pose`` as native "
          "[X, Y, Z, U, V, W] in millimetres and degrees. Raises RuntimeError if the session is "
          "unavailable, a motion holds the connection, the request is rejected or the response "
          "is invalid.");
}
