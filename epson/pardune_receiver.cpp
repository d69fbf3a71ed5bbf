// The receiver: connect and its wait for the first sample, the receive thread with its
// reconnection, disconnect, and the cache getters.

#include <limits>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>

#include "common/checks.hpp"
#include "epson/pardune_impl.hpp"

namespace epson {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string endpoint_text(const std::string &host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

double age_seconds(std::chrono::steady_clock::time_point stored) {
  const auto age = std::chrono::steady_clock::now() - stored;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(age).count()) /
         1e9;
}

} // namespace

// --- lifecycle ----------------------------------------------------------------------------------

void Pardune::Impl::connect(const std::string &host_name, std::uint16_t port_number) {
  disconnect();
  {
    std::lock_guard<std::mutex> lock(sample_mutex);
    has_sample_flag = false;
  }
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    has_status_flag = false;
  }
  pending_fields.clear();
  host = host_name;
  port = port_number;
  stop_requested = false;

  open_socket();
  try {
    receive_thread = std::thread([this]() { receive_loop(); });
  } catch (...) {
    stop_requested = true;
    close_socket();
    connected = false;
    throw;
  }

  if (wait_for_first_sample())
    return;
  disconnect();
  throw std::runtime_error(
      "Connected to the Epson telemetry port, but no complete six-axis sample was received within "
      "2 seconds. Check that the controller Background Task is running and continuously writing "
      "all X-W and J1-J6 angle fields.");
}

bool Pardune::Impl::wait_for_first_sample() {
  std::unique_lock<std::mutex> lock(sample_mutex);
  sample_cv.wait_until(lock, Clock::now() + first_sample_wait,
                       [this]() { return has_sample_flag || stop_requested.load(); });
  return has_sample_flag;
}

void Pardune::Impl::disconnect() {
  stop_requested = true;
  connected = false;
  // Ends a blocked read or reconnection of the receive thread at once. The socket itself is left
  // to that thread until it has been joined: closing it under a running read would race it.
  io_context.stop();
  {
    // Taken and released so that a connect between its predicate test and its wait cannot miss
    // the notification.
    std::lock_guard<std::mutex> lock(sample_mutex);
  }
  sample_cv.notify_all();
  if (receive_thread.joinable())
    receive_thread.join();
  close_socket();
  read_buffer.consume(read_buffer.size());
  // A reconnection that completed just before the stop set it again.
  connected = false;
}

// --- socket -------------------------------------------------------------------------------------

bool Pardune::Impl::run_until(const bool &done) {
  io_context.restart();
  // disconnect sets the flag before it stops the context, so a stop that the restart above has
  // just undone is still seen here.
  if (stop_requested.load())
    return done;
  while (!done && io_context.run_one() != 0) {
  }
  return done;
}

void Pardune::Impl::abandon_pending_operations(const bool &done) {
  boost::system::error_code ignored;
  socket.close(ignored);
  // The handler refers to the caller's frame: it must have run (aborted) before that frame goes.
  // A further stop request can make run_one return without running it, hence the loop.
  while (!done) {
    io_context.restart();
    io_context.run_one();
  }
}

void Pardune::Impl::open_socket() {
  std::lock_guard<std::mutex> lock(socket_mutex);
  boost::system::error_code ignored;
  socket.close(ignored);
  socket = tcp::socket(io_context);

  tcp::resolver resolver(io_context);
  boost::system::error_code resolve_error;
  const tcp::resolver::results_type endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), resolve_error);
  if (resolve_error)
    throw std::runtime_error("Failed to resolve Epson telemetry endpoint " +
                             endpoint_text(host, port) + ": " + resolve_error.message());

  bool done = false;
  boost::system::error_code connect_error;
  asio::async_connect(socket, endpoints,
                      [&](const boost::system::error_code &error, const tcp::endpoint &) {
                        done = true;
                        connect_error = error;
                      });
  if (!run_until(done)) {
    abandon_pending_operations(done);
    connect_error = asio::error::operation_aborted;
  }
  if (connect_error) {
    socket.close(ignored);
    throw std::runtime_error("Failed to connect to Epson telemetry at " +
                             endpoint_text(host, port) + ": " + connect_error.message());
  }
  socket.set_option(tcp::no_delay(true), ignored);
  connected = true;
}

void Pardune::Impl::close_socket() {
  std::lock_guard<std::mutex> lock(socket_mutex);
  if (!socket.is_open())
    return;
  boost::system::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// --- receive thread -----------------------------------------------------------------------------

void Pardune::Impl::read_more() {
  bool done = false;
  boost::system::error_code read_error;
  asio::async_read_until(socket, read_buffer, '\r',
                         [&](const boost::system::error_code &error, std::size_t) {
                           done = true;
                           read_error = error;
                         });
  if (!run_until(done)) {
    abandon_pending_operations(done);
    throw std::runtime_error("telemetry receiver stopped");
  }
  // A full buffer without CR is reported as not_found.
  if (read_error == asio::error::not_found)
    throw std::runtime_error("telemetry record longer than " + std::to_string(max_record_bytes) +
                             " bytes");
  if (read_error)
    throw boost::system::system_error(read_error);
}

void Pardune::Impl::receive_loop() {
  std::string record;
  while (!stop_requested.load()) {
    try {
      while (!stop_requested.load()) {
        if (take_record(record))
          handle_record(record);
        else
          read_more();
      }
    } catch (const std::exception &) {
      connected = false;
      if (stop_requested.load())
        return;
      std::this_thread::sleep_for(reconnect_pause);
      if (stop_requested.load())
        return;
      read_buffer.consume(read_buffer.size());
      // Fragments from the lost connection must not complete a sample with fields of the next.
      pending_fields.clear();
      try {
        open_socket();
      } catch (const std::exception &) {
        // The socket stays closed: the next read fails at once and the pause comes round again.
      }
    }
  }
}

// --- public handle ------------------------------------------------------------------------------

Pardune::Pardune() : impl(std::make_unique<Impl>()) {}

Pardune::~Pardune() {
  try {
    disconnect();
  } catch (...) {
  }
}

std::uint16_t Pardune::default_port() { return 2000; }

void Pardune::connect(const std::string &host, std::uint16_t port) {
  // The resolver reads the host up to its first NUL: "127.0.0.1\0junk" would reach 127.0.0.1.
  tarvex::require_no_nul(host, "Pardune::connect: ", "host");
  std::lock_guard<std::mutex> lock(impl->lifecycle_mutex);
  impl->connect(host, port);
}

void Pardune::disconnect() {
  // Asked before the lifecycle lock is taken, so that a connect still waiting for its first
  // sample gives up instead of keeping this call waiting.
  impl->stop_requested = true;
  impl->io_context.stop();
  {
    std::lock_guard<std::mutex> lock(impl->sample_mutex);
  }
  impl->sample_cv.notify_all();

  std::lock_guard<std::mutex> lock(impl->lifecycle_mutex);
  impl->disconnect();
}

bool Pardune::is_connected() const { return impl->connected.load(); }

bool Pardune::has_sample() const {
  std::lock_guard<std::mutex> lock(impl->sample_mutex);
  return impl->has_sample_flag;
}

bool Pardune::has_controller_status() const {
  std::lock_guard<std::mutex> lock(impl->status_mutex);
  return impl->has_status_flag;
}

double Pardune::sample_age_seconds() const {
  std::lock_guard<std::mutex> lock(impl->sample_mutex);
  if (!impl->has_sample_flag)
    return std::numeric_limits<double>::infinity();
  return age_seconds(impl->sample_time);
}

double Pardune::controller_status_age_seconds() const {
  std::lock_guard<std::mutex> lock(impl->status_mutex);
  if (!impl->has_status_flag)
    return std::numeric_limits<double>::infinity();
  return age_seconds(impl->status_time);
}

TelemetrySample Pardune::get_sample() const {
  std::lock_guard<std::mutex> lock(impl->sample_mutex);
  if (!impl->has_sample_flag)
    throw std::runtime_error("No complete Epson telemetry sample has been received");
  return impl->cached_sample;
}

ControllerStatusMap Pardune::get_controller_status() const {
  std::lock_guard<std::mutex> lock(impl->status_mutex);
  if (!impl->has_status_flag)
    throw std::runtime_error("No Epson controller-status packet has been received");
  return impl->cached_status;
}

} // namespace epson
