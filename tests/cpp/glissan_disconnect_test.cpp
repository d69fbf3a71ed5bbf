// The failure texts of Glissan::disconnect. Neither part fails to close on a real socket, so the
// three texts are checked here rather than provoked from Python.

#include "epson/glissan.hpp"
#include "tests/cpp/check.hpp"

int main() {
  using epson::disconnect_failure_message;
  TARVEX_CHECK(disconnect_failure_message("", "").empty());
  TARVEX_CHECK(disconnect_failure_message("r", "") ==
               "Failed to disconnect Epson receive interface: r");
  TARVEX_CHECK(disconnect_failure_message("", "c") ==
               "Failed to disconnect Epson control interface: c");
  TARVEX_CHECK(disconnect_failure_message("r", "c") ==
               "Failed to disconnect both Epson interfaces: receive error: r; control error: c");
  return tarvex::test::finish();
}
