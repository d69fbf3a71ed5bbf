// The command session: connect with retries, login, logout and a disconnect that puts the
// controller back the way this session found it.

#include <exception>
#include <stdexcept>
#include <thread>


#include "common/checks.hpp"
#include "common/console.hpp"
#include "epson/corvend_impl.hpp"

namespace epson {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

[[noreturn]] void fail_with_line(const std::string &text) {
  tarvex::print_error_line(text);
  throw std::runtime_error(text);
}

} // namespace

Corvend::Corvend() : impl_(std::make_unique<Impl>()) {}

// Nothing is sent here: a forgotten client only closes its socket.
Corvend::~Corvend() = default;

std::uint16_t Corvend::default_port() { return kCommandPort; }

const char *Corvend::default_password() {
  static const char empty_password[] = "";
  return empty_password;
}

bool Corvend::is_connected() const { return impl_->connected.load(); }
bool Corvend::is_logged_in() const { return impl_->logged_in.load(); }

void Corvend::connect(const std::string &host, std::uint16_t port, const std::string &password) {
  // The password goes into the login line as it is: a line end or NUL in it would cut the line
  // and let the rest reach the controller as a request of its own.
  if (password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw std::invalid_argument("Password must not contain CR, LF or NUL characters");
  // The resolver reads the host up to its first NUL: "127.0.0.1\0junk" would reach 127.0.0.1.
  tarvex::require_no_nul(host, "Corvend::connect: ", "host");

  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);

  tcp::resolver resolver(impl_->io_context);
  boost::system::error_code resolve_error;
  const tcp::resolver::results_type endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), resolve_error);
  if (resolve_error)
    fail_with_line("Failed to resolve " + endpoint_text(host, port) + ": " +
                   resolve_error.message());

  // A session still open belongs to the controller's current state (motors, tool override):
  // end it the normal way rather than dropping its bookkeeping.
  if (impl_->connected.load())
    impl_->disconnect_locked();

  impl_->host = host;
  impl_->port = port;
  // motors_enabled_by_session stays: motors switched on by a session that was lost are still on,
  // and the next logged-in disconnect switches them off.
  impl_->motor_on_error_text.clear();

  for (int attempt = 1;; ++attempt) {
    try {
      impl_->connect_with_timeout(endpoints);
      impl_->login(password);
      break;
    } catch (const std::exception &error) {
      const bool still_up = impl_->connected.load() && impl_->socket.is_open();
      impl_->close_session(error.what());
      if (still_up)
        throw;
      if (attempt == kLoginAttempts)
        throw std::runtime_error("Epson Remote Ethernet login failed after " +
                                 std::to_string(attempt) + " attempts: " + error.what());
      tarvex::print_error_line("Epson Remote Ethernet login attempt " + std::to_string(attempt) +
                               " failed; retrying in " +
                               std::to_string(kLoginRetryPause.count()) + " seconds");
      std::this_thread::sleep_for(kLoginRetryPause);
    }
  }
  tarvex::print_line("Connected to " + endpoint_text(host, port));
}

void Corvend::Impl::connect_with_timeout(const tcp::resolver::results_type &endpoints) {
  boost::system::error_code ignored;
  {
    // A pause or continue that saw the last motion still running may be writing right now.
    std::lock_guard<std::mutex> lock(write_mutex);
    socket.close(ignored);
    socket = tcp::socket(io_context);
  }
  // Bytes left over from an earlier connection never answer a request on this one; an over-long
  // reply that ended the last session would even keep the buffer full for good.
  reply_buffer.consume(reply_buffer.size());
  partial_line_is_stale = false;

  const boost::system::error_code connect_error =
      connect_before(io_context, socket, endpoints, saturating_deadline(kConnectTimeout), [this]() {
        return "Connection to " + endpoint_text(host, port) + " timed out";
      });
  if (connect_error) {
    close_socket();
    throw std::runtime_error("Failed to connect to " + endpoint_text(host, port) + ": " +
                             connect_error.message());
  }
  socket.set_option(tcp::no_delay(true), ignored);
  boost::system::error_code mode_error;
  prepare_timed_receive(socket, mode_error);
  if (mode_error) {
    close_socket();
    throw std::runtime_error("Failed to connect to " + endpoint_text(host, port) + ": " +
                             mode_error.message());
  }
  connected = true;
  logged_in = false;
}

void Corvend::Impl::login(const std::string &password) {
  if (!connected.load())
    fail_with_line("login() called but not connected");
  if (logged_in.load())
    fail_with_line("login() called but already logged in");
  command(login_request(password), kCommandTimeout);
}

void Corvend::Impl::logout() {
  if (!connected.load())
    fail_with_line("logout() called but not connected");
  if (!logged_in.load())
    fail_with_line("logout() called but not logged in");
  command(logout_request(), kCommandTimeout);
}

void Corvend::Impl::motor_off_locked() { execute_statement("Motor Off"); }

void Corvend::disconnect() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->disconnect_locked();
}

void Corvend::Impl::disconnect_locked() {
  // A closed session sends and writes nothing. Its saved tool state is kept: the controller may
  // still hold the override, and the next logged-in disconnect puts the tool back.
  if (!connected.load())
    return;

  if (logged_in.load()) {
    try {
      restore_tcp_offset_locked();
    } catch (const std::exception &error) {
      tarvex::print_error_line(std::string("Failed to restore Epson TCP state: ") + error.what());
    }
    if (motors_enabled_by_session) {
      try {
        motor_off_locked();
        motors_enabled_by_session = false;
      } catch (const std::exception &error) {
        tarvex::print_error_line(std::string("Failed to turn off motor: ") + error.what());
      }
    }
    try {
      logout();
    } catch (const std::exception &error) {
      tarvex::print_error_line(std::string("Failed to log out of controller: ") + error.what());
    }
  }

  boost::system::error_code close_error;
  {
    std::lock_guard<std::mutex> lock(write_mutex);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(close_error);
  }
  connected = false;
  logged_in = false;
  fail_pending_control([this](const std::string &request) {
    return "Disconnected from " + endpoint_text(host, port) +
           " while waiting for Epson response to " + request;
  });
  if (close_error)
    fail_with_line("Failed to disconnect: " + close_error.message());
  tarvex::print_line("Disconnected from " + endpoint_text(host, port));
}

} // namespace epson
