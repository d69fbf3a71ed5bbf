/*
 * Converts numbers to and from text with the classic "C" conventions, whatever the global C++
 * locale or the C library's LC_NUMERIC says. Writers share a stream made by classic_output, and
 * the stream readers share classic_input. read_double_prefix goes through strtod_l with a cached
 * "C" locale instead. The readers differ in strictness: read_doubles stops silently at the first
 * bad token, while parse_int_reply throws unless the whole compacted text converts.
 */
#include "epson/number_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <locale.h>

#include "epson/remote_protocol.hpp"

namespace epson {

namespace {

// Imbuing the classic locale fixes "." as the decimal point and turns off digit grouping, so
// 1234.5 prints as "1234.5" under any global locale.
std::ostringstream classic_output() {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  return text;
}

std::istringstream classic_input(const std::string &text) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  return stream;
}

// strtod follows LC_NUMERIC of the C library, which Python's locale.setlocale changes.
locale_t c_numeric_locale() {
  // A function-local static, so it is created on the first call and then shared by every later
  // call.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

} // namespace

std::string format_general(double value, int significant_digits) {
  std::ostringstream text = classic_output();
  // With the default float field the precision counts significant digits: (0.1, 17) gives
  // "0.10000000000000001" and (1e20, 15) gives "1e+20".
  text << std::setprecision(significant_digits) << value;
  return text.str();
}

std::string format_number_list(const std::vector<double> &values, int significant_digits) {
  std::ostringstream text = classic_output();
  // The precision stays set, so this one call covers every value in the loop: {1.5, -2, 100} gives
  // "1.5,-2,100".
  text << std::setprecision(significant_digits);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0)
      text << ',';
    text << values[i];
  }
  return text.str();
}

std::string format_point(const std::vector<double> &values) {
  return "XY(" + format_number_list(values, kPointDigits) + ")";
}

std::string format_fixed17(double value) {
  std::ostringstream text = classic_output();
  // std::fixed makes the precision count digits after the point, so large values keep every
  // integer digit: 1e20 prints 21 digits, the point, then 17 zeros.
  text << std::fixed << std::setprecision(17) << value;
  return text.str();
}

std::string lowercase_without_blanks(const std::string &text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    // isspace and tolower take values representable as unsigned char, so a byte above 0x7F in a
    // plain char must not reach them as a negative number.
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isspace(byte))
      compact.push_back(static_cast<char>(std::tolower(byte)));
  }
  return compact;
}

std::int64_t parse_int_reply(const std::string &text) {
  // Blanks vanish everywhere, not only at the ends: " 1 2 " reads as 12, and " True " reads as 1.
  const std::string compact = lowercase_without_blanks(text);
  if (compact == "true")
    return 1;
  if (compact == "false")
    return 0;
  const auto fail = [&text]() {
    return std::runtime_error("Failed to parse controller status value as an integer: \"" +
                              escape_reply_text(text) + "\"");
  };
  // strtoll would accept an empty digit run and stop at an embedded NUL ("1\0xyz" would read as
  // 1): only a conversion that consumed every character of the text passes.
  if (compact.empty())
    throw fail();
  errno = 0;
  char *end = nullptr;
  // Base 0 lets the prefix choose the base: "0x1f" gives 31, "010" gives 8, and "-5" gives -5.
  const long long value = std::strtoll(compact.c_str(), &end, 0);
  // "12a" fails because end stops short of the text's end, and "99999999999999999999" fails with
  // ERANGE.
  if (end == compact.c_str() || end != compact.c_str() + compact.size() || errno == ERANGE)
    throw fail();
  return static_cast<std::int64_t>(value);
}

std::vector<double> read_doubles(const std::string &payload) {
  std::string blanks = payload;
  std::replace(blanks.begin(), blanks.end(), ',', ' ');
  std::istringstream stream = classic_input(blanks);
  std::vector<double> values;
  values.reserve(12);
  double value = 0.0;
  // Extraction stops at the first token that fails and drops the rest: "1,2,abc,4" gives {1, 2}.
  while (stream >> value)
    values.push_back(value);
  return values;
}

bool read_whole_integers(const std::string &text, std::size_t count,
                         std::vector<std::int64_t> &values) {
  std::istringstream stream = classic_input(text);
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t value = 0;
    // On failure, values keeps the integers this call already appended. They follow any the caller
    // passed in, which are never cleared.
    if (!(stream >> value))
      return false;
    values.push_back(value);
  }
  // std::ws skips trailing white space, so "1 2 " with count 2 passes, while "1 2 3" fails.
  stream >> std::ws;
  return stream.eof();
}

LeadingNumbers read_leading_doubles(const std::string &payload, std::size_t count) {
  std::string blanks = payload;
  std::replace(blanks.begin(), blanks.end(), ',', ' ');
  std::istringstream stream = classic_input(blanks);
  LeadingNumbers numbers;
  numbers.values.reserve(count);
  double value = 0.0;
  while (numbers.values.size() < count && stream >> value)
    numbers.values.push_back(value);
  // rest_is_blank is tested only when all count numbers were read: "1,2" with count 3 leaves it
  // false.
  if (numbers.values.size() == count) {
    stream >> std::ws;
    numbers.rest_is_blank = stream.eof();
  }
  return numbers;
}

std::optional<double> read_single_double(const std::string &text) {
  std::istringstream stream = classic_input(text);
  double value = 0.0;
  if (!(stream >> value))
    return std::nullopt;
  stream >> std::ws;
  if (!stream.eof())
    return std::nullopt;
  return value;
}

std::optional<double> read_double_prefix(const std::string &text, std::size_t *consumed) {
  errno = 0;
  char *end = nullptr;
  // The "C" locale makes "." the decimal point even under a decimal-comma locale, so "1,5" reads
  // as 1 with one character consumed.
  const double value = strtod_l(text.c_str(), &end, c_numeric_locale());
  // errno is cleared beforehand because strtod_l sets it only on error. ERANGE rejects overflow
  // such as "1e999". consumed is written only on success.
  if (end == text.c_str() || errno == ERANGE)
    return std::nullopt;
  if (consumed != nullptr)
    *consumed = static_cast<std::size_t>(end - text.c_str());
  return value;
}

} // namespace epson
