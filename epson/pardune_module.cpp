/*
 * Exposes the telemetry receiver to Python as the extension module _pardune. Each Pardune is held
 * by a std::shared_ptr and created through released_at_end. Calls that can block on the network or
 * a mutex are bound with release_gil, so other Python threads keep running meanwhile. The two
 * cache getters are lambdas that copy the C++ value with the interpreter lock released, and only
 * afterwards, with the lock back, build a Python dict of floats or ints from that copy.
 */
#include <memory>
#include <string>

#include "common/python_binding.hpp"
#include "epson/pardune.hpp"

namespace py = pybind11;
using epson::ControllerStatusMap;
using epson::Pardune;
using epson::TelemetrySample;
using tarvex::python::release_gil;
using tarvex::python::released_at_end;

namespace {

// pybind11 creates the list with six entries, and each entry is then replaced by a Python float
// holding the matching array element.
py::list float_list(const std::array<double, 6> &values) {
  py::list list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    list[i] = py::float_(values[i]);
  return list;
}

} // namespace

// The name given here must match the compiled extension's file name, or importing _pardune cannot
// find the module's init function.
PYBIND11_MODULE(_pardune, m) {
  m.doc() = "Provide access to controller-pushed Epson telemetry.\n"
            "\n"
            "``Pardune`` maintains a thread-safe cache of the latest complete robot state and "
            "controller status, filled by a background receive thread.";

  // The destructor joins the receive thread (up to the rest of a reconnection pause): the objects
  // made here are released_at_end, so other Python threads keep running meanwhile.
  py::class_<Pardune, std::shared_ptr<Pardune>>(
      m, "Pardune",
      "Receive controller-pushed Epson telemetry.\n\n"
      "The object owns a background receive thread that reads the records the controller writes "
      "and atomically caches complete six-axis samples and the controller status. The cache "
      "getters perform no controller I/O. After a lost connection the thread reconnects once a "
      "second until ``disconnect()``.\n\n"
      "Attributes:\n"
      "    default_port (int): the default telemetry-server port, 2000.\n\n"
      "Example::\n\n"
      "    telemetry = Pardune()\n"
      "    telemetry.connect(\"controller.example\", Pardune.default_port)\n"
      "    state = telemetry.get_state()\n"
      "    print(state[\"joint_positions\"], telemetry.sample_age_seconds())\n"
      "    telemetry.disconnect()")
      .def(py::init([] { return released_at_end(std::make_shared<Pardune>()); }),
           "Create a disconnected telemetry interface.")
      // The docstring goes on the getter: on Python 3.11 a class-level property of pybind11
      // cannot keep a docstring of its own.
      .def_property_readonly_static(
          "default_port",
          py::cpp_function([](const py::object &) { return Pardune::default_port(); },
                           "Return the default telemetry-server port.\n\nReturns port 2000."))
      .def("connect", &Pardune::connect, py::arg("host"), py::arg("port") = Pardune::default_port(),
           release_gil(),
           "Connect and wait for the first complete telemetry sample.\n\n"
           "Args:\n"
           "    host: controller host name or address.\n"
           "    port: port of the controller's SPEL+ telemetry server.\n\n"
           "Raises:\n"
           "    RuntimeError: if the connection fails or no complete six-axis sample arrives "
           "within two seconds.")
      .def("disconnect", &Pardune::disconnect, release_gil(),
           "Stop receiving telemetry and close the socket.\n\n"
           "Safe to call repeatedly. The cached sample and status stay readable.")
      .def("is_connected", &Pardune::is_connected, release_gil(),
           "Return whether the telemetry socket is connected.\n\n"
           "True while the receive connection is active.")
      .def("has_sample", &Pardune::has_sample, release_gil(),
           "Return whether a complete telemetry sample is cached.\n\n"
           "True after the first complete six-axis sample arrives.")
      .def("sample_age_seconds", &Pardune::sample_age_seconds, release_gil(),
           "Return the age of the latest telemetry sample.\n\n"
           "Seconds since the latest complete sample, or positive infinity if none has been "
           "received.")
      .def("has_controller_status", &Pardune::has_controller_status, release_gil(),
           "Return whether controller status is cached.\n\n"
           "True after the first complete controller-status packet arrives.")
      .def(
          "get_controller_status",
          [](const Pardune &self) {
            // Declared outside the inner block so that the copy outlives it. The Python objects
            // are built only after released is destroyed at the block's end, because creating them
            // needs the interpreter lock.
            ControllerStatusMap status;
            {
              tarvex::python::InterpreterLockRelease released;
              // With no status cached, this throws std::runtime_error. released is destroyed while
              // the exception unwinds, and pybind11 then raises it in Python as RuntimeError.
              status = self.get_controller_status();
            }
            py::dict result;
            // A Python dict keeps insertion order, so its keys follow the order in which the
            // status map iterates. Each value becomes a Python int.
            for (const auto &[key, value] : status)
              result[py::str(key)] = py::int_(value);
            return result;
          },
          "Copy the latest controller-status snapshot.\n\n"
          "Returns a dict of the raw integer status fields (stat, system_error, control_device, "
          "robot_info, ctrl_info) and the flags derived from them (emergency_stopped, "
          "safeguard_open, teach_mode), in key order. Raises RuntimeError if no complete "
          "controller status has been received.")
      .def("controller_status_age_seconds", &Pardune::controller_status_age_seconds, release_gil(),
           "Return the age of the latest controller-status snapshot.\n\n"
           "Seconds since the latest complete status packet, or positive infinity if none has "
           "been received.")
      .def(
          "get_state",
          [](const Pardune &self) {
            // This follows the same pattern as get_controller_status. Waiting on sample_mutex
            // while the receive thread stores a sample stalls only this caller, because the
            // interpreter lock is released during the copy.
            TelemetrySample sample;
            {
              tarvex::python::InterpreterLockRelease released;
              sample = self.get_sample();
            }
            py::dict state;
            // Each array becomes a new six-element list built from a local copy, so a dict already
            // returned never changes as later samples arrive.
            state["joint_positions"] = float_list(sample.joint_positions);
            state["tcp_pose"] = float_list(sample.tcp_pose);
            return state;
          },
          "Copy the latest complete telemetry sample.\n\n"
          "Returns a dict: ``joint_positions`` [J1 .. J6] in degrees and ``tcp_pose`` as the "
          "native Epson [X, Y, Z, U, V, W] in millimetres and degrees. Raises RuntimeError if no "
          "complete telemetry sample has been received.");
}
