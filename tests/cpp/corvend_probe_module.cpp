// Test-only Python module: reaches inside a Corvend made by _corvend to drive its engine with short
// time-outs, to hold the connection with a motion statement (alone, or next to another call on the
// same hold), and to read or plant the saved tool state. Never installed; the tests load it from
// the build tree.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/python_binding.hpp"
#include "epson/corvend_impl.hpp"

namespace py = pybind11;
using tarvex::python::release_gil;

namespace epson {

struct CorvendTestAccess {
  static Corvend::Impl &impl(Corvend &client) { return *client.impl_; }

  // A motion on a connection the caller holds already, flagged as MotionHold flags one.
  static void run_motion_on_held_connection(Corvend &client, const std::string &statement,
                                            long timeout_ms) {
    Corvend::Impl &held = impl(client);
    held.motion_in_progress.exchange(true);
    try {
      held.command(execute_request(statement), std::chrono::milliseconds(timeout_ms));
    } catch (...) {
      held.end_motion();
      throw;
    }
    held.end_motion();
  }
};

} // namespace epson

namespace {

using epson::Corvend;
using epson::CorvendTestAccess;

void command(Corvend &client, const std::string &request, long timeout_ms) {
  auto &impl = CorvendTestAccess::impl(client);
  std::lock_guard<std::timed_mutex> lock(impl.connection_mutex);
  impl.command(request, std::chrono::milliseconds(timeout_ms));
}

// What a Go or Move does once its settings are sent: hold the connection, raise the motion flag,
// and wait for the statement's completion reply.
void run_motion(Corvend &client, const std::string &statement, long timeout_ms) {
  auto &impl = CorvendTestAccess::impl(client);
  epson::MotionHold hold(impl);
  impl.command(epson::execute_request(statement), std::chrono::milliseconds(timeout_ms));
}

// A call that hands the connection straight to a Go waiting for it: `request`, then the motion,
// with no moment in between at which the connection is free.
void command_then_motion(Corvend &client, const std::string &request,
                         const std::string &statement, long timeout_ms) {
  auto &impl = CorvendTestAccess::impl(client);
  std::lock_guard<std::timed_mutex> lock(impl.connection_mutex);
  impl.command(request, std::chrono::milliseconds(timeout_ms));
  CorvendTestAccess::run_motion_on_held_connection(client, statement, timeout_ms);
}

// A disconnect that takes the connection the moment a motion gives it up.
void run_motion_then_disconnect(Corvend &client, const std::string &statement, long timeout_ms) {
  auto &impl = CorvendTestAccess::impl(client);
  std::lock_guard<std::timed_mutex> lock(impl.connection_mutex);
  CorvendTestAccess::run_motion_on_held_connection(client, statement, timeout_ms);
  impl.disconnect_locked();
}

// Where the connection mutex lies: a thread blocked on it waits on this address.
std::uintptr_t connection_mutex_address(Corvend &client) {
  return reinterpret_cast<std::uintptr_t>(&CorvendTestAccess::impl(client).connection_mutex);
}

bool motion_in_progress(Corvend &client) {
  return CorvendTestAccess::impl(client).motion_in_progress.load();
}

void plant_tool_override(Corvend &client, int saved_tool,
                         std::optional<std::vector<double>> saved_tool15_definition) {
  auto &impl = CorvendTestAccess::impl(client);
  std::lock_guard<std::timed_mutex> lock(impl.connection_mutex);
  impl.tcp_override_active = true;
  impl.saved_tool = saved_tool;
  impl.saved_tool15_definition = std::move(saved_tool15_definition);
}

std::tuple<bool, std::optional<int>, std::optional<std::vector<double>>>
tool_override(Corvend &client) {
  auto &impl = CorvendTestAccess::impl(client);
  std::lock_guard<std::timed_mutex> lock(impl.connection_mutex);
  return {impl.tcp_override_active, impl.saved_tool, impl.saved_tool15_definition};
}

} // namespace

PYBIND11_MODULE(_corvend_probe, m) {
  // Corvend's Python type is registered by _corvend; this module only receives its objects.
  py::module_::import("_corvend");
  m.def("command", &command, py::arg("client"), py::arg("request"), py::arg("timeout_ms"),
        release_gil());
  m.def("run_motion", &run_motion, py::arg("client"), py::arg("statement"),
        py::arg("timeout_ms") = 300000L, release_gil());
  m.def("command_then_motion", &command_then_motion, py::arg("client"), py::arg("request"),
        py::arg("statement"), py::arg("timeout_ms"), release_gil());
  m.def("run_motion_then_disconnect", &run_motion_then_disconnect, py::arg("client"),
        py::arg("statement"), py::arg("timeout_ms"), release_gil());
  m.def("connection_mutex_address", &connection_mutex_address, py::arg("client"));
  m.def("motion_in_progress", &motion_in_progress, py::arg("client"));
  m.def("plant_tool_override", &plant_tool_override, py::arg("client"), py::arg("saved_tool"),
        py::arg("saved_tool15_definition"), release_gil());
  m.def("tool_override", &tool_override, py::arg("client"), release_gil());
}
