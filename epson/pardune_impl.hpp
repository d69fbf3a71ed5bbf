#pragma once

// The telemetry receiver's private state, its record parser and its receive thread. Only the
// receiver's own sources (and the C++ tests) include this header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include "epson/epson_limits.hpp"
#include "epson/pardune.hpp"

namespace epson {

struct Pardune::Impl {
  using Clock = std::chrono::steady_clock;

  // Run by one thread at a time: the caller inside connect before the receive thread starts, then
  // the receive thread alone. A stop request reaches the socket as a handler posted to it, and
  // disconnect touches the socket itself only after the join, so no socket call races another.
  boost::asio::io_context io_context{1};
  boost::asio::ip::tcp::socket socket{io_context};
  // Holds a whole record and its CR; a fuller buffer without CR ends the read with not_found.
  boost::asio::streambuf read_buffer{kMaxTelemetryRecordBytes + 1};
  std::mutex socket_mutex;
  std::thread receive_thread;
  std::atomic<bool> stop_requested{true};
  std::atomic<bool> connected{false};
  std::string host;
  std::uint16_t port = kTelemetryPort;
  // Fields of the sample being assembled. Only the twelve sample keys are kept: no other key can
  // complete or change a sample, and a stream of ever new keys must not grow the map.
  std::map<std::string, double> pending_fields;

  std::mutex sample_mutex;
  std::condition_variable sample_cv;
  TelemetrySample cached_sample{};
  Clock::time_point sample_time{};
  bool has_sample_flag = false;

  std::mutex status_mutex;
  ControllerStatusMap cached_status;
  Clock::time_point status_time{};
  bool has_status_flag = false;

  // Serialises connect and disconnect of one receiver called from several threads (a Glissan
  // closing while Python disconnects the receiver it handed out). The receive thread never takes
  // it, so disconnect can hold it while joining that thread.
  std::mutex lifecycle_mutex;

  // Callers hold lifecycle_mutex.
  void connect(const std::string &host_name, std::uint16_t port_number);
  void disconnect();
  // Any thread, no lock: makes the receive thread end (a blocked read or reconnection at once)
  // and a connect waiting for its first sample give up.
  void request_stop();

  void open_socket();
  void close_socket();
  void receive_loop();
  bool wait_for_first_sample();

  // --- records (receive thread only; no socket) ---
  // One record without its CR. Throws when a value does not convert; nothing has changed then.
  void parse_record(const std::string &record);
  // parse_record, and after a failed record the pending sample is discarded.
  void handle_record(const std::string &record);
  // Moves the bytes up to the first CR out of read_buffer (CR dropped); false without a CR.
  bool take_record(std::string &record);

private:
  // Reads until read_buffer holds a CR. Throws on a read error, an end of stream, a record longer
  // than kMaxTelemetryRecordBytes and a stop request.
  void read_more();
};

} // namespace epson
