/*
 * Builds the _corvend Python extension. It registers the EpsonPowerMode enum and the read-only
 * PtpMotionLimits record, then creates the Corvend class and hands that one class handle to a
 * series of binders. Each binder adds one group of methods with their docstrings. Every method
 * bound straight to a Corvend member carries release_gil(). get_state is the exception: a lambda
 * that releases the interpreter lock by hand, only around getState, and then builds a dict.
 * Corvend instances use a std::shared_ptr holder.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/python_binding.hpp"
#include "epson/corvend.hpp"

namespace py = pybind11;
using epson::Corvend;
using epson::EpsonPowerMode;
using epson::PtpMotionLimits;
using tarvex::python::release_gil;

namespace {

using CorvendClass = py::class_<Corvend, std::shared_ptr<Corvend>>;

// No export_values() call is made, so the values are reached only as EpsonPowerMode.LOW and
// EpsonPowerMode.HIGH and are not copied into the module namespace.
void bind_power_mode(py::module_ &m) {
  py::enum_<EpsonPowerMode>(m, "EpsonPowerMode",
                            "Epson controller servo power mode.\n\n"
                            "The mode is independent of whether the motors are on. ``LOW`` limits "
                            "speed and servo stiffness; ``HIGH`` permits the full configured "
                            "performance, subject to the controller's safety state and motion "
                            "limits.")
      .value("LOW", EpsonPowerMode::LOW, "Low speed and servo stiffness.")
      .value("HIGH", EpsonPowerMode::HIGH, "Full configured speed and servo stiffness.");
}

// No constructor is bound, so Python code cannot create a PtpMotionLimits and only receives one
// from get_ptp_motion_limits; def_readonly leaves its three fields unassignable.
void bind_ptp_motion_limits(py::module_ &m) {
  py::class_<PtpMotionLimits>(m, "PtpMotionLimits",
                              "Maximum Epson SPEL+ point-to-point motion settings.\n\n"
                              "All values are percentages. ``speed_percent`` is always 100 because "
                              "SPEL+ defines PTP speed on a fixed 1 to 100 scale; acceleration and "
                              "deceleration are reported by the connected robot through "
                              "``AccelMax``.")
      .def_readonly("speed_percent", &PtpMotionLimits::speed_percent)
      .def_readonly("acceleration_percent", &PtpMotionLimits::acceleration_percent)
      .def_readonly("deceleration_percent", &PtpMotionLimits::deceleration_percent);
}

// Creates the Corvend type with a std::shared_ptr holder. Only the default constructor is exposed,
// so every Python instance comes from Corvend() and gets its host and password later, through
// connect.
CorvendClass bind_corvend_class(py::module_ &m) {
  CorvendClass corvend(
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
      "    robot.disconnect()");
  // The static properties are read through getters that receive the class object and ignore it.
  // Each read calls Corvend::default_port() or default_password() again; the password is copied
  // into std::string so Python receives a str.
  corvend.def(py::init<>(), "Create a disconnected control interface.")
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
              "Return the protocol's default password."));
  // py::class_ is a handle to the Python type, so returning it by value lets each later binder add
  // its methods to the same class.
  return corvend;
}

void bind_session(CorvendClass &corvend) {
  // The default port and password are evaluated once, when this def runs at import, and stored as
  // Python objects; a call that passes only host uses those stored values.
  corvend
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
           "True after a successful login until logout.");
}

void bind_status_and_drives(CorvendClass &corvend) {
  // pause and continue_motion are the calls meant for another Python thread while go or move
  // blocks. The Impl sends them at once when a motion holds the connection, and that other thread
  // can only run because the motion call carries release_gil().
  corvend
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
           "unavailable, the request is rejected or the response is invalid.");
}

void bind_safety(CorvendClass &corvend) {
  // Both corners are required and passed through unchanged. The finiteness and ordering checks
  // named in the docstring run inside Corvend::add_safety_cuboid, not in this binding.
  corvend.def("add_safety_cuboid", &Corvend::add_safety_cuboid, py::arg("min_corner_mm"),
              py::arg("max_corner_mm"), release_gil(),
              "Set the Epson controller's allowed Cartesian workspace.\n\n"
              "Args:\n"
              "    min_corner_mm: minimum corner [X, Y, Z] in robot-base millimetres.\n"
              "    max_corner_mm: maximum corner [X, Y, Z] in robot-base millimetres.\n\n"
              "Replaces the existing XYLim definition and enables ``XYLIM_STRICT`` for trajectory "
              "and pulse-motion checks, then reads both back. This is a software motion limit, "
              "not a certified safety function; the mode may fall back to the controller's "
              "preference after a restart.\n\n"
              "Raises:\n"
              "    ValueError: unless each corner holds three finite values with the minimum "
              "strictly below the maximum on every axis.\n"
              "    RuntimeError: if the controller rejects or fails to verify the settings.");
}

void bind_power_setting(CorvendClass &corvend) {
  // The argument converts only from the bound EpsonPowerMode enum: pybind11 refuses a plain int or
  // string with TypeError before Corvend::set_power_mode runs.
  corvend.def("set_power_mode", &Corvend::set_power_mode, py::arg("mode"), release_gil(),
              "Set and verify the Epson servo power mode.\n\n"
              "Does not turn the motors on and cannot override an E-stop, safeguard, "
              "operating-mode restriction or controller motion limit. Raises ValueError for an "
              "unknown mode and RuntimeError if the request is rejected or the read-back "
              "differs.");
}

void bind_tools(CorvendClass &corvend) {
  // These calls share one Impl. set_tcp_offset fills its saved Tool and Tool 15 fields, and both
  // restore_tcp_offset and disconnect read them, so a TCP override set through one Python call
  // lasts until one of those two runs.
  corvend
      .def("tl_set", &Corvend::tl_set, py::arg("tool_num"), py::arg("tool_def_point"),
           release_gil(),
           "Define a native Epson Tool with SPEL+ ``TLSet``.\n\n"
           "Args:\n"
           "    tool_num: Tool slot, 1 to 15.\n"
           "    tool_def_point: SPEL+ point expression, e.g. ``XY(0, 0, 100, 0, 0, 0)`` or "
           "``P10`` (no double quote, CR or LF).\n\n"
           "Raises:\n"
           "    IndexError: if the slot is outside 1 to 15.\n"
           "    ValueError: if the point expression is empty or holds a quote or line ending.\n"
           "    RuntimeError: if the session is unavailable or the controller rejects it.")
      .def("tl_clear", &Corvend::tl_clear, py::arg("tool_num"), release_gil(),
           "Clear a native Epson Tool definition.\n\n"
           "Args:\n"
           "    tool_num: Tool slot, 1 to 15.\n\n"
           "Raises IndexError outside 1 to 15 and RuntimeError if the request fails.")
      .def("set_tool", &Corvend::set_tool, py::arg("tool_num"), release_gil(),
           "Select the Tool used by subsequent Epson motion.\n\n"
           "Args:\n"
           "    tool_num: Tool number 0 to 15; 0 selects the flange (no tool offset).\n\n"
           "Raises IndexError outside 0 to 15 and RuntimeError if the request fails.")
      .def("get_tool", &Corvend::get_tool, release_gil(),
           "Return the selected Epson Tool number.\n\n"
           "0 is the flange. Raises RuntimeError if the session is unavailable, the request is "
           "rejected or the response is invalid.")
      .def("is_tool_defined", &Corvend::is_tool_defined, py::arg("tool_num"), release_gil(),
           "Return whether an Epson Tool slot has a definition.\n\n"
           "Args:\n"
           "    tool_num: Tool slot, 1 to 15.\n\n"
           "Raises IndexError outside 1 to 15 and RuntimeError if the request fails.")
      .def("get_tool_definition", &Corvend::get_tool_definition, py::arg("tool_num"),
           release_gil(),
           "Read a native Epson Tool definition.\n\n"
           "Args:\n"
           "    tool_num: Tool slot, 1 to 15.\n\n"
           "Returns [X, Y, Z, U, V, W] in millimetres and degrees. Raises IndexError outside 1 "
           "to 15 and RuntimeError if the slot is not defined or the response is invalid.")
      .def("get_tcp_offset", &Corvend::get_tcp_offset, release_gil(),
           "Read the selected controller TCP in Tarvex units.\n\n"
           "Returns [x, y, z, rx, ry, rz] in metres and Euler-XYZ degrees; six zeros when the "
           "flange (Tool 0) is selected. Raises RuntimeError if the request fails.")
      .def("set_tcp_offset", &Corvend::set_tcp_offset, py::arg("pose"), release_gil(),
           "Set the active controller TCP in Tarvex units.\n\n"
           "Args:\n"
           "    pose: [x, y, z, rx, ry, rz] in metres and Euler-XYZ degrees.\n\n"
           "The first call saves the selected Tool and the reserved Tool 15 definition, which "
           "``restore_tcp_offset()`` or ``disconnect()`` put back. The controller's read-back is "
           "verified.\n\n"
           "Example::\n\n"
           "    robot.set_tcp_offset([0.0, 0.0, 0.1, 0.0, 0.0, 0.0])  # 100 mm along flange Z\n\n"
           "Raises:\n"
           "    ValueError: unless the pose holds six finite values.\n"
           "    RuntimeError: if the request fails or the read-back differs.")
      .def("restore_tcp_offset", &Corvend::restore_tcp_offset, release_gil(),
           "Restore the controller Tool state saved by ``set_tcp_offset``.\n\n"
           "Safe when no override is active (nothing is sent). Raises RuntimeError if the "
           "request fails; the saved state is then kept for another try.");
}

void bind_inverse_kinematics(CorvendClass &corvend) {
  // None for reference_joint_positions arrives as an empty std::optional. For example,
  // inverse_kinematics([300, 0, 400, 90, 0, 180]) uses least_joint_motion=True with no reference
  // and runs all six joint queries under the connection lock, so it waits behind any running
  // motion.
  corvend.def("inverse_kinematics", &Corvend::inverse_kinematics, py::arg("cartesian_pose"),
              py::arg("least_joint_motion") = true,
              py::arg("reference_joint_positions") = py::none(), release_gil(),
              "Solve inverse kinematics on the connected Epson controller.\n\n"
              "Evaluates SPEL+ ``PAgl`` for joints 1 to 6 without moving the robot.\n\n"
              "Args:\n"
              "    cartesian_pose: native pose [X, Y, Z, U, V, W] in millimetres and degrees.\n"
              "    least_joint_motion: select the posture nearest ``Here`` (or the reference).\n"
              "    reference_joint_positions: optional reference [J1 .. J6] in degrees; needs "
              "least_joint_motion.\n\n"
              "Returns [J1 .. J6] in degrees.\n\n"
              "Raises:\n"
              "    ValueError: unless the pose (and the reference) hold six finite values.\n"
              "    RuntimeError: if disconnected, the pose is unreachable, or the controller "
              "rejects the query or answers something invalid.");
}

void bind_motion(CorvendClass &corvend) {
  // Only the trailing limit arguments have defaults. Each None becomes an empty std::optional, so
  // go("P1", False, False, None, None, None, False) leaves Speed and Accel as the controller
  // already has them.
  corvend
      .def("go", &Corvend::go, py::arg("destination"), py::arg("cp"), py::arg("ljm"),
           py::arg("orientation_flag"), py::arg("search_expression"),
           py::arg("parallel_processing"), py::arg("sync"), py::arg("speed_percent") = py::none(),
           py::arg("acceleration_percent") = py::none(),
           py::arg("deceleration_percent") = py::none(), release_gil(),
           "Execute a point-to-point SPEL+ ``Go`` motion.\n\n"
           "Returns when the controller reports the motion finished.\n\n"
           "Args:\n"
           "    destination: SPEL+ point or point expression, e.g. ``P1`` or ``XY(300, 0, 400, "
           "90, 0, 180)``.\n"
           "    cp: continuous path (``CP``).\n"
           "    ljm: least joint motion (``LJM``).\n"
           "    orientation_flag: orientation flag for ``LJM``, or None; needs ljm.\n"
           "    search_expression: SPEL+ search condition (e.g. ``Till Sw(1) = On``), or None.\n"
           "    parallel_processing: SPEL+ statement run during the motion, or None.\n"
           "    sync: append ``SYNC``.\n"
           "    speed_percent: PTP ``Speed`` 1 to 100, or None to keep the controller's setting.\n"
           "    acceleration_percent: PTP ``Accel`` of at least 1, or None.\n"
           "    deceleration_percent: PTP deceleration of at least 1, or None (then the "
           "acceleration value); needs acceleration_percent.\n\n"
           "The texts must not be empty or hold a double quote, CR, LF or NUL.\n\n"
           "Raises:\n"
           "    ValueError: if the arguments cannot form a valid command (nothing is sent).\n"
           "    RuntimeError: if the session is unavailable or the motion fails.")
      .def("move", &Corvend::move, py::arg("destination"), py::arg("rot"), py::arg("ecp"),
           py::arg("cp"), py::arg("search_expression"), py::arg("parallel_processing"),
           py::arg("sync"), py::arg("speed_mm_s") = py::none(),
           py::arg("acceleration_mm_s2") = py::none(), release_gil(),
           "Execute a straight-line Cartesian SPEL+ ``Move`` motion.\n\n"
           "Returns when the controller reports the motion finished.\n\n"
           "Args:\n"
           "    destination: SPEL+ point or point expression.\n"
           "    rot: orientation-led speed (``ROT``).\n"
           "    ecp: external continuous path (``ECP``).\n"
           "    cp: continuous path (``CP``).\n"
           "    search_expression: SPEL+ search condition, or None.\n"
           "    parallel_processing: SPEL+ statement run during the motion, or None.\n"
           "    sync: append ``SYNC``.\n"
           "    speed_mm_s: linear ``SpeedS`` in mm/s, finite and positive, or None to keep the "
           "controller's setting.\n"
           "    acceleration_mm_s2: linear ``AccelS`` in mm/s^2, finite and positive, or None.\n\n"
           "The texts must not be empty or hold a double quote, CR, LF or NUL.\n\n"
           "Raises:\n"
           "    ValueError: if the arguments cannot form a valid command (nothing is sent).\n"
           "    RuntimeError: if the session is unavailable or the motion fails.");
}

void bind_state(CorvendClass &corvend) {
  // Bound through a lambda rather than a member pointer because the reply must become a dict,
  // which needs the interpreter lock; the lock is therefore released only around the controller
  // round trip.
  corvend.def(
      "get_state",
      [](Corvend &self) {
        std::vector<double> values;
        {
          // The release is scoped: it ends at the closing brace, before py::dict and py::cast work
          // on Python objects.
          tarvex::python::InterpreterLockRelease released;
          // getState returns one flat vector with the six joint angles first and the TCP pose
          // after them.
          values = self.getState();
        }
        py::dict state;
        // With a twelve-value reply, indices 0 to 5 become joint_positions and 6 to 11 become
        // tcp_pose; each slice is a new vector, cast to a Python list.
        state["joint_positions"] =
            py::cast(std::vector<double>(values.begin(), values.begin() + 6));
        // values.end() bounds the pose slice, so it takes every value after the first six.
        state["tcp_pose"] = py::cast(std::vector<double>(values.begin() + 6, values.end()));
        return state;
      },
      "Read joint positions and TCP pose in one controller request.\n\n"
      "Returns a dict: ``joint_positions`` [J1 .. J6] in degrees and ``tcp_pose`` as native "
      "[X, Y, Z, U, V, W] in millimetres and degrees. Raises RuntimeError if the session is "
      "unavailable, a motion holds the connection, the request is rejected or the response "
      "is invalid.");
}

} // namespace

PYBIND11_MODULE(_corvend, m) {
  // Telemetry is left to Pardune; none of the calls bound here stream data, and each one is a
  // single request or a motion that blocks until it ends.
  m.doc() = "Provide Epson Remote Ethernet command access.\n"
            "\n"
            "Use ``Corvend`` for controller commands and TCP management.\n"
            "Continuous telemetry is handled separately by ``Pardune``.";

  // The enum and the limits record are registered before the class, so the signatures pybind11
  // builds when each method is defined name EpsonPowerMode and PtpMotionLimits instead of raw C++
  // types.
  bind_power_mode(m);
  bind_ptp_motion_limits(m);
  // The class must exist before the binders run, because each one chains its defs on this handle;
  // a new method belongs in the binder for its group.
  CorvendClass corvend = bind_corvend_class(m);
  // Registration order is the documented member order.
  bind_session(corvend);
  bind_status_and_drives(corvend);
  bind_safety(corvend);
  bind_power_setting(corvend);
  bind_tools(corvend);
  bind_inverse_kinematics(corvend);
  bind_motion(corvend);
  bind_state(corvend);
}
