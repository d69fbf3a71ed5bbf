#pragma once

// The text of the Remote Ethernet command protocol, with no socket: request lines, how a reply
// line is told apart, the failure text, printed payloads, and how controller bytes are quoted in
// messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace epson {

// Ends every request line and every reply line.
constexpr std::string_view kLineTerminator = "\r\n";

// --- requests ---
std::string login_request(const std::string &password);
std::string logout_request();
std::string pause_request();
std::string continue_request();
// "$Execute," + the statement in double quotes.
std::string execute_request(const std::string &statement);
// "#" followed by the request's command word (text after "$" up to the first "," or the end).
std::string expected_reply_prefix(const std::string &request);
// Login requests show "$Login,<redacted>" in every message.
std::string redact_request(const std::string &request);

// --- replies ---
enum class ReplyKind {
  empty,   // an empty line
  answer,  // begins with the expected prefix
  failure, // begins with "!"
  other,   // anything else
};
ReplyKind classify_reply(const std::string &line, const std::string &expected_prefix);

// A line whose double quotes do not balance continues on the next line.
bool reply_is_complete(const std::string &reply);

// "Remote command failed: <reply>", the error-99 sentence when the code field is exactly 99, and
// " (command: <request>)", the request redacted and the reply escaped.
std::string failure_message(const std::string &reply, const std::string &request);

// The printed text between the first and the last double quote; false when there are fewer than
// two quotes.
bool print_payload(const std::string &reply, std::string &payload);

// Items of a printed list, separated by commas or white space.
std::vector<std::string> split_items(const std::string &payload);

// Controller bytes as they may appear inside an exception message: printable ASCII and the LF that
// joins a continued reply as they are, every other byte (control characters, NUL, DEL, anything
// not ASCII) as \xNN, so that a message always reaches Python whole and as text.
std::string escape_reply_text(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);

// "<host>:<port>": how messages and console lines name a controller port (the command client's
// and the telemetry receiver's alike).
std::string endpoint_text(const std::string &host, std::uint16_t port);

} // namespace epson
