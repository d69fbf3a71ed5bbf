#pragma once

// The command client and the telemetry receiver of one Epson controller, opened and closed as one
// unit. Both parts are held by shared ownership so that Python can hold them too; a part that
// outlives its Glissan stays usable, closed.

#include <cstdint>
#include <memory>
#include <string>

#include "epson/corvend.hpp"
#include "epson/pardune.hpp"

namespace epson {

class Glissan {
public:
  // Connects and logs in the command session with `password` (which is not kept: this object's
  // copy is wiped once the login is over), checks the login, then connects the receiver and waits
  // for its first sample. On any failure both parts are closed quietly and the failure passes on
  // unchanged. The motors are never switched on.
  Glissan(const std::string &host, std::uint16_t control_port, std::uint16_t receive_port,
          std::string password);
  ~Glissan();
  Glissan(const Glissan &) = delete;
  Glissan &operator=(const Glissan &) = delete;

  std::shared_ptr<Corvend> get_control_interface() const;
  std::shared_ptr<Pardune> get_receive_interface() const;
  bool is_connected() const;
  // Telemetry first, then the command session (tool restore, Motor Off if this session switched
  // the motors on, logout, close). Raises when either part reports a failure; the other part has
  // been disconnected all the same.
  void disconnect();

private:
  void close_quietly() noexcept;

  std::shared_ptr<Corvend> control_interface_;
  std::shared_ptr<Pardune> receive_interface_;
};

// The text Glissan::disconnect raises for the failures of its parts (an empty text is no
// failure); empty when neither failed.
std::string disconnect_failure_message(const std::string &receive_error,
                                       const std::string &control_error);

} // namespace epson
