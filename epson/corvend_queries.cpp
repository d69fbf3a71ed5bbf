// Status and robot-state queries, power mode, motors and reset.

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "epson/corvend_impl.hpp"

namespace epson {


// The Print asks for eight values in the same order as keys, and reply item i is stored under
// keys[i]. For example, the second item, SysErr, lands under "system_error". Adding a value means
// changing the statement and the key list together.
ControllerStatusMap Corvend::get_controller_status() {
  static const char *const keys[] = {"stat",           "system_error",   "emergency_stopped",
                                     "safeguard_open", "teach_mode",     "control_device",
                                     "robot_info",     "ctrl_info"};
  constexpr std::size_t key_count = sizeof(keys) / sizeof(keys[0]);

  // Waits as long as it takes for the connection, even behind a running motion; only getState
  // gives up.
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  const std::string payload = impl_->execute_print(
      "Print Stat(0),SysErr,EStopOn,SafetyOn,TeachOn,CtrlDev,RobotInfo(0),CtrlInfo(1)");
  const std::vector<std::string> items = split_items(payload);
  if (items.size() != key_count)
    throw std::runtime_error("Failed to parse controller status. Expected 8 values, received " +
                             std::to_string(items.size()) + ": \"" + escape_reply_text(payload) +
                             "\"");
  ControllerStatusMap status;
  for (std::size_t i = 0; i < key_count; ++i)
    status[keys[i]] = parse_int_reply(items[i]);
  return status;
}

RobotStateValues Corvend::getState() {
  // A motion keeps the connection until it ends; a state poll must not queue behind it.
  if (impl_->motion_in_progress.load())
    throw std::runtime_error("getState() skipped: a motion command is in progress and holds the "
                             "connection until the move completes");
  // Even with the flag clear, a motion may take the connection just after the check. The bounded
  // try_lock_until then fails after kStateLockWait (250 ms) instead of blocking.
  std::unique_lock<std::timed_mutex> lock(impl_->connection_mutex, std::defer_lock);
  if (!lock.try_lock_until(saturating_deadline(kStateLockWait)))
    throw std::runtime_error("getState() timed out waiting for the connection");

  const std::string payload = impl_->execute_print(
      "Print Agl(1),Agl(2),Agl(3),Agl(4),Agl(5),Agl(6),CX(Here),CY(Here),CZ(Here),CU(Here),"
      "CV(Here),CW(Here)");
  // Six joint angles Agl(1..6), then the six coordinates of Here; any other count is a failed
  // reply.
  RobotStateValues values = read_doubles(payload);
  if (values.size() != 12)
    throw std::runtime_error("Failed to parse robot state. Expected 12 values, received " +
                             std::to_string(values.size()) + ": \"" + escape_reply_text(payload) +
                             "\"");
  return values;
}

// Caller holds connection_mutex. A single whole integer in the int32 range is read as a number,
// non-zero meaning stopped. Anything else, including a larger integer, must read as true or false
// after lowercase_without_blanks, or it throws.
bool Corvend::Impl::is_emergency_stopped_locked() {
  const std::string payload = execute_print("Print EStopOn");
  std::vector<std::int64_t> value;
  if (read_whole_integers(payload, 1, value) &&
      value[0] >= std::numeric_limits<std::int32_t>::min() &&
      value[0] <= std::numeric_limits<std::int32_t>::max())
    return value[0] != 0;
  const std::string word = lowercase_without_blanks(payload);
  if (word == "true")
    return true;
  if (word == "false")
    return false;
  throw std::runtime_error("Failed to parse EStopOn response as a Boolean: \"" +
                           escape_reply_text(payload) + "\"");
}

bool Corvend::is_emergency_stopped() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  return impl_->is_emergency_stopped_locked();
}

EpsonPowerMode Corvend::Impl::get_power_mode_locked() {
  // Only 0 (Low) and 1 (High) are accepted; a reply of 2 throws instead of being mapped.
  const std::int64_t value = parse_int_reply(execute_print("Print Power"));
  if (value == 0)
    return EpsonPowerMode::LOW;
  if (value == 1)
    return EpsonPowerMode::HIGH;
  throw std::runtime_error("Epson controller returned an invalid Power mode value: " +
                           std::to_string(value));
}

EpsonPowerMode Corvend::get_power_mode() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  return impl_->get_power_mode_locked();
}

PtpMotionLimits Corvend::get_ptp_motion_limits() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  const std::string payload = impl_->execute_print("Print AccelMax(1),AccelMax(2)");
  std::string blanks = payload;
  // Commas become blanks, so "5,7" reads as the integers 5 and 7. Both must lie in 1..INT32_MAX so
  // the narrowing casts below keep their value.
  std::replace(blanks.begin(), blanks.end(), ',', ' ');
  std::vector<std::int64_t> values;
  const auto in_range = [](std::int64_t value) {
    return value > 0 && value <= std::numeric_limits<std::int32_t>::max();
  };
  if (!read_whole_integers(blanks, 2, values) || !in_range(values[0]) || !in_range(values[1]))
    throw std::runtime_error("Failed to parse positive AccelMax limits from Epson controller: \"" +
                             escape_reply_text(payload) + "\"");
  PtpMotionLimits limits;
  // Speed is not queried: it is set to 100, the top of the 1..100 scale. AccelMax(1) and
  // AccelMax(2) give acceleration and deceleration.
  limits.speed_percent = 100;
  limits.acceleration_percent = static_cast<std::int32_t>(values[0]);
  limits.deceleration_percent = static_cast<std::int32_t>(values[1]);
  return limits;
}

void Corvend::motor_on() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  try {
    impl_->execute_statement("Motor On");
  } catch (const std::exception &error) {
    // The failure text is kept for motor_on_error and the exception passes on.
    // motors_enabled_by_session is set only after success, so disconnect switches off only motors
    // this session switched on.
    impl_->motor_on_error_text = error.what();
    throw;
  }
  impl_->motors_enabled_by_session = true;
  impl_->motor_on_error_text.clear();
}

void Corvend::motor_off() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->motor_off_locked();
  // Reached only when Motor Off succeeded; after a failure the flag stays set, and a later
  // logged-in disconnect tries Motor Off again.
  impl_->motors_enabled_by_session = false;
}

void Corvend::set_power_mode(EpsonPowerMode mode) {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  std::string word;
  switch (mode) {
  case EpsonPowerMode::LOW:
    word = "Low";
    break;
  case EpsonPowerMode::HIGH:
    word = "High";
    break;
  // Catches a value cast to EpsonPowerMode outside its two enumerators; nothing is sent then.
  default:
    throw std::invalid_argument("Unknown Epson power mode");
  }
  impl_->execute_statement("Power " + word);
  if (impl_->get_power_mode_locked() != mode)
    throw std::runtime_error("Epson controller did not enter Power " + word + " mode");
}

void Corvend::reset_controller() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->execute_statement("Reset");
}

std::string Corvend::motor_on_error() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  // Empty after a successful motor_on or a new connect; it takes the lock, so it waits behind a
  // running motion.
  return impl_->motor_on_error_text;
}

} // namespace epson
