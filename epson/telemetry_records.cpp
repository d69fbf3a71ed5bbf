// Telemetry records as text: fields, status maps and samples.

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "epson/number_text.hpp"
#include "epson/telemetry_records.hpp"

namespace epson {

namespace {

const std::string kPoseKeys[6] = {"X", "Y", "Z", "U", "V", "W"};
const std::string kJointKeys[6] = {"J1agl", "J2agl", "J3agl", "J4agl", "J5agl", "J6agl"};

// Truncation toward zero is defined only for finite values inside the signed 64-bit range:
// -2^63 itself is representable, 2^63 is not.
bool fits_int64(double value) {
  return std::isfinite(value) && value >= -0x1p63 && value < 0x1p63;
}

// The value rule: std::stod's reading in the classic locale; no number, or one out of range,
// fails the record.
double read_value(const std::string &text) {
  const std::optional<double> value = read_double_prefix(text);
  if (!value)
    throw std::invalid_argument("telemetry value is not a number");
  return *value;
}

} // namespace

TelemetryFields read_record_fields(const std::string &record) {
  TelemetryFields fields;
  std::size_t start = 0;
  while (start < record.size()) {
    std::size_t end = record.find(';', start);
    if (end == std::string::npos)
      end = record.size();
    // Searched within the field only: a long record of fields without "=" stays linear.
    const std::size_t equals = static_cast<std::size_t>(
        std::find(record.begin() + start, record.begin() + end, '=') - record.begin());
    if (equals < end) {
      std::string key = strip_whitespace(record.substr(start, equals - start));
      if (!key.empty())
        fields[std::move(key)] = read_value(record.substr(equals + 1, end - equals - 1));
    }
    start = end + 1;
  }
  return fields;
}

std::string strip_whitespace(const std::string &text) {
  std::string stripped;
  stripped.reserve(text.size());
  // The six bytes themselves rather than isspace(), whose answer follows the process's locale.
  for (const char c : text)
    if (std::string_view(" \t\n\v\f\r").find(c) == std::string_view::npos)
      stripped.push_back(c);
  return stripped;
}

bool is_sample_key(const std::string &key) {
  return std::find(std::begin(kPoseKeys), std::end(kPoseKeys), key) != std::end(kPoseKeys) ||
         std::find(std::begin(kJointKeys), std::end(kJointKeys), key) != std::end(kJointKeys);
}

std::optional<ControllerStatusMap> status_from_fields(const TelemetryFields &fields) {
  static const std::pair<const char *, const char *> kStatusKeys[] = {
      {"STAT", "stat"},
      {"SYSERR", "system_error"},
      {"CTRLDEV", "control_device"},
      {"ROBOTINFO", "robot_info"},
      {"CTRLINFO", "ctrl_info"}};
  ControllerStatusMap status;
  for (const auto &[wire_key, status_key] : kStatusKeys) {
    const auto found = fields.find(wire_key);
    // A missing key, or a value no 64-bit integer holds, drops the record: the cache keeps the
    // last status that made sense.
    if (found == fields.end() || !fits_int64(found->second))
      return std::nullopt;
    status[status_key] = static_cast<std::int64_t>(found->second);
  }
  const auto bit = [](std::int64_t word, int index) -> std::int64_t {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(word) >> index) & 1U);
  };
  status["emergency_stopped"] = bit(status["ctrl_info"], 8);
  status["safeguard_open"] = bit(status["ctrl_info"], 9);
  status["teach_mode"] = bit(status["stat"], 19);
  return status;
}

std::optional<TelemetrySample> sample_from_fields(const TelemetryFields &fields) {
  TelemetrySample sample;
  for (std::size_t n = 0; n < 6; ++n) {
    const auto joint = fields.find(kJointKeys[n]);
    const auto pose = fields.find(kPoseKeys[n]);
    if (joint == fields.end() || pose == fields.end())
      return std::nullopt;
    sample.joint_positions[n] = joint->second;
    sample.tcp_pose[n] = pose->second;
  }
  return sample;
}

} // namespace epson
