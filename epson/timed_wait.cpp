#include "epson/timed_wait.hpp"

#include "epson/epson_limits.hpp"

#include <cerrno>
#include <limits>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>

namespace epson {

namespace asio = boost::asio;

SteadyClock::time_point saturating_deadline(std::chrono::milliseconds timeout) {
  const SteadyClock::time_point now = SteadyClock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now);
  if (timeout >= room)
    return SteadyClock::time_point::max();
  return now + timeout;
}

boost::system::error_code run_until_deadline(asio::io_context &io_context,
                                             const std::function<void(WaitCompletion)> &start,
                                             const std::function<void()> &cancel,
                                             SteadyClock::time_point deadline,
                                             const std::function<std::string()> &expiry_message) {
  bool done = false;
  boost::system::error_code result;
  io_context.restart();
  start([&done, &result](const boost::system::error_code &error) {
    done = true;
    result = error;
  });
  // The deadline is the io_context's own timed run rather than a separate timer: one wait in the
  // reactor per operation instead of arming and cancelling a timer each time.
  while (!done && io_context.run_one_until(deadline) != 0) {
  }
  if (done)
    return result;
  cancel();
  // The handler refers to this frame: it must have run before the wait returns or throws.
  io_context.restart();
  while (!done && io_context.run_one() != 0) {
  }
  throw TimedWaitExpired(expiry_message());
}

boost::system::error_code
connect_before(asio::io_context &io_context, asio::ip::tcp::socket &socket,
               const asio::ip::tcp::resolver::results_type &endpoints,
               SteadyClock::time_point deadline, const std::function<std::string()> &expiry_message) {
  return run_until_deadline(
      io_context,
      [&](WaitCompletion completion) {
        asio::async_connect(socket, endpoints,
                            [completion = std::move(completion)](
                                const boost::system::error_code &error,
                                const asio::ip::tcp::endpoint &) { completion(error); });
      },
      [&socket]() {
        boost::system::error_code ignored;
        socket.close(ignored);
      },
      deadline, expiry_message);
}

boost::system::error_code read_until_before(asio::io_context &io_context,
                                            asio::ip::tcp::socket &socket, asio::streambuf &buffer,
                                            const std::string &delimiter,
                                            SteadyClock::time_point deadline,
                                            const std::function<std::string()> &expiry_message) {
  return run_until_deadline(
      io_context,
      [&](WaitCompletion completion) {
        asio::async_read_until(socket, buffer, delimiter,
                               [completion = std::move(completion)](
                                   const boost::system::error_code &error,
                                   std::size_t) { completion(error); });
      },
      [&socket]() {
        boost::system::error_code ignored;
        socket.cancel(ignored);
      },
      deadline, expiry_message);
}

boost::system::error_code wait_readable_before(asio::ip::tcp::socket &socket,
                                               SteadyClock::time_point deadline,
                                               const std::function<std::string()> &expiry_message) {
  // poll() rather than a reactor wait: one system call per wait, where the reactor re-arms the
  // descriptor first. A reply wait is on the path of every request.
  pollfd descriptor{socket.native_handle(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    const int wait_ms = left.count() <= 0 ? 0
                        : left.count() > std::numeric_limits<int>::max()
                            ? std::numeric_limits<int>::max()
                            : static_cast<int>(left.count());
    const int ready = ::poll(&descriptor, 1, wait_ms);
    if (ready > 0)
      return {};
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return boost::system::error_code(errno, boost::system::system_category());
    }
    // A wait cut short of a deadline beyond what one poll can wait goes on.
    if (SteadyClock::now() >= deadline)
      throw TimedWaitExpired(expiry_message());
  }
}

void prepare_timed_receive(asio::ip::tcp::socket &socket, boost::system::error_code &error) {
  socket.native_non_blocking(false, error);
  if (error)
    return;
  const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(kReceiveSlice);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(slice.count() / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(slice.count() % 1000000);
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    error = boost::system::error_code(errno, boost::system::system_category());
}

std::size_t receive_before(asio::ip::tcp::socket &socket, void *data, std::size_t size,
                           SteadyClock::time_point deadline,
                           const std::function<std::string()> &expiry_message,
                           boost::system::error_code &error) {
  for (;;) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero())
      throw TimedWaitExpired(expiry_message());
    int flags = 0;
    if (left < kReceiveSlice) {
      // The blocking receive could outlast the deadline: wait for exactly the time left.
      error = wait_readable_before(socket, deadline, expiry_message);
      if (error)
        return 0;
      flags = MSG_DONTWAIT;
    }
    const ssize_t count = ::recv(socket.native_handle(), data, size, flags);
    if (count > 0)
      return static_cast<std::size_t>(count);
    if (count == 0) {
      error = asio::error::eof;
      return 0;
    }
    // EAGAIN: a receive slice passed without data (or a readiness that vanished); the deadline
    // is looked at again.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
}

} // namespace epson
