#include <memory>
#include <string>

#include "common/python_binding.hpp"
#include "epson/glissan.hpp"

namespace py = pybind11;
using epson::Corvend;
using epson::Glissan;
using epson::Pardune;
using tarvex::python::release_gil;
using tarvex::python::released_at_end;

// Only Glissan is registered here. Its two parts go to Python through the types that _corvend and
// _pardune register (the interpreter's shared type registry); without those modules imported the
// getters raise TypeError.
PYBIND11_MODULE(_glissan, m) {
  m.doc() = "Provide combined ownership of Epson hardware connections.\n"
            "\n"
            "``Glissan`` opens and closes the Remote Ethernet command interface (``Corvend``) and "
            "the telemetry interface (``Pardune``) of one controller as one unit.";

  // The destructor closes both parts, which waits for the controller's replies: it must not hold
  // up every other Python thread meanwhile (a controller proxy in this process could not even
  // answer), hence released_at_end.
  py::class_<Glissan, std::shared_ptr<Glissan>>(
      m, "Glissan",
      "Own the Epson command and telemetry connections together.\n\n"
      "Construction logs into the command interface, verifies the login and then opens "
      "telemetry, without enabling the motors; motor power is controlled separately through the "
      "command interface. If either connection fails, both interfaces are closed before the "
      "exception is passed on. The Remote Ethernet password is used for the login only: it is "
      "not stored, shown or returned.\n\n"
      "Import ``_corvend`` and ``_pardune`` before calling the getters.\n\n"
      "Example::\n\n"
      "    import _corvend, _pardune\n"
      "    from _glissan import Glissan\n"
      "    robot = Glissan(\"controller.example\", password=password)\n"
      "    print(robot.get_receive_interface().get_state())\n"
      "    robot.get_control_interface().motor_on()\n"
      "    robot.disconnect()  # telemetry first, then Motor Off and logout")
      .def(py::init([](const std::string &host, std::uint16_t control_port,
                       std::uint16_t receive_port, std::string password) {
             return released_at_end(std::make_shared<Glissan>(host, control_port, receive_port,
                                                              std::move(password)));
           }),
           py::arg("host"), py::arg("control_port") = Corvend::default_port(),
           py::arg("receive_port") = Pardune::default_port(),
           py::arg("password") = std::string(Corvend::default_password()), release_gil(),
           "Connect to an Epson controller.\n\n"
           "Args:\n"
           "    host: controller host name or address.\n"
           "    control_port: Remote Ethernet command port.\n"
           "    receive_port: controller-pushed telemetry port.\n"
           "    password: Remote Ethernet login password (no CR, LF or NUL); used for the login "
           "and not kept.\n\n"
           "Raises:\n"
           "    ValueError: if the password holds CR, LF or NUL.\n"
           "    RuntimeError: if either connection, the login or the initial telemetry "
           "readiness check fails.")
      .def("get_control_interface", &Glissan::get_control_interface,
           "Return the owned command interface.\n\n"
           "Returns the connected ``Corvend``, shared with this object. Raises TypeError unless "
           "``_corvend`` has been imported.")
      // A receiver that outlives its Glissan may be connected again, and then its destructor
      // joins the receive thread like that of any Pardune. (Corvend's destructor only closes the
      // socket: the command part goes out as it is.)
      .def(
          "get_receive_interface",
          [](const Glissan &self) { return released_at_end(self.get_receive_interface()); },
           "Return the owned telemetry interface.\n\n"
           "Returns the connected ``Pardune``, shared with this object. Raises TypeError unless "
           "``_pardune`` has been imported.")
      .def("is_connected", &Glissan::is_connected, release_gil(),
           "Return whether both Epson connections are active.\n\n"
           "True only while the command and telemetry interfaces are both connected.")
      .def("disconnect", &Glissan::disconnect, release_gil(),
           "Disconnect both Epson interfaces.\n\n"
           "The telemetry interface is stopped first; then the control interface restores the "
           "tool state it found, turns the motors off if this session turned them on, logs out "
           "and closes its socket. Raises RuntimeError if either interface reports a shutdown "
           "failure.");
}
