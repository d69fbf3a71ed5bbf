#pragma once

// Command client of an Epson controller's Remote Ethernet port.
//
// One Corvend owns one command socket. Whole operations are serialised on the client, so several
// threads may share one object; only pause() and continue_motion() may reach the controller while
// a motion holds the connection.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace epson {

enum class EpsonPowerMode : std::int32_t {
  LOW = 0,
  HIGH = 1,
};

struct PtpMotionLimits {
  std::int32_t speed_percent = 100;
  std::int32_t acceleration_percent = 0;
  std::int32_t deceleration_percent = 0;
};

// Keys: stat, system_error, emergency_stopped, safeguard_open, teach_mode, control_device,
// robot_info, ctrl_info; iterated in key order.
using ControllerStatusMap = std::map<std::string, std::int64_t>;

// J1..J6 in degrees, then X, Y, Z (mm) and U, V, W (deg) of the current tool point.
using RobotStateValues = std::vector<double>;

class Corvend {
public:
  Corvend();
  ~Corvend();
  Corvend(const Corvend &) = delete;
  Corvend &operator=(const Corvend &) = delete;

  static std::uint16_t default_port();
  static const char *default_password();

  // Connects and logs in; the motors stay as they are. A password holding CR, LF or NUL is
  // refused before anything is sent, since it would end the login line early.
  void connect(const std::string &host, std::uint16_t port, const std::string &password);
  // Restores the tool state, switches off motors this session switched on, logs out, closes.
  void disconnect();
  bool is_connected() const;
  bool is_logged_in() const;

  ControllerStatusMap get_controller_status();
  RobotStateValues getState();
  bool is_emergency_stopped();
  EpsonPowerMode get_power_mode();
  PtpMotionLimits get_ptp_motion_limits();

  void motor_on();
  void motor_off();
  void set_power_mode(EpsonPowerMode mode);
  void reset_controller();
  std::string motor_on_error();

  void pause();
  void continue_motion();

private:
  struct Impl;
  // The test probe drives the engine directly: short reply time-outs, motion statements and the
  // saved tool state, which the tests need to reach without minutes of waiting.
  friend struct CorvendTestAccess;

  std::unique_ptr<Impl> impl;
};

} // namespace epson
