#pragma once

// Numbers written into SPEL+ statements and read from printed replies or telemetry records. All of
// it ignores the process's locale: a Python application that switches to a locale with a decimal
// comma must still send XY(0.5,...) and read 1.5 as one and a half.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace epson {

// Significant digits of the tool point text, and of the numbers that must survive the trip to the
// controller exactly (controller IK query, safety cuboid).
constexpr int kPointDigits = 15;
constexpr int kExactDigits = 17;

// --- writing ---

// The stream's general format with `significant_digits` digits (fixed or exponent notation as
// the general format chooses), "." as decimal point, no grouping.
std::string format_general(double value, int significant_digits);
// The values in the general format, separated by "," without blanks.
std::string format_number_list(const std::vector<double> &values, int significant_digits);
// Point text of a native tool point, e.g. XY(0,0,100,0,0,0) (15 significant digits).
std::string format_point(const std::vector<double> &values);
// Fixed notation with 17 digits after the decimal point, e.g. 250.00000000000000000.
std::string format_fixed17(double value);

// --- reading ---

// Every white-space character removed, the rest lower-cased: how printed words are compared.
std::string lowercase_without_blanks(const std::string &text);

// A printed integer: blanks removed everywhere, "true"/"false" as 1/0, otherwise the whole text
// as a signed 64-bit integer with a base prefix (0x hexadecimal, leading 0 octal). Anything left
// over, an embedded NUL included, fails with "Failed to parse controller status value as an
// integer: \"<text>\"" (the text quoted with escape_reply_text).
std::int64_t parse_int_reply(const std::string &text);

// Reads numbers one after another by stream extraction (commas count as blanks) until the first
// that does not read.
std::vector<double> read_doubles(const std::string &payload);

// Reads `count` integers by stream extraction into `values`; true only when they all read and
// nothing but white space follows.
bool read_whole_integers(const std::string &text, std::size_t count,
                         std::vector<std::int64_t> &values);

// Up to `count` numbers by stream extraction (commas count as blanks), stopping at the first that
// does not read; `rest_is_blank` tells whether only white space follows what was read.
struct LeadingNumbers {
  std::vector<double> values;
  bool rest_is_blank = false;
};
LeadingNumbers read_leading_doubles(const std::string &payload, std::size_t count);

// One number by stream extraction, then only white space up to the end of the text.
std::optional<double> read_single_double(const std::string &text);

// The conversion std::stod makes (leading white space skipped, the longest prefix that reads as a
// floating-point number, infinity and NaN included, the rest ignored), in the classic locale.
// Empty when no prefix reads or the value is out of range. `consumed` (when given) receives the
// number of characters read, leading white space included.
std::optional<double> read_double_prefix(const std::string &text, std::size_t *consumed = nullptr);

} // namespace epson
