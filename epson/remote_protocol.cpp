/*
 * Builds the request lines of the Remote Ethernet command protocol and reads its reply lines as
 * plain strings, with no socket. expected_reply_prefix derives from a request the prefix that
 * classify_reply then tests reply lines against. reply_is_complete says whether unbalanced quotes
 * still need a further line, and print_payload and split_items take the printed values out of an
 * answer. failure_message goes through redact_request and escape_reply_text, so a login password
 * stays out of error text and controller bytes stay printable.
 */
#include "epson/remote_protocol.hpp"

#include <algorithm>
#include <cctype>

namespace epson {

namespace {

constexpr std::string_view kLoginRequestStart = "$Login,";

} // namespace

// substr clamps to the text, so a text shorter than the prefix just compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string login_request(const std::string &password) {
  return std::string(kLoginRequestStart) + password;
}
std::string logout_request() { return "$Logout"; }
std::string pause_request() { return "$Pause"; }
std::string continue_request() { return "$Continue"; }

std::string execute_request(const std::string &statement) {
  std::string request;
  // 11 is the ten characters of $Execute," plus the closing quote.
  request.reserve(statement.size() + 11);
  request += "$Execute,\"";
  request += statement;
  request += '"';
  return request;
}

std::string expected_reply_prefix(const std::string &request) {
  // "$Execute,\"Go P1\"" gives "#Execute", and "$Logout", with no comma, gives "#Logout". The
  // first character is skipped whatever it is.
  const std::size_t comma = request.find(',');
  const std::size_t end = comma == std::string::npos ? request.size() : comma;
  return "#" + (end > 1 ? request.substr(1, end - 1) : std::string());
}

std::string redact_request(const std::string &request) {
  if (starts_with(request, kLoginRequestStart))
    return std::string(kLoginRequestStart) + "<redacted>";
  return request;
}

ReplyKind classify_reply(const std::string &line, const std::string &expected_prefix) {
  if (line.empty())
    return ReplyKind::empty;
  // The expected prefix is tested before the "!" test.
  if (starts_with(line, expected_prefix))
    return ReplyKind::answer;
  if (line[0] == '!')
    return ReplyKind::failure;
  return ReplyKind::other;
}

bool reply_is_complete(const std::string &reply) {
  // A line like #Execute,"1 2 holds one quote, so it is incomplete and waits for more.
  return std::count(reply.begin(), reply.end(), '"') % 2 == 0;
}

std::string failure_message(const std::string &reply, const std::string &request) {
  std::string text = "Remote command failed: " + escape_reply_text(reply);
  const std::size_t comma = reply.find(',');
  if (comma != std::string::npos) {
    // The code is the text between the first and second comma: both "!Execute,99" and
    // "!Execute,99,1" give "99".
    const std::size_t next = reply.find(',', comma + 1);
    const std::string code =
        reply.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    if (code == "99")
      text += " (Epson Remote Ethernet error 99: system error or communication error; no motion "
              "error code was returned)";
  }
  text += " (command: " + redact_request(request) + ")";
  return text;
}

bool print_payload(const std::string &reply, std::string &payload) {
  const std::size_t first = reply.find('"');
  const std::size_t last = reply.rfind('"');
  // first == last means the reply holds exactly one quote.
  if (first == std::string::npos || first == last)
    return false;
  payload.assign(reply, first + 1, last - first - 1);
  return true;
}

std::vector<std::string> split_items(const std::string &payload) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : payload) {
    // A run of separators yields no empty item: "1, 2,,3" gives "1", "2" and "3".
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!item.empty())
        items.push_back(std::move(item));
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  if (!item.empty())
    items.push_back(std::move(item));
  return items;
}

std::string escape_reply_text(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // LF stays: it is the engine's own join of a reply continued over several lines.
    if ((byte >= 0x20 && byte < 0x7f) || c == '\n') {
      escaped.push_back(c);
    } else {
      // Lower-case hex from the high and then the low nibble: byte 0x1b becomes \x1b. The reserve
      // above covers only the unescaped length, so escapes grow the string.
      escaped += "\\x";
      escaped.push_back(digits[byte >> 4]);
      escaped.push_back(digits[byte & 0x0f]);
    }
  }
  return escaped;
}

std::string endpoint_text(const std::string &host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

} // namespace epson
