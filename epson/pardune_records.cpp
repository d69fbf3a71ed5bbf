// Telemetry records: fields cut out of one record, status records, and six-axis samples that may
// be spread over several records. Pure text; the receive thread feeds it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "epson/number_text.hpp"
#include "epson/pardune_impl.hpp"

namespace epson {

namespace {

const std::string pose_keys[6] = {"X", "Y", "Z", "U", "V", "W"};
const std::string joint_keys[6] = {"J1agl", "J2agl", "J3agl", "J4agl", "J5agl", "J6agl"};

bool is_sample_key(const std::string &key) {
  return std::find(std::begin(pose_keys), std::end(pose_keys), key) != std::end(pose_keys) ||
         std::find(std::begin(joint_keys), std::end(joint_keys), key) != std::end(joint_keys);
}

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

using RecordFields = std::map<std::string, double>;

// Every field of the record, key to value, the last duplicate winning. Throws when a value of a
// field with a non-empty key does not convert; nothing outside the returned map is touched.
RecordFields read_fields(const std::string &record) {
  RecordFields fields;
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

} // namespace

std::string strip_whitespace(const std::string &text) {
  std::string stripped;
  stripped.reserve(text.size());
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      stripped.push_back(c);
  return stripped;
}

void Pardune::Impl::parse_record(const std::string &record) {
  const RecordFields fields = read_fields(record);

  if (fields.count("STAT") != 0) {
    static const std::pair<const char *, const char *> status_keys[] = {
        {"STAT", "stat"},
        {"SYSERR", "system_error"},
        {"CTRLDEV", "control_device"},
        {"ROBOTINFO", "robot_info"},
        {"CTRLINFO", "ctrl_info"}};
    ControllerStatusMap status;
    for (const auto &[wire_key, status_key] : status_keys) {
      const auto found = fields.find(wire_key);
      // A missing key, or a value no 64-bit integer holds, drops the record: the cache keeps the
      // last status that made sense.
      if (found == fields.end() || !fits_int64(found->second))
        return;
      status[status_key] = static_cast<std::int64_t>(found->second);
    }
    const auto bit = [](std::int64_t word, int index) -> std::int64_t {
      return (static_cast<std::uint64_t>(word) >> index) & 1U;
    };
    status["emergency_stopped"] = bit(status["ctrl_info"], 8);
    status["safeguard_open"] = bit(status["ctrl_info"], 9);
    status["teach_mode"] = bit(status["stat"], 19);

    std::lock_guard<std::mutex> lock(status_mutex);
    cached_status = std::move(status);
    status_time = Clock::now();
    has_status_flag = true;
    return;
  }

  // An X starts a new sample: fragments of an unfinished one are dropped.
  if (fields.count("X") != 0)
    pending_fields.clear();
  for (const auto &[key, value] : fields)
    if (is_sample_key(key))
      pending_fields[key] = value;

  TelemetrySample sample;
  for (std::size_t n = 0; n < 6; ++n) {
    const auto joint = pending_fields.find(joint_keys[n]);
    const auto pose = pending_fields.find(pose_keys[n]);
    if (joint == pending_fields.end() || pose == pending_fields.end())
      return;
    sample.joint_positions[n] = joint->second;
    sample.tcp_pose[n] = pose->second;
  }
  {
    std::lock_guard<std::mutex> lock(sample_mutex);
    cached_sample = sample;
    sample_time = Clock::now();
    has_sample_flag = true;
  }
  sample_cv.notify_all();
  pending_fields.clear();
}

void Pardune::Impl::handle_record(const std::string &record) {
  try {
    parse_record(record);
  } catch (const std::exception &) {
    pending_fields.clear();
  }
}

bool Pardune::Impl::take_record(std::string &record) {
  const auto data = read_buffer.data();
  const char *begin = static_cast<const char *>(data.data());
  const char *end = begin + data.size();
  const char *cr = std::find(begin, end, '\r');
  if (cr == end)
    return false;
  record.assign(begin, cr);
  read_buffer.consume(static_cast<std::size_t>(cr - begin) + 1);
  return true;
}

} // namespace epson
