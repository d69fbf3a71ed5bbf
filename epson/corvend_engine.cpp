// Request/reply engine of the command client: one request line out, reply lines in until the one
// that answers it, failures raised as exceptions.

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/write.hpp>

#include "common/console.hpp"
#include "epson/corvend_impl.hpp"

namespace epson {

namespace asio = boost::asio;

namespace {

std::string reply_too_long() {
  return "reply longer than " + std::to_string(kMaxReplyBytes) + " bytes";
}

} // namespace

Corvend::Impl::Impl() { reply_buffer.prepare(128); }

void Corvend::Impl::write_request(const std::string &request) {
  std::string line;
  line.reserve(request.size() + line_terminator.size());
  line += request;
  line += line_terminator;
  std::lock_guard<std::mutex> lock(write_mutex);
  asio::write(socket, asio::buffer(line));
}

Corvend::Impl::Received Corvend::Impl::receive_without_waiting(boost::system::error_code &error) {
  const std::size_t room = reply_buffer.max_size() - reply_buffer.size();
  if (room == 0)
    return Received::nothing;
  const auto space = reply_buffer.prepare(std::min(room, kReceiveChunkBytes));
  for (;;) {
    const ssize_t count = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (count > 0) {
      reply_buffer.commit(static_cast<std::size_t>(count));
      return Received::data;
    }
    if (count == 0) {
      error = asio::error::eof;
      return Received::end_of_stream;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return Received::nothing;
    error = boost::system::error_code(errno, boost::system::system_category());
    return Received::failed;
  }
}

void Corvend::Impl::report_stale_lines(std::size_t count, const std::string &first,
                                       const std::string &received) {
  tarvex::print_error_line("Dropped " + std::to_string(count) +
                           " stale Epson reply line(s) received " + received +
                           "; the first was: " + escape_reply_text(first));
}

void Corvend::Impl::drop_stale_lines(const std::string &request) {
  // Bytes that reached the socket but were never read are as stale as buffered ones: they are
  // pulled in without waiting, so that a duplicated reply cannot slip past. A closed or broken
  // connection is left for the read after the request to report.
  // A peer that never stops sending would keep this loop going with the connection held and no
  // time-out running: more than a full buffer of lines nobody asked for ends the session instead.
  std::size_t dropped = 0;
  std::size_t drained_bytes = 0;
  std::string first;
  for (;;) {
    const bool was_full = reply_buffer.size() == reply_buffer.max_size();
    const std::size_t size_before = reply_buffer.size();
    boost::system::error_code ignored;
    const Received received = receive_without_waiting(ignored);
    if (received == Received::data)
      drained_bytes += reply_buffer.size() - size_before;
    while (buffer_holds_line()) {
      std::string line = take_line();
      // The answer of a pause or continue sent during a motion may arrive between two requests
      // of that motion; it still belongs to its waiting caller.
      if (deliver_to_pending_control(line))
        continue;
      if (dropped++ == 0)
        first = std::move(line);
    }
    // A full buffer read nothing: go on once dropping its lines made room (a flood longer than
    // the buffer), not when it holds one over-long line, which the reply read reports.
    const bool made_room = was_full && reply_buffer.size() < reply_buffer.max_size();
    if (received != Received::data && !made_room)
      break;
    if (drained_bytes > kReplyBufferBytes) {
      if (dropped != 0)
        report_stale_lines(dropped, first, "before " + redact_request(request));
      end_session_on_read_error("unsolicited lines did not stop after " +
                                std::to_string(kReplyBufferBytes) + " bytes before " +
                                redact_request(request));
    }
  }
  partial_line_is_stale = reply_buffer.size() != 0;
  if (dropped != 0)
    report_stale_lines(dropped, first, "before " + redact_request(request));
}

void Corvend::Impl::command(const std::string &request, std::chrono::milliseconds timeout) {
  if (!connected.load() || !socket.is_open())
    throw std::runtime_error("command() was called but socket not connected");
  drop_stale_lines(request);
  write_request(request);
  // Kept for messages only, which show a login redacted anyway: the password is not kept for the
  // rest of the session.
  last_command = redact_request(request);

  const std::string prefix = expected_reply_prefix(request);
  for (std::string line = read_reply(timeout);; line = read_reply(timeout)) {
    const ReplyKind kind = classify_reply(line, prefix);
    if (kind == ReplyKind::empty)
      throw std::runtime_error("Empty response from Epson controller");
    if (kind == ReplyKind::answer) {
      last_reply = std::move(line);
      validate_reply(last_reply, request);
      return;
    }
    // The answer of a pause or continue sent during a motion belongs to its waiting caller, a
    // failure of theirs included.
    if (deliver_to_pending_control(line))
      continue;
    if (kind == ReplyKind::failure) {
      last_reply = std::move(line);
      throw std::runtime_error(failure_message(last_reply, request));
    }
    throw std::runtime_error("Unexpected Epson response while waiting for " + prefix + ": " +
                             escape_reply_text(line));
  }
}

void Corvend::Impl::execute_statement(const std::string &statement) {
  command(execute_request(statement), kCommandTimeout);
}

std::string Corvend::Impl::execute_print(const std::string &statement) {
  execute_statement(statement);
  std::string payload;
  if (!print_payload(last_reply, payload))
    throw std::runtime_error("Unexpected Execute response: " + escape_reply_text(last_reply));
  return payload;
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
  if (partial_line_is_stale) {
    partial_line_is_stale = false;
    if (!deliver_to_pending_control(reply))
      report_stale_lines(1, reply, "before " + redact_request(last_command));
    wait_for_line(timeout);
    reply = take_line();
  }
  while (!reply_is_complete(reply)) {
    wait_for_line(timeout);
    reply += '\n';
    reply += take_line();
    // Each line is bounded by the buffer; an unbalanced quote must not let a reply grow forever.
    if (reply.size() > kMaxReplyBytes)
      end_session_on_read_error(reply_too_long());
  }
  return reply;
}

boost::system::error_code Corvend::Impl::close_socket() {
  std::lock_guard<std::mutex> lock(write_mutex);
  boost::system::error_code error;
  socket.close(error);
  return error;
}

void Corvend::Impl::close_session(const std::string &failure) {
  close_socket();
  connected = false;
  logged_in = false;
  // The motor flag and the saved tool state stay: the controller still has its motors on and
  // holds the override, and only a completed Motor Off or restore may forget them.
  fail_pending_control([&failure](const std::string &) { return failure; });
}

void Corvend::Impl::fail_pending_control(
    const std::function<std::string(const std::string &)> &failure_for) {
  std::lock_guard<std::mutex> lock(pending_control_mutex);
  // A reply already handed over still reaches its caller.
  if (pending_control_request.empty() || !pending_control_reply.empty())
    return;
  pending_control_failure = failure_for(pending_control_request);
  pending_control_cv.notify_all();
}

void Corvend::Impl::wait_for_line(std::chrono::milliseconds timeout) {
  // Lines that arrived together with an earlier one are served without touching the socket.
  if (buffer_holds_line())
    return;
  try {
    receive_line_before(saturating_deadline(timeout), [this, timeout]() {
      return "Timed out waiting for an Epson Remote Ethernet response to " +
             redact_request(last_command) + " after " + std::to_string(timeout.count()) + " ms";
    });
  } catch (const TimedWaitExpired &expired) {
    close_session(expired.what());
    throw;
  }
}

void Corvend::Impl::receive_line_before(SteadyClock::time_point deadline,
                                        const std::function<std::string()> &expiry_message) {
  while (!buffer_holds_line()) {
    const std::size_t room = reply_buffer.max_size() - reply_buffer.size();
    if (room == 0)
      end_session_on_read_error(reply_too_long());
    const auto space = reply_buffer.prepare(std::min(room, kReceiveChunkBytes));
    boost::system::error_code error;
    const std::size_t received =
        receive_before(socket, space.data(), space.size(), deadline, expiry_message, error);
    if (error)
      end_session_on_read_error(error.message());
    reply_buffer.commit(received);
  }
}

void Corvend::Impl::end_session_on_read_error(const std::string &message) {
  const std::string failure =
      "Failed while waiting for an Epson Remote Ethernet response: " + message;
  close_session(failure);
  throw std::runtime_error(failure);
}

void Corvend::Impl::validate_reply(const std::string &reply, const std::string &request) {
  if (starts_with(reply, "#")) {
    if (starts_with(reply, "#Login"))
      logged_in = true;
    else if (starts_with(reply, "#Logout"))
      logged_in = false;
    return;
  }
  throw std::runtime_error(failure_message(reply, request));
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
  // With no motion running, a pause or continue is an ordinary request that waits its turn. A
  // motion may take the connection before it does, though, and then it must not wait for that
  // motion to end: being sent during a motion is what it is for. The connection is therefore
  // tried in short waits, with the motion flag looked at between them.
  std::unique_lock<std::timed_mutex> connection(connection_mutex, std::defer_lock);
  while (!motion_in_progress.load()) {
    if (connection.try_lock_for(kControlConnectionPoll)) {
      // No motion can start while this thread holds the connection.
      command(request, kCommandTimeout);
      return;
    }
  }
  send_control_during_motion(request);
}

void Corvend::Impl::send_control_during_motion(const std::string &request) {
  std::unique_lock<std::mutex> pending(pending_control_mutex);
  if (!pending_control_request.empty())
    throw std::runtime_error("Another Epson motion-control command is pending");
  pending_control_request = request;
  pending_control_prefix = expected_reply_prefix(request);
  pending_control_reply.clear();
  pending_control_failure.clear();
  // No pending request outlives its call, whichever way the call ends.
  const auto forget_pending = [this]() {
    pending_control_request.clear();
    pending_control_prefix.clear();
    pending_control_reply.clear();
    pending_control_failure.clear();
  };
  std::string reply;
  try {
    write_request(request);
    reply = wait_for_control_reply(pending, saturating_deadline(kControlReplyTimeout), request);
  } catch (...) {
    if (!pending.owns_lock())
      pending.lock();
    forget_pending();
    throw;
  }
  forget_pending();
  pending.unlock();
  if (reply.empty())
    throw std::runtime_error("Timed out waiting for Epson response to " + request);
  validate_reply(reply, request);
}

std::string Corvend::Impl::wait_for_control_reply(std::unique_lock<std::mutex> &pending,
                                                  SteadyClock::time_point deadline,
                                                  const std::string &request) {
  for (;;) {
    pending_control_cv.wait_until(pending, deadline, [this]() {
      return !pending_control_reply.empty() || !pending_control_failure.empty() ||
             !motion_in_progress.load();
    });
    // The request went out, so "not connected" would be wrong: it raises what ended the
    // connection, in the words the call that met it got.
    if (!pending_control_failure.empty())
      throw std::runtime_error(pending_control_failure);
    if (!pending_control_reply.empty() || SteadyClock::now() >= deadline)
      return pending_control_reply;
    // The motion that read replies for this request has returned, and its reply may come later
    // still: read it here once the connection is free. The connection comes before
    // pending_control_mutex in the lock order, so the latter is let go first. Whoever holds the
    // connection meanwhile hands the reply over as it reads, or ends the connection and with it
    // this wait, which the next pass sees.
    pending.unlock();
    {
      std::unique_lock<std::timed_mutex> connection(connection_mutex, std::defer_lock);
      const auto give_up = std::min(deadline, SteadyClock::now() + kControlConnectionPoll);
      if (connection.try_lock_until(give_up))
        read_pending_control_reply(deadline, request);
    }
    pending.lock();
  }
}

void Corvend::Impl::read_pending_control_reply(SteadyClock::time_point deadline,
                                               const std::string &request) {
  {
    std::lock_guard<std::mutex> lock(pending_control_mutex);
    if (!pending_control_reply.empty() || !pending_control_failure.empty())
      return;
  }
  // Every end of the connection fails the pending request before it lets the connection go, so
  // a closed one is not met here; should it be, it is not read.
  if (!connected.load() || !socket.is_open())
    throw std::runtime_error("Epson Remote Ethernet connection to " + endpoint_text(host, port) +
                             " ended while waiting for Epson response to " + request);
  // No request is outstanding: a line that does not answer the pending one answers nothing.
  std::size_t dropped = 0;
  std::string first;
  try {
    for (;;) {
      receive_line_before(deadline, []() { return std::string(); });
      std::string line = take_line();
      // Whatever part of a line was buffered when the last request was written is taken now.
      partial_line_is_stale = false;
      if (deliver_to_pending_control(line))
        break;
      if (dropped++ == 0)
        first = std::move(line);
    }
  } catch (const TimedWaitExpired &) {
    // The caller finds no reply and reports the time-out; the session stays open.
  }
  if (dropped != 0)
    report_stale_lines(dropped, first, "while waiting for the reply to " + request);
}

void Corvend::Impl::end_motion() {
  motion_in_progress.exchange(false);
  // Taken after the flag changed, so that a waiter that has just found the flag set is already
  // waiting when it is woken.
  std::lock_guard<std::mutex> lock(pending_control_mutex);
  pending_control_cv.notify_all();
}

void Corvend::pause() { impl_->send_control_command(pause_request()); }
void Corvend::continue_motion() { impl_->send_control_command(continue_request()); }

} // namespace epson
