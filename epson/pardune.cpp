// The public handle: lifecycle calls serialised under the lifecycle lock, getters that copy from
// the caches.

#include <limits>
#include <mutex>
#include <stdexcept>

#include "common/checks.hpp"
#include "epson/pardune_impl.hpp"

namespace epson {

namespace {

double age_seconds(std::chrono::steady_clock::time_point stored) {
  const auto age = std::chrono::steady_clock::now() - stored;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(age).count()) /
         1e9;
}

} // namespace

Pardune::Pardune() : impl_(std::make_unique<Impl>()) {}

Pardune::~Pardune() {
  try {
    disconnect();
  } catch (...) {
  }
}

std::uint16_t Pardune::default_port() { return kTelemetryPort; }

void Pardune::connect(const std::string &host, std::uint16_t port) {
  // The resolver reads the host up to its first NUL: "127.0.0.1\0junk" would reach 127.0.0.1.
  tarvex::require_no_nul(host, "Pardune::connect: ", "host");
  std::lock_guard<std::mutex> lock(impl_->lifecycle_mutex);
  impl_->connect(host, port);
}

void Pardune::disconnect() {
  // Asked before the lifecycle lock is taken, so that a connect still waiting for its first
  // sample gives up instead of keeping this call waiting.
  impl_->request_stop();
  std::lock_guard<std::mutex> lock(impl_->lifecycle_mutex);
  impl_->disconnect();
}

bool Pardune::is_connected() const { return impl_->connected.load(); }

bool Pardune::has_sample() const {
  std::lock_guard<std::mutex> lock(impl_->sample_mutex);
  return impl_->has_sample_flag;
}

bool Pardune::has_controller_status() const {
  std::lock_guard<std::mutex> lock(impl_->status_mutex);
  return impl_->has_status_flag;
}

double Pardune::sample_age_seconds() const {
  std::lock_guard<std::mutex> lock(impl_->sample_mutex);
  if (!impl_->has_sample_flag)
    return std::numeric_limits<double>::infinity();
  return age_seconds(impl_->sample_time);
}

double Pardune::controller_status_age_seconds() const {
  std::lock_guard<std::mutex> lock(impl_->status_mutex);
  if (!impl_->has_status_flag)
    return std::numeric_limits<double>::infinity();
  return age_seconds(impl_->status_time);
}

TelemetrySample Pardune::get_sample() const {
  std::lock_guard<std::mutex> lock(impl_->sample_mutex);
  if (!impl_->has_sample_flag)
    throw std::runtime_error("No complete Epson telemetry sample has been received");
  return impl_->cached_sample;
}

ControllerStatusMap Pardune::get_controller_status() const {
  std::lock_guard<std::mutex> lock(impl_->status_mutex);
  if (!impl_->has_status_flag)
    throw std::runtime_error("No Epson controller-status packet has been received");
  return impl_->cached_status;
}

} // namespace epson
