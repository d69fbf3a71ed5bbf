// The shared timed network waits on a loopback peer: a connect to a listener, a line that arrives,
// a peer that stays silent (the read is cancelled and drained, the socket stays open, the message
// is built only then), the readiness wait, and a peer that closes.

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "epson/timed_wait.hpp"
#include "tests/cpp/check.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

epson::SteadyClock::time_point in(std::chrono::milliseconds timeout) {
  return epson::saturating_deadline(timeout);
}

} // namespace

int main() {
  using std::chrono::milliseconds;
  asio::io_context io_context{1};
  tcp::acceptor acceptor(io_context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::resolver resolver(io_context);
  const auto endpoints =
      resolver.resolve("127.0.0.1", std::to_string(acceptor.local_endpoint().port()));

  tcp::socket client(io_context);
  int messages_built = 0;
  const auto message = [&messages_built]() {
    ++messages_built;
    return std::string("timed out");
  };
  const auto connect_error =
      epson::connect_before(io_context, client, endpoints, in(milliseconds(2000)), message);
  TARVEX_CHECK(!connect_error && client.is_open());
  tcp::socket peer = acceptor.accept();

  asio::streambuf buffer(1024);
  asio::write(peer, asio::buffer(std::string("#Login\r\n")));
  TARVEX_CHECK(!epson::read_until_before(io_context, client, buffer, "\r\n",
                                         in(milliseconds(2000)), message));
  TARVEX_CHECK(buffer.size() == 8 && messages_built == 0);

  buffer.consume(buffer.size());
  const auto started = std::chrono::steady_clock::now();
  bool expired = false;
  try {
    epson::read_until_before(io_context, client, buffer, "\r\n", in(milliseconds(50)), message);
  } catch (const epson::TimedWaitExpired &error) {
    expired = std::string(error.what()) == "timed out";
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  TARVEX_CHECK(expired && messages_built == 1);
  TARVEX_CHECK(waited >= milliseconds(50) && waited < milliseconds(2000));
  TARVEX_CHECK(client.is_open());

  // The socket still works after the cancelled read.
  asio::write(peer, asio::buffer(std::string("#Logout\r\n")));
  TARVEX_CHECK(!epson::read_until_before(io_context, client, buffer, "\r\n",
                                         in(milliseconds(2000)), message));

  // The readiness wait: nothing to read times out, bytes to read end it at once.
  buffer.consume(buffer.size());
  messages_built = 0;
  expired = false;
  try {
    epson::wait_readable_before(client, in(milliseconds(30)), message);
  } catch (const epson::TimedWaitExpired &error) {
    expired = std::string(error.what()) == "timed out";
  }
  TARVEX_CHECK(expired && messages_built == 1);
  asio::write(peer, asio::buffer(std::string("x")));
  TARVEX_CHECK(!epson::wait_readable_before(client, in(milliseconds(2000)), message));
  TARVEX_CHECK(client.available() == 1 && messages_built == 1);
  asio::read(client, buffer.prepare(1));
  buffer.commit(1);

  // The receive with a deadline, in blocking mode: bytes, silence, end of stream.
  boost::system::error_code error;
  epson::prepare_timed_receive(client, error);
  TARVEX_CHECK(!error);
  char bytes[16];
  asio::write(peer, asio::buffer(std::string("#Execute\r\n")));
  TARVEX_CHECK(epson::receive_before(client, bytes, sizeof bytes, in(milliseconds(2000)), message,
                                     error) == 10 &&
               !error && std::string(bytes, 10) == "#Execute\r\n");
  expired = false;
  try {
    epson::receive_before(client, bytes, sizeof bytes, in(milliseconds(30)), message, error);
  } catch (const epson::TimedWaitExpired &) {
    expired = true;
  }
  TARVEX_CHECK(expired && messages_built == 2);

  // The peer closes: the read ends with an error code, not an exception.
  peer.close();
  buffer.consume(buffer.size());
  TARVEX_CHECK(epson::read_until_before(io_context, client, buffer, "\r\n",
                                        in(milliseconds(2000)), message) == asio::error::eof);
  TARVEX_CHECK(epson::receive_before(client, bytes, sizeof bytes, in(milliseconds(2000)), message,
                                     error) == 0 &&
               error == asio::error::eof);

  TARVEX_CHECK(epson::saturating_deadline(milliseconds::max()) ==
               std::chrono::steady_clock::time_point::max());
  return tarvex::test::finish();
}
