#pragma once

// One network wait with a deadline, on an io_context that the calling thread runs itself: start an
// asynchronous operation, run until it completes or the deadline passes, and on expiry cancel it,
// let its handler run (nothing may outlive the wait) and throw.
//
// The command client waits this way for its connect only. Its reply lines come through
// receive_before, a blocking receive in slices of kReceiveSlice that needs no io_context. The
// telemetry receiver, which owns its own io_context and socket, connects with connect_before and
// reads its records with read_until_before.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

namespace epson {

using SteadyClock = std::chrono::steady_clock;

// Thrown when a timed wait reached its deadline; the operation has been cancelled and finished.
class TimedWaitExpired : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Hands the operation's result to the wait.
using WaitCompletion = std::function<void(const boost::system::error_code &)>;

// now + timeout on the steady clock, held at the clock's end instead of overflowing.
SteadyClock::time_point saturating_deadline(std::chrono::milliseconds timeout);

// Restarts `io_context`, calls `start(completion)` (which starts exactly one asynchronous operation
// whose handler calls `completion`), and runs `io_context` on the calling thread until the handler
// ran or `deadline` passed. On expiry: `cancel()` (it must make the operation end, e.g. cancel or
// close its socket), run `io_context` until the handler ran, then throw TimedWaitExpired with
// `expiry_message()` (built only then). Otherwise returns the operation's error code.
boost::system::error_code run_until_deadline(boost::asio::io_context &io_context,
                                             const std::function<void(WaitCompletion)> &start,
                                             const std::function<void()> &cancel,
                                             SteadyClock::time_point deadline,
                                             const std::function<std::string()> &expiry_message);

// Connects `socket` (opened on `io_context`) to the first of `endpoints` that accepts. On expiry
// the socket is closed and TimedWaitExpired is thrown. Returns the connect's error code.
boost::system::error_code
connect_before(boost::asio::io_context &io_context, boost::asio::ip::tcp::socket &socket,
               const boost::asio::ip::tcp::resolver::results_type &endpoints,
               SteadyClock::time_point deadline,
               const std::function<std::string()> &expiry_message);

// Reads from `socket` into `buffer` until the buffer holds `delimiter` (at once when it already
// does). On expiry the socket's operations are cancelled (the socket stays open) and
// TimedWaitExpired is thrown. Returns the read's error code; a buffer that reached its maximum size
// without the delimiter gives boost::asio::error::not_found.
boost::system::error_code read_until_before(boost::asio::io_context &io_context,
                                            boost::asio::ip::tcp::socket &socket,
                                            boost::asio::streambuf &buffer,
                                            const std::string &delimiter,
                                            SteadyClock::time_point deadline,
                                            const std::function<std::string()> &expiry_message);

// Waits on the calling thread until `socket` is readable (data, end of stream or an error
// pending), without the io_context: nothing is started, so on expiry nothing needs cancelling, and
// TimedWaitExpired is thrown with `expiry_message()`. Returns the wait's own error code (a failed
// poll). A line reader calls it once a read without waiting found the socket empty.
boost::system::error_code wait_readable_before(boost::asio::ip::tcp::socket &socket,
                                               SteadyClock::time_point deadline,
                                               const std::function<std::string()> &expiry_message);

// Puts a connected socket in the mode receive_before needs: blocking, with receives that give up
// after kReceiveSlice without data.
void prepare_timed_receive(boost::asio::ip::tcp::socket &socket, boost::system::error_code &error);

// Receives up to `size` bytes into `data`, waiting until `deadline` for at least one; returns the
// count. At the end of the stream or on a receive error returns 0 with `error` set. On expiry
// throws TimedWaitExpired with `expiry_message()`; nothing is left pending. One blocking receive
// per reply when it comes within the wait: no separate wait for readiness.
std::size_t receive_before(boost::asio::ip::tcp::socket &socket, void *data, std::size_t size,
                           SteadyClock::time_point deadline,
                           const std::function<std::string()> &expiry_message,
                           boost::system::error_code &error);

} // namespace epson
