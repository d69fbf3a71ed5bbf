#pragma once

// Telemetry receiver of an Epson controller: one background thread reads the records that the
// controller pushes on its telemetry port and keeps the latest complete six-axis sample and the
// latest controller status. The getters answer from those caches and never touch the network.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "epson/corvend.hpp" // ControllerStatusMap

namespace epson {

// One complete six-axis sample, copied by value.
struct TelemetrySample {
  std::array<double, 6> joint_positions{}; // J1..J6 in degrees
  std::array<double, 6> tcp_pose{};        // native [X, Y, Z, U, V, W]: millimetres, then degrees
};

class Pardune {
public:
  Pardune();
  // Disconnects (swallowing any failure), then destroys the receiver.
  ~Pardune();
  Pardune(const Pardune &) = delete;
  Pardune &operator=(const Pardune &) = delete;

  static std::uint16_t default_port();

  // Connects and waits up to 2 seconds for the first complete sample; a running receiver is
  // stopped first. Concurrent connect and disconnect calls are serialised.
  void connect(const std::string &host, std::uint16_t port);
  // Stops the receive thread (a blocked read or reconnection ends at once) and closes the socket;
  // the caches keep their values. Safe at any time, repeatedly.
  void disconnect();
  bool is_connected() const;

  bool has_sample() const;
  bool has_controller_status() const;
  // Seconds since the cached value was stored; positive infinity without one.
  double sample_age_seconds() const;
  double controller_status_age_seconds() const;
  TelemetrySample get_sample() const;
  ControllerStatusMap get_controller_status() const;

private:
  struct Impl;
  // The C++ tests feed records to the parser without a socket.
  friend struct ParduneTestAccess;

  std::unique_ptr<Impl> impl_;
};

} // namespace epson
