#pragma once

// The command client's private state and its request/reply engine. Only the client's own sources
// (and the test probe) include this header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include "epson/corvend.hpp"
#include "epson/epson_limits.hpp"
#include "epson/number_text.hpp"
#include "epson/remote_protocol.hpp"
#include "epson/spel_statements.hpp"
#include "epson/timed_wait.hpp"

namespace epson {

struct Corvend::Impl {
  // Only the thread holding connection_mutex runs it, so it needs no locking for other threads.
  boost::asio::io_context io_context{1};
  boost::asio::ip::tcp::socket socket{io_context};
  boost::asio::streambuf reply_buffer{kReplyBufferBytes};
  std::string host;
  std::uint16_t port = 0;
  const std::string line_terminator{kLineTerminator};
  std::string last_command;
  std::string last_reply;
  std::string motor_on_error_text;
  bool motors_enabled_by_session = false;
  bool tcp_override_active = false;
  std::optional<std::int32_t> saved_tool;
  std::optional<std::vector<double>> saved_tool15_definition;
  std::atomic<bool> connected{false};
  std::atomic<bool> logged_in{false};
  std::atomic<bool> motion_in_progress{false};
  std::mutex write_mutex;
  // Guards the pending-control strings. Taken by a waiting pause or continue (released while it
  // waits), for one line at a time by the thread reading replies, by a motion call as it ends, and
  // by whoever ends the connection; each holds it only briefly.
  std::mutex pending_control_mutex;
  // Wakes a waiting pause or continue when its reply was handed over, when the motion that read
  // replies for it has ended, or when the connection ended.
  std::condition_variable pending_control_cv;
  // The pause or continue sent and awaiting its reply (empty when none is) and that reply's prefix.
  std::string pending_control_request;
  std::string pending_control_prefix;
  std::string pending_control_reply;
  // Why the connection ended before that reply came: what the pending request then raises.
  std::string pending_control_failure;
  std::timed_mutex connection_mutex;
  // The buffer ended in part of a line when a request was written: that line began before the
  // request, so it is dropped once it is complete. Used by the thread holding connection_mutex.
  bool partial_line_is_stale = false;

  Impl();

  // --- session (callers hold connection_mutex) ---
  void connect_with_timeout(const boost::asio::ip::tcp::resolver::results_type &endpoints);
  void login(const std::string &password);
  void logout();
  void motor_off_locked();
  void restore_tcp_offset_locked();
  // The disconnect sequence after the lock is taken; also ends an old session when connect is
  // called on a connected client.
  void disconnect_locked();

  // --- engine (callers hold connection_mutex unless said otherwise) ---
  void command(const std::string &request, std::chrono::milliseconds timeout);
  std::string execute_print(const std::string &statement);
  void execute_statement(const std::string &statement);
  std::string read_reply(std::chrono::milliseconds timeout);
  void wait_for_line(std::chrono::milliseconds timeout);
  void validate_reply(const std::string &reply, const std::string &request);
  bool deliver_to_pending_control(const std::string &line);
  // Takes its own locks. Waits for the connection, but sends at once, through
  // send_control_during_motion, as soon as a motion holds it.
  void send_control_command(const std::string &request);
  // The connection ended while a pause or continue awaited its reply, which can no longer come: it
  // raises failure_for(its request) at once. Takes pending_control_mutex.
  void fail_pending_control(const std::function<std::string(const std::string &)> &failure_for);
  // Clears motion_in_progress and wakes a waiting pause or continue, which must now read its
  // reply itself. The caller holds connection_mutex.
  void end_motion();
  // Closes the socket under write_mutex: a pause or continue sent during a motion writes from
  // another thread, and the socket must not close or change under that write. Takes write_mutex:
  // callers must not hold it.
  boost::system::error_code close_socket();
  // Ends the connection after a time-out or read error without sending anything; `failure` is
  // what the call that met it raises, and what a pending pause or continue raises too.
  void close_session(const std::string &failure);
  [[noreturn]] void end_session_on_read_error(const std::string &message);

  // --- queries and drive state (callers hold connection_mutex) ---
  EpsonPowerMode get_power_mode_locked();
  bool is_emergency_stopped_locked();

  // --- tools (callers hold connection_mutex) ---
  void tl_set_locked(int tool_num, const std::string &tool_def_point);
  void tl_clear_locked(int tool_num);
  void set_tool_locked(int tool_num);
  int get_tool_locked();
  bool is_tool_defined_locked(int tool_num);
  std::vector<double> get_tool_definition_locked(int tool_num);

  // --- motion (the caller holds a MotionHold) ---
  void run_motion_statements(const MotionStatements &statements);

private:
  enum class Received { data, nothing, end_of_stream, failed };
  // A pause or continue while a motion holds the connection and reads the replies: written at once
  // (the one-pending rule applies), its reply handed over by the motion's reader.
  void send_control_during_motion(const std::string &request);
  // Receives until reply_buffer holds a complete line; throws TimedWaitExpired at `deadline`
  // without closing the session, and ends the session on a read error or an over-long line.
  void receive_line_before(SteadyClock::time_point deadline,
                           const std::function<std::string()> &expiry_message);
  // The pending pause or continue: waits (pending_control_mutex held by `pending`, released
  // meanwhile) until its reply is handed over or the deadline passes, reading the socket itself
  // once its motion has returned and it holds the connection. Returns the reply, empty on expiry;
  // raises the failure that ended the connection meanwhile.
  std::string wait_for_control_reply(std::unique_lock<std::mutex> &pending,
                                     SteadyClock::time_point deadline, const std::string &request);
  // The caller holds connection_mutex and no motion runs: reads lines until the pending request's
  // reply is handed over or the deadline passes.
  void read_pending_control_reply(SteadyClock::time_point deadline, const std::string &request);
  // One receive into reply_buffer that never waits; `error` is set for end_of_stream and failed.
  Received receive_without_waiting(boost::system::error_code &error);
  void write_request(const std::string &request);
  bool buffer_holds_line() const;
  std::string take_line();
  // Complete lines received before a request is written cannot answer it: they are dropped with a
  // console line instead of being taken as its reply.
  void drop_stale_lines(const std::string &request);
  // `received` says when they came, e.g. "before <request>".
  void report_stale_lines(std::size_t count, const std::string &first,
                          const std::string &received);
};

// The motion discipline: the connection held and motion_in_progress set for the whole of a motion
// call, the flag cleared (then the lock released) on every exit. Used by go, move and the test
// probe alike, so that pause, continue_motion and getState see one rule.
class MotionHold {
public:
  explicit MotionHold(Corvend::Impl &impl);
  ~MotionHold();
  MotionHold(const MotionHold &) = delete;
  MotionHold &operator=(const MotionHold &) = delete;

private:
  std::lock_guard<std::timed_mutex> lock_;
  Corvend::Impl &impl_;
};

} // namespace epson
