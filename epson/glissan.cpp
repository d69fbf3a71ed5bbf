// Opening and closing the command session and the telemetry receiver together.

#include <exception>
#include <stdexcept>
#include <string.h> // explicit_bzero

#include "epson/glissan.hpp"

namespace epson {

namespace {

// The compiler may not drop this write because the string is about to go.
void wipe(std::string &secret) {
  // explicit_bzero overwrites every byte in place before clear, which alone would only shrink the
  // size and leave the bytes in the buffer.
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

} // namespace

Glissan::Glissan(const std::string &host, std::uint16_t control_port,
                 std::uint16_t receive_port, std::string password)
    : control_interface_(std::make_shared<Corvend>()),
      receive_interface_(std::make_shared<Pardune>()) {
  try {
    control_interface_->connect(host, control_port, password);
    // Wiped as soon as connect returns; the catch below also wipes it on every failure path,
    // including a connect that threw.
    wipe(password);
    // A connect that returns without a confirmed login still counts as a failure, before telemetry
    // is opened.
    if (!control_interface_->is_logged_in())
      throw std::runtime_error(
          "Epson Remote Ethernet login was not confirmed; motors were not enabled");
    receive_interface_->connect(host, receive_port);
  } catch (...) {
    // Any exception, of any type: the secret is wiped, both parts are closed without raising, and
    // the original exception is rethrown unchanged.
    wipe(password);
    close_quietly();
    throw;
  }
}

Glissan::~Glissan() { close_quietly(); }

std::shared_ptr<Corvend> Glissan::get_control_interface() const { return control_interface_; }
std::shared_ptr<Pardune> Glissan::get_receive_interface() const { return receive_interface_; }

bool Glissan::is_connected() const {
  return control_interface_->is_connected() && receive_interface_->is_connected();
}

// Telemetry first, then the command session. Every error is swallowed, so neither the destructor
// nor the constructor's catch throws from here.
void Glissan::close_quietly() noexcept {
  try {
    receive_interface_->disconnect();
  } catch (...) {
  }
  try {
    control_interface_->disconnect();
  } catch (...) {
  }
}

void Glissan::disconnect() {
  std::string receive_error;
  std::string control_error;
  // Each part is disconnected even when the other threw; both texts are then combined into one
  // error.
  try {
    receive_interface_->disconnect();
  } catch (const std::exception &error) {
    receive_error = error.what();
  }
  try {
    control_interface_->disconnect();
  } catch (const std::exception &error) {
    control_error = error.what();
  }
  const std::string failure = disconnect_failure_message(receive_error, control_error);
  if (!failure.empty())
    throw std::runtime_error(failure);
}

std::string disconnect_failure_message(const std::string &receive_error,
                                       const std::string &control_error) {
  if (!receive_error.empty() && !control_error.empty())
    return "Failed to disconnect both Epson interfaces: receive error: " + receive_error +
           "; control error: " + control_error;
  if (!receive_error.empty())
    return "Failed to disconnect Epson receive interface: " + receive_error;
  if (!control_error.empty())
    return "Failed to disconnect Epson control interface: " + control_error;
  return std::string();
}

} // namespace epson
