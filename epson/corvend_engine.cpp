// Request/reply engine of the command client: one request line out, reply lines in until the one
// that answers it, failures raised as exceptions.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "epson/corvend_impl.hpp"

namespace epson {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const std::string login_request_start = "$Login,";

std::string reply_too_long() {
  return "reply longer than " + std::to_string(max_reply_bytes) + " bytes";
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

Clock::time_point saturating_deadline(std::chrono::milliseconds timeout) {
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room)
    return Clock::time_point::max();
  return now + timeout;
}

Corvend::Impl::Impl() { reply_buffer.prepare(128); }

std::string expected_reply_prefix(const std::string &request) {
  const std::size_t comma = request.find(',');
  const std::size_t end = comma == std::string::npos ? request.size() : comma;
  return "#" + (end > 1 ? request.substr(1, end - 1) : std::string());
}

std::string redact_request(const std::string &request) {
  if (starts_with(request, login_request_start))
    return login_request_start + "<redacted>";
  return request;
}

std::string lowercase_without_blanks(const std::string &text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isspace(byte))
      compact.push_back(static_cast<char>(std::tolower(byte)));
  }
  return compact;
}

std::int64_t parse_int_reply(const std::string &text) {
  const std::string compact = lowercase_without_blanks(text);
  if (compact == "true")
    return 1;
  if (compact == "false")
    return 0;
  const auto fail = [&text]() {
    return std::runtime_error("Failed to parse controller status value as an integer: \"" + text +
                              "\"");
  };
  // strtoll would skip leading blanks and accept an empty digit run; both are excluded above or
  // checked here, so only a whole, in-range integer passes.
  if (compact.empty())
    throw fail();
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(compact.c_str(), &end, 0);
  if (end == compact.c_str() || *end != '\0' || errno == ERANGE)
    throw fail();
  return static_cast<std::int64_t>(value);
}

std::string format_point(const std::vector<double> &values) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(15) << "XY(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0)
      text << ',';
    text << values[i];
  }
  text << ')';
  return text.str();
}

std::vector<double> read_doubles(const std::string &payload) {
  std::string blanks = payload;
  std::replace(blanks.begin(), blanks.end(), ',', ' ');
  std::istringstream stream(blanks);
  stream.imbue(std::locale::classic());
  std::vector<double> values;
  values.reserve(12);
  double value = 0.0;
  while (stream >> value)
    values.push_back(value);
  return values;
}

void Corvend::Impl::write_request(const std::string &request) {
  const std::string line = request + line_terminator;
  std::lock_guard<std::mutex> lock(write_mutex);
  asio::write(socket, asio::buffer(line));
}

void Corvend::Impl::command(const std::string &request, std::chrono::milliseconds timeout) {
  if (!connected.load() || !socket.is_open())
    throw std::runtime_error("command() was called but socket not connected");
  write_request(request);
  last_command = request;

  const std::string prefix = expected_reply_prefix(request);
  std::string line = read_reply(timeout);
  for (;;) {
    if (line.empty())
      throw std::runtime_error("Empty response from Epson controller");
    if (starts_with(line, prefix)) {
      last_reply = line;
      validate_reply(last_reply, request);
      return;
    }
    if (deliver_to_pending_control(line)) {
      line = read_reply(timeout);
      continue;
    }
    if (line[0] == '!') {
      last_reply = line;
      validate_reply(last_reply, request);
      return; // not reached: a failure line always raises
    }
    throw std::runtime_error("Unexpected Epson response while waiting for " + prefix + ": " + line);
  }
}

void Corvend::Impl::execute_statement(const std::string &statement) {
  command("$Execute,\"" + statement + "\"", command_timeout);
}

std::string Corvend::Impl::execute_print(const std::string &statement) {
  execute_statement(statement);
  const std::size_t first = last_reply.find('"');
  const std::size_t last = last_reply.rfind('"');
  if (first == std::string::npos || first == last)
    throw std::runtime_error("Unexpected Execute response: " + last_reply);
  return last_reply.substr(first + 1, last - first - 1);
}

bool Corvend::Impl::buffer_holds_line() const {
  const auto data = reply_buffer.data();
  const char *begin = static_cast<const char *>(data.data());
  const char *end = begin + data.size();
  return std::search(begin, end, line_terminator.begin(), line_terminator.end()) != end;
}

std::string Corvend::Impl::take_line() {
  const auto data = reply_buffer.data();
  const char *begin = static_cast<const char *>(data.data());
  const char *end = begin + data.size();
  const char *newline = std::find(begin, end, '\n');
  std::string line(begin, newline);
  reply_buffer.consume(static_cast<std::size_t>(newline - begin) + 1);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

std::string Corvend::Impl::read_reply(std::chrono::milliseconds timeout) {
  wait_for_line(timeout);
  std::string reply = take_line();
  while (std::count(reply.begin(), reply.end(), '"') % 2 != 0) {
    wait_for_line(timeout);
    reply += '\n';
    reply += take_line();
    // Each line is bounded by the buffer; an unbalanced quote must not let a reply grow forever.
    if (reply.size() > max_reply_bytes)
      end_session_on_read_error(reply_too_long());
  }
  return reply;
}

void Corvend::Impl::close_session() {
  boost::system::error_code ignored;
  socket.close(ignored);
  connected = false;
  logged_in = false;
  motors_enabled_by_session = false;
  // The saved tool state stays: the controller still holds the override, and only a completed
  // restore may forget what to put back.
}

void Corvend::Impl::wait_for_line(std::chrono::milliseconds timeout) {
  // Lines that arrived together with an earlier one are served without touching the socket.
  if (buffer_holds_line())
    return;

  // The deadline is the io_context's own timed run rather than a separate timer: one wait in the
  // reactor per reply instead of arming and cancelling a timer for every line.
  io_context.restart();
  bool read_done = false;
  boost::system::error_code read_error;
  asio::async_read_until(socket, reply_buffer, line_terminator,
                         [&](const boost::system::error_code &error, std::size_t) {
                           read_done = true;
                           read_error = error;
                         });
  const Clock::time_point deadline = saturating_deadline(timeout);
  while (!read_done && io_context.run_one_until(deadline) != 0) {
  }
  if (!read_done) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
    io_context.restart();
    io_context.run();
    close_session();
    throw std::runtime_error("Timed out waiting for an Epson Remote Ethernet response to " +
                             redact_request(last_command) + " after " +
                             std::to_string(timeout.count()) + " ms");
  }
  // A full buffer without a line end is reported as not_found by the read.
  if (read_error)
    end_session_on_read_error(read_error == asio::error::not_found ? reply_too_long()
                                                                   : read_error.message());
}

void Corvend::Impl::end_session_on_read_error(const std::string &message) {
  close_session();
  throw std::runtime_error("Failed while waiting for an Epson Remote Ethernet response: " +
                           message);
}

void Corvend::Impl::validate_reply(const std::string &reply, const std::string &request) {
  if (starts_with(reply, "#")) {
    if (starts_with(reply, "#Login"))
      logged_in = true;
    else if (starts_with(reply, "#Logout"))
      logged_in = false;
    return;
  }
  std::string text = "Remote command failed: " + reply;
  const std::size_t comma = reply.find(',');
  if (comma != std::string::npos) {
    const std::size_t next = reply.find(',', comma + 1);
    const std::string code =
        reply.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    if (code == "99")
      text += " (Epson Remote Ethernet error 99: system error or communication error; no motion "
              "error code was returned)";
  }
  text += " (command: " + redact_request(request) + ")";
  throw std::runtime_error(text);
}

bool Corvend::Impl::deliver_to_pending_control(const std::string &line) {
  std::lock_guard<std::mutex> lock(pending_control_mutex);
  if (pending_control_prefix.empty() || line.empty())
    return false;
  // A failure line is routed by its command word: "!Pause" or "!Continue" answers the waiting
  // control request, while "!Execute" still belongs to the motion being read.
  const std::string failure_prefix = "!" + pending_control_prefix.substr(1);
  if (!starts_with(line, pending_control_prefix) && !starts_with(line, failure_prefix))
    return false;
  pending_control_reply = line;
  pending_control_cv.notify_one();
  return true;
}

void Corvend::Impl::send_control_command(const std::string &request) {
  if (!motion_in_progress.load()) {
    std::lock_guard<std::timed_mutex> lock(connection_mutex);
    command(request, command_timeout);
    return;
  }

  std::unique_lock<std::mutex> lock(pending_control_mutex);
  if (!pending_control_prefix.empty())
    throw std::runtime_error("Another Epson motion-control command is pending");
  pending_control_prefix = expected_reply_prefix(request);
  pending_control_reply.clear();
  const auto forget_pending = [this]() {
    pending_control_prefix.clear();
    pending_control_reply.clear();
  };
  try {
    write_request(request);
  } catch (...) {
    forget_pending();
    throw;
  }
  pending_control_cv.wait_for(lock, control_reply_timeout,
                              [this]() { return !pending_control_reply.empty(); });
  const std::string reply = pending_control_reply;
  forget_pending();
  if (reply.empty())
    throw std::runtime_error("Timed out waiting for Epson response to " + request);
  validate_reply(reply, request);
}

void Corvend::pause() { impl->send_control_command("$Pause"); }
void Corvend::continue_motion() { impl->send_control_command("$Continue"); }

} // namespace epson
