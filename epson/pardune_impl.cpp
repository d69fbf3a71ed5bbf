// The receiver's inside: connect and its wait for the first sample, the receive thread with its
// reconnection, disconnect, and what a record does to the caches.

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "epson/pardune_impl.hpp"
#include "epson/remote_protocol.hpp"
#include "epson/telemetry_records.hpp"
#include "epson/timed_wait.hpp"

namespace epson {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The telemetry waits have no deadline of their own: only a stop request ends them early.
const SteadyClock::time_point no_deadline = SteadyClock::time_point::max();
std::string never_expires() { return std::string(); }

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
  sample_cv.wait_until(lock, Clock::now() + kFirstSampleTimeout,
                       [this]() { return has_sample_flag || stop_requested.load(); });
  return has_sample_flag;
}

void Pardune::Impl::request_stop() {
  stop_requested = true;
  // Runs on the thread that runs io_context next: the receive thread blocked in a read or a
  // reconnection, which closing the socket ends. Closing it from here instead would race that
  // thread's use of it. A handler left over until a later connection finds the flag clear.
  boost::asio::post(io_context, [this]() {
    if (stop_requested.load()) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  {
    // Taken and released so that a connect between its predicate test and its wait cannot miss
    // the notification.
    std::lock_guard<std::mutex> lock(sample_mutex);
  }
  sample_cv.notify_all();
}

void Pardune::Impl::disconnect() {
  request_stop();
  connected = false;
  if (receive_thread.joinable())
    receive_thread.join();
  close_socket();
  // Stop requests nobody ran yet; with the socket closed they do nothing.
  io_context.restart();
  io_context.poll();
  read_buffer.consume(read_buffer.size());
  // A reconnection that completed just before the stop set it again.
  connected = false;
}

// --- socket -------------------------------------------------------------------------------------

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

  const boost::system::error_code connect_error =
      connect_before(io_context, socket, endpoints, no_deadline, never_expires);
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
  const boost::system::error_code read_error =
      read_until_before(io_context, socket, read_buffer, "\r", no_deadline, never_expires);
  // A full buffer without CR is reported as not_found.
  if (read_error == asio::error::not_found)
    throw std::runtime_error("telemetry record longer than " +
                             std::to_string(kMaxTelemetryRecordBytes) + " bytes");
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
      std::this_thread::sleep_for(kTelemetryReconnectPause);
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

// --- records -------------------------------------------------------------------------------------

void Pardune::Impl::parse_record(const std::string &record) {
  // Every value is read before anything changes: a record that fails leaves all as it was.
  const TelemetryFields fields = read_record_fields(record);

  if (fields.count("STAT") != 0) {
    std::optional<ControllerStatusMap> status = status_from_fields(fields);
    if (!status)
      return;
    std::lock_guard<std::mutex> lock(status_mutex);
    cached_status = std::move(*status);
    status_time = Clock::now();
    has_status_flag = true;
    return;
  }

  // An X starts a new sample: fragments of an unfinished one are dropped.
  if (fields.count("X") != 0)
    pending_fields.clear();
  for (const auto &[key, value] : fields)
    if (is_sample_key(key))
      pending_fields[key] = value;

  const std::optional<TelemetrySample> sample = sample_from_fields(pending_fields);
  if (!sample)
    return;
  {
    std::lock_guard<std::mutex> lock(sample_mutex);
    cached_sample = *sample;
    sample_time = Clock::now();
    has_sample_flag = true;
  }
  sample_cv.notify_all();
  pending_fields.clear();
}

void Pardune::Impl::handle_record(const std::string &record) {
  try {
    parse_record(record);
  } catch (const std::exception &) {
    pending_fields.clear();
  }
}

bool Pardune::Impl::take_record(std::string &record) {
  const auto data = read_buffer.data();
  const char *begin = static_cast<const char *>(data.data());
  const char *end = begin + data.size();
  const char *cr = std::find(begin, end, '\r');
  if (cr == end)
    return false;
  record.assign(begin, cr);
  read_buffer.consume(static_cast<std::size_t>(cr - begin) + 1);
  return true;
}

} // namespace epson
