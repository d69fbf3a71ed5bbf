/*
 * Builds SPEL+ statement text for Go, Move, TLSet, tool-point queries, PAgl queries and XYLim,
 * checking the arguments first, and converts between TCP poses and native tool points.
 * go_statements and move_statements build the motion text in a local MotionStatements and append
 * the shared search, parallel and SYNC clauses through append_common_clauses. They then gather the
 * Speed/Accel or SpeedS/AccelS settings, so a check that throws leaves nothing returned.
 * holds_statement_breaker guards caller text pasted into Go, Move and TLSet statements, and
 * numbers are formatted by the number_text helpers.
 */
#include "epson/spel_statements.hpp"

#include <cmath>
#include <stdexcept>

#include "epson/epson_limits.hpp"
#include "epson/number_text.hpp"

namespace epson {

namespace {

// A double quote ends the $Execute text early and a CR or LF ends the request line: either would
// let the rest of an embedded text reach the controller as a request of its own (Motor On, say).
// A NUL would cut the text where the controller reads it.
bool holds_statement_breaker(const std::string &text) {
  // The explicit length 4 is needed: built from the literal alone, the string would end at the
  // embedded NUL and NUL would drop out of the searched set.
  return text.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos;
}

// Emptiness is tested first, so an empty text gets the empty message.
void check_embedded_text(const std::string &text, const std::string &what) {
  if (text.empty())
    throw std::invalid_argument(what + " must not be empty");
  if (holds_statement_breaker(text))
    throw std::invalid_argument(what + " must not contain quotes, line endings or NUL characters");
}

// The clauses both motions end with: [" " search] [" !" parallel "!"] [" SYNC"].
void append_common_clauses(std::string &statement, const std::optional<std::string> &search,
                           const std::optional<std::string> &parallel, bool sync) {
  // Each clause is checked only when present. With search "A", parallel "B" and sync, the motion
  // gains " A !B! SYNC".
  if (search) {
    check_embedded_text(*search, "search_expression");
    statement += ' ';
    statement += *search;
  }
  if (parallel) {
    check_embedded_text(*parallel, "parallel_processing");
    statement += " !";
    statement += *parallel;
    statement += '!';
  }
  if (sync)
    statement += " SYNC";
}

} // namespace

// An empty vector yields true.
bool all_finite(const std::vector<double> &values) {
  for (const double value : values)
    if (!std::isfinite(value))
      return false;
  return true;
}

MotionStatements go_statements(const GoArguments &arguments) {
  check_embedded_text(arguments.destination, "Go destination");
  // All checks run before any text is built. The speed upper bound is tested before the lower one,
  // and a deceleration without an acceleration is refused.
  if (arguments.orientation_flag && !arguments.ljm)
    throw std::invalid_argument("orientation_flag can only be used when LJM is enabled");
  if (arguments.speed_percent) {
    if (*arguments.speed_percent > kMaxSpeedPercent)
      throw std::invalid_argument("speed_percent must be between 1 and 100");
    if (*arguments.speed_percent < 1)
      throw std::invalid_argument("speed_percent must be at least 1");
  }
  if (arguments.acceleration_percent && *arguments.acceleration_percent < 1)
    throw std::invalid_argument("acceleration_percent must be at least 1");
  if (arguments.deceleration_percent) {
    if (*arguments.deceleration_percent < 1)
      throw std::invalid_argument("deceleration_percent must be at least 1");
    if (!arguments.acceleration_percent)
      throw std::invalid_argument("deceleration_percent requires acceleration_percent");
  }

  MotionStatements statements;
  // Clause order is CP, LJM with its optional flag, then the common clauses: "P1" with cp, ljm,
  // flag 2 and sync gives "Go P1 CP LJM 2 SYNC".
  statements.motion = "Go " + arguments.destination;
  if (arguments.cp)
    statements.motion += " CP";
  if (arguments.ljm) {
    statements.motion += " LJM";
    if (arguments.orientation_flag)
      statements.motion += " " + std::to_string(*arguments.orientation_flag);
  }
  append_common_clauses(statements.motion, arguments.search_expression,
                        arguments.parallel_processing, arguments.sync);

  if (arguments.speed_percent)
    statements.settings.push_back("Speed " + std::to_string(*arguments.speed_percent));
  if (arguments.acceleration_percent) {
    // Deceleration defaults to the acceleration: acceleration 50 alone gives "Accel 50, 50", and
    // with deceleration 30 it gives "Accel 50, 30". Speed is queued before Accel.
    const std::int32_t deceleration =
        arguments.deceleration_percent.value_or(*arguments.acceleration_percent);
    statements.settings.push_back("Accel " + std::to_string(*arguments.acceleration_percent) +
                                  ", " + std::to_string(deceleration));
  }
  return statements;
}

MotionStatements move_statements(const MoveArguments &arguments) {
  check_embedded_text(arguments.destination, "Move destination");
  // Zero, negative and non-finite values are all refused.
  if (arguments.speed_mm_s && !(std::isfinite(*arguments.speed_mm_s) && *arguments.speed_mm_s > 0))
    throw std::invalid_argument("speed_mm_s must be finite and positive");
  if (arguments.acceleration_mm_s2 &&
      !(std::isfinite(*arguments.acceleration_mm_s2) && *arguments.acceleration_mm_s2 > 0))
    throw std::invalid_argument("acceleration_mm_s2 must be finite and positive");

  MotionStatements statements;
  // Clause order is ROT, ECP, CP, then the common clauses: "P2" with rot and cp gives "Move P2 ROT
  // CP".
  statements.motion = "Move " + arguments.destination;
  if (arguments.rot)
    statements.motion += " ROT";
  if (arguments.ecp)
    statements.motion += " ECP";
  if (arguments.cp)
    statements.motion += " CP";
  append_common_clauses(statements.motion, arguments.search_expression,
                        arguments.parallel_processing, arguments.sync);

  // SpeedS is queued before AccelS.
  if (arguments.speed_mm_s)
    statements.settings.push_back(numeric_setting("SpeedS", *arguments.speed_mm_s));
  if (arguments.acceleration_mm_s2)
    statements.settings.push_back(numeric_setting("AccelS", *arguments.acceleration_mm_s2));
  return statements;
}

std::string numeric_setting(const std::string &name, double value) {
  return name + " " + format_fixed17(value);
}

void check_tool_number(int tool, bool allow_zero) {
  // TLSet passes false, so tool 0 is refused there.
  const int minimum = allow_zero ? 0 : 1;
  if (tool < minimum || tool > kLastToolNumber)
    throw std::out_of_range("Tool number must be between " + std::to_string(minimum) + " and " +
                            std::to_string(kLastToolNumber));
}

std::string tl_set_statement(int tool_num, const std::string &tool_def_point) {
  check_tool_number(tool_num, false);
  if (tool_def_point.empty())
    throw std::invalid_argument("TLSet tool_def_point must not be empty");
  // NUL joins the refused characters: the controller would read the text only up to it.
  if (holds_statement_breaker(tool_def_point))
    throw std::invalid_argument("TLSet tool_def_point must not contain quotes or line endings");
  // Tool 3 with "P10" gives "TLSet 3, P10".
  return "TLSet " + std::to_string(tool_num) + ", " + tool_def_point;
}

std::string tool_definition_query(int tool_num) {
  // Tool 2 gives "Print CX(TLSet(2)),CY(TLSet(2)),..." up to CW, so one Print returns all six
  // coordinates. The number is not range-checked here.
  const std::string slot = "(TLSet(" + std::to_string(tool_num) + "))";
  return "Print CX" + slot + ",CY" + slot + ",CZ" + slot + ",CU" + slot + ",CV" + slot + ",CW" +
         slot;
}

std::vector<double> native_point_from_tcp_pose(const std::vector<double> &pose) {
  // Only indices 0 to 5 are read, so the caller supplies six values. Metres become millimetres,
  // and rx, ry, rz land in positions 5, 4, 3: {0.1, 0.2, 0.3, 10, 20, 30} gives {100, 200, 300,
  // 30, 20, 10}.
  return {1000.0 * pose[0], 1000.0 * pose[1], 1000.0 * pose[2], pose[5], pose[4], pose[3]};
}

std::vector<double> tcp_pose_from_native_point(const std::vector<double> &point) {
  // The swap of positions 3 and 5 is its own inverse, so this undoes native_point_from_tcp_pose.
  return {point[0] / 1000.0, point[1] / 1000.0, point[2] / 1000.0, point[5], point[4], point[3]};
}

std::string pagl_point_text(const std::vector<double> &cartesian_pose, bool least_joint_motion,
                            const std::optional<std::vector<double>> &reference_joint_positions) {
  // Order of checks: pose size, pose finiteness, then the reference checks, which run only when a
  // reference is given.
  if (cartesian_pose.size() != 6)
    throw std::invalid_argument("cartesian_pose must contain exactly 6 values [X, Y, Z, U, V, W]");
  if (!all_finite(cartesian_pose))
    throw std::invalid_argument("cartesian_pose must contain only finite values");
  if (reference_joint_positions) {
    if (!least_joint_motion)
      throw std::invalid_argument("reference_joint_positions requires least_joint_motion");
    if (reference_joint_positions->size() != 6)
      throw std::invalid_argument("reference_joint_positions must contain exactly 6 values");
    if (!all_finite(*reference_joint_positions))
      throw std::invalid_argument("reference_joint_positions must contain only finite values");
  }
  const std::string point = "XY(" + format_number_list(cartesian_pose, kExactDigits) + ")";
  if (!least_joint_motion)
    return point;
  // Without a reference the current position, Here, is the LJM reference. With one, the joint
  // angles are turned to pulses by AglToPls.
  if (!reference_joint_positions)
    return "LJM(" + point + ",Here)";
  return "LJM(" + point + ",AglToPls(" +
         format_number_list(*reference_joint_positions, kExactDigits) + "))";
}

std::string pagl_query(const std::string &point_text, int joint) {
  // The joint index is passed through unchecked, so joint 3 gives "Print PAgl(<point>,3)".
  return "Print PAgl(" + point_text + "," + std::to_string(joint) + ")";
}

std::vector<double> cuboid_bounds(const std::vector<double> &min_corner_mm,
                                  const std::vector<double> &max_corner_mm) {
  if (min_corner_mm.size() != 3 || max_corner_mm.size() != 3)
    throw std::invalid_argument("Safety cuboid corners must each have 3 coordinates");
  // Finiteness of all six values is computed once, so a non-finite value throws on the first axis
  // with the same message as a misordered axis. The !(low < high) form also refuses equal corners:
  // min Y 0 and max Y 0 fail.
  const bool finite = all_finite(min_corner_mm) && all_finite(max_corner_mm);
  std::vector<double> bounds;
  bounds.reserve(6);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double low = min_corner_mm[axis];
    const double high = max_corner_mm[axis];
    if (!finite || !(low < high))
      throw std::invalid_argument(
          "Safety cuboid corners must be finite and strictly ordered on every axis");
    // Bounds come interleaved per axis: corners {-100, -50, 0} and {100, 50, 200} give {-100, 100,
    // -50, 50, 0, 200}.
    bounds.push_back(low);
    bounds.push_back(high);
  }
  return bounds;
}

std::string xylim_statement(const std::vector<double> &bounds) {
  // The bounds are formatted as given, with no checks of their own, so they are expected to come
  // from cuboid_bounds.
  return "XYLim " + format_number_list(bounds, kExactDigits);
}

} // namespace epson
