#pragma once

// SPEL+ statements of the tool, motion, inverse-kinematics and safety-cuboid commands, built and
// checked as text with no socket. Argument failures raise std::invalid_argument before any
// statement exists, so a caller that sends what these return sends nothing on a bad call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace epson {

struct GoArguments {
  std::string destination;
  bool cp = false;
  bool ljm = false;
  std::optional<std::int32_t> orientation_flag;
  std::optional<std::string> search_expression;
  std::optional<std::string> parallel_processing;
  bool sync = false;
  std::optional<std::int32_t> speed_percent;
  std::optional<std::int32_t> acceleration_percent;
  std::optional<std::int32_t> deceleration_percent;
};

struct MoveArguments {
  std::string destination;
  bool rot = false;
  bool ecp = false;
  bool cp = false;
  std::optional<std::string> search_expression;
  std::optional<std::string> parallel_processing;
  bool sync = false;
  std::optional<double> speed_mm_s;
  std::optional<double> acceleration_mm_s2;
};

// The settings to send first, in order, and then the motion statement itself.
struct MotionStatements {
  std::vector<std::string> settings;
  std::string motion;
};

// True when no value is NaN or infinite: poses and corners are checked with it before any
// statement is built from them.
bool all_finite(const std::vector<double> &values);

MotionStatements go_statements(const GoArguments &arguments);
MotionStatements move_statements(const MoveArguments &arguments);

// "<name> <value>" with the value in fixed notation, 17 decimals (SpeedS, AccelS).
std::string numeric_setting(const std::string &name, double value);

// --- tools ---
// Raises std::out_of_range "Tool number must be between <minimum> and 15".
void check_tool_number(int tool, bool allow_zero);
// "TLSet <n>, <point>" after the slot, empty and character checks, in that order.
std::string tl_set_statement(int tool_num, const std::string &tool_def_point);
std::string tool_definition_query(int tool_num);
// Native tool point [X, Y, Z, U, V, W] (mm, deg) from a TCP pose [x, y, z, rx, ry, rz] (m, deg),
// and back: angles are only reordered.
std::vector<double> native_point_from_tcp_pose(const std::vector<double> &pose);
std::vector<double> tcp_pose_from_native_point(const std::vector<double> &point);

// --- controller inverse kinematics ---
// The PAgl point text after the argument checks: XY(...), LJM(XY(...),Here) or
// LJM(XY(...),AglToPls(...)), 17 significant digits.
std::string pagl_point_text(const std::vector<double> &cartesian_pose, bool least_joint_motion,
                            const std::optional<std::vector<double>> &reference_joint_positions);
std::string pagl_query(const std::string &point_text, int joint);

// --- safety cuboid ---
// Checks the corners; returns the six bounds X min, X max, Y min, Y max, Z min, Z max.
std::vector<double> cuboid_bounds(const std::vector<double> &min_corner_mm,
                                  const std::vector<double> &max_corner_mm);
std::string xylim_statement(const std::vector<double> &bounds);

} // namespace epson
