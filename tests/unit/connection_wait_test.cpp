// The platform pieces the accept threads stand on, over a real loopback
// listener: built natively and for Windows (run under Wine), since each
// platform has its own.
#include <gtest/gtest.h>

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <chrono>
#include <thread>

#include "http_net.h"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  ConnectionWait wait;
  std::uintptr_t native() { return static_cast<std::uintptr_t>(acceptor.native_handle()); }
};

TEST(ConnectionWait, ReportsConnectionsTimeoutsAndInterrupts) {
  Listener l;
  ASSERT_FALSE(l.wait.Watch(l.native()).has_value());
  std::string why;
  EXPECT_EQ(l.wait.Wait(why, 50ms), ConnectionWait::Result::kTimedOut);

  // Nothing queued: the listener does not block.
  tcp::endpoint peer;
  std::size_t length = peer.capacity();
  int error = 0;
  AcceptConnection(l.native(), peer.data(), length, error);
  EXPECT_EQ(boost::system::error_code(error, boost::system::system_category()), asio::error::would_block);

  tcp::socket client(l.io);
  client.connect(l.acceptor.local_endpoint());
  EXPECT_EQ(l.wait.Wait(why, 5s), ConnectionWait::Result::kReady);
  length = peer.capacity();
  std::uintptr_t s = AcceptConnection(l.native(), peer.data(), length, error);
  ASSERT_EQ(error, 0);
  peer.resize(length);
  EXPECT_EQ(peer, client.local_endpoint()) << "the peer's address comes with the accept";
  // The accepted socket never blocks: a plain read finds nothing yet, then
  // what the client sent, then its end; a plain write goes out gathered.
  char got[16];
  EXPECT_EQ(ReceiveSome(s, got, sizeof got, error), 0u);
  EXPECT_EQ(boost::system::error_code(error, boost::system::system_category()), asio::error::would_block);
  asio::write(client, asio::buffer("hi", 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReceiveSome(s, got, sizeof got, error), 2u);
  EXPECT_EQ(error, 0);
  SendBuffer parts[2] = {{"ab", 2}, {"cd", 2}};
  EXPECT_EQ(SendSome(s, parts, 2, error), 4u);
  std::string echoed(4, '\0');
  asio::read(client, asio::buffer(echoed));
  EXPECT_EQ(echoed, "abcd");
  client.shutdown(tcp::socket::shutdown_send);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReceiveSome(s, got, sizeof got, error), 0u);
  EXPECT_EQ(error, 0) << "the client's end";
  CloseSocket(s);

  // An interrupt ends this wait and every later one, also one that began
  // before it.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(50ms);
    l.wait.Interrupt();
  });
  EXPECT_EQ(l.wait.Wait(why, std::nullopt), ConnectionWait::Result::kInterrupted);
  interrupter.join();
  EXPECT_EQ(l.wait.Wait(why, std::nullopt), ConnectionWait::Result::kInterrupted);
  EXPECT_FALSE(l.wait.Sleep(5s)) << "an interrupted wait ends at once";
}

TEST(ConnectionWait, ConnectionsQueuedTogetherAreEachReported) {
  Listener l;
  ASSERT_FALSE(l.wait.Watch(l.native()).has_value());
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(l.io);
    clients.back().connect(l.acceptor.local_endpoint());
  }
  // One wait, then one accept, for each: a connection still queued after
  // an accept is reported again.
  std::string why;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(l.wait.Wait(why, 5s), ConnectionWait::Result::kReady) << i;
    tcp::endpoint peer;
    std::size_t length = peer.capacity();
    int error = 0;
    std::uintptr_t s = AcceptConnection(l.native(), peer.data(), length, error);
    ASSERT_EQ(error, 0) << i;
    CloseSocket(s);
  }
  EXPECT_EQ(l.wait.Wait(why, 50ms), ConnectionWait::Result::kTimedOut);
}

}  // namespace
}  // namespace quorvel::http
