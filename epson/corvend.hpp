#pragma once

// Command client of an Epson controller's Remote Ethernet port.
//
// One Corvend owns one command socket. Whole operations are serialised on the client, so several
// threads may share one object; only pause() and continue_motion() may reach the controller while
// a motion holds the connection.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

class MotionHold;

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

  // Native tools: slots 1..15 hold definitions, tool numbers 0..15 can be selected (0: flange).
  void tl_set(int tool_num, const std::string &tool_def_point);
  void tl_clear(int tool_num);
  void set_tool(int tool_num);
  int get_tool();
  bool is_tool_defined(int tool_num);
  // [X, Y, Z, U, V, W] in millimetres and degrees.
  std::vector<double> get_tool_definition(int tool_num);

  // TCP offset in Tarvex units, [x, y, z, rx, ry, rz] in metres and Euler-XYZ degrees, kept in
  // slot 15. The first set_tcp_offset saves the selection and slot 15 for restore_tcp_offset().
  std::vector<double> get_tcp_offset();
  void set_tcp_offset(const std::vector<double> &pose);
  void restore_tcp_offset();

  // Joint angles J1..J6 (deg) the controller computes for a native pose, without moving.
  std::vector<double>
  inverse_kinematics(const std::vector<double> &cartesian_pose, bool least_joint_motion,
                     const std::optional<std::vector<double>> &reference_joint_positions);

  // Motions: answered when the robot has stopped; the connection is held meanwhile, and only
  // pause() and continue_motion() reach the controller from other threads.
  void go(const std::string &destination, bool cp, bool ljm,
          std::optional<std::int32_t> orientation_flag,
          const std::optional<std::string> &search_expression,
          const std::optional<std::string> &parallel_processing, bool sync,
          std::optional<std::int32_t> speed_percent,
          std::optional<std::int32_t> acceleration_percent,
          std::optional<std::int32_t> deceleration_percent);
  void move(const std::string &destination, bool rot, bool ecp, bool cp,
            const std::optional<std::string> &search_expression,
            const std::optional<std::string> &parallel_processing, bool sync,
            std::optional<double> speed_mm_s, std::optional<double> acceleration_mm_s2);

  // Axis-aligned allowed workspace [X, Y, Z] in robot-base millimetres, strict mode, read back.
  void add_safety_cuboid(const std::vector<double> &min_corner_mm,
                         const std::vector<double> &max_corner_mm);

private:
  struct Impl;
  // The test probe drives the engine directly: short reply time-outs, motion statements and the
  // saved tool state, which the tests need to reach without minutes of waiting.
  friend struct CorvendTestAccess;
  friend class MotionHold;

  std::unique_ptr<Impl> impl_;
};

} // namespace epson
