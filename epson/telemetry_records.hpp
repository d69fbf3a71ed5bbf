#pragma once

// Telemetry records as text, without a socket: one record cut into its fields, the status map of
// a status record, and the sample that a set of fields completes.

#include <map>
#include <optional>
#include <string>

#include "epson/pardune.hpp"

namespace epson {

// Key to value, the last duplicate of a key winning.
using TelemetryFields = std::map<std::string, double>;

// Every white-space byte removed, wherever it stands (the key rule of a field).
std::string strip_whitespace(const std::string &text);

// The fields of one record (without its CR): cut at ";", each field at its first "="; a field
// without "=" or with an empty key is skipped. Every value is read as std::stod reads it, in the
// classic locale; one that does not read, or is out of range, throws std::invalid_argument.
TelemetryFields read_record_fields(const std::string &record);

// The status map of a record that holds STAT, with its three derived flags; empty when one of
// the five status keys is missing or its value is no finite number inside the signed 64-bit
// range.
std::optional<ControllerStatusMap> status_from_fields(const TelemetryFields &fields);

// X, Y, Z, U, V, W and J1agl .. J6agl: the keys that make up a sample.
bool is_sample_key(const std::string &key);

// The sample that `fields` hold; empty unless all twelve sample keys are there.
std::optional<TelemetrySample> sample_from_fields(const TelemetryFields &fields);

} // namespace epson
