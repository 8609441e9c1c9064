#include "common/net/guarded_acceptor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "test/kit/run.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

GuardedAcceptor<tcp>::Acceptor Listening(asio::any_io_executor ex, uint16_t port = 0) {
  GuardedAcceptor<tcp>::Acceptor a(ex);
  a.open(tcp::v4());
  a.bind({asio::ip::address_v4::loopback(), port});
  a.listen();
  return a;
}

// Closes from other threads while the accepting task waits, again and again: the close wakes the
// accept, an accept after it fails at once, and the port is free as soon as Close returns.
TEST(GuardedAcceptor, CloseFromAnyThreadEndsTheAcceptAndFreesThePort) {
  testkit::TaskPool pool;
  for (int i = 0; i < 200; ++i) {
    GuardedAcceptor<tcp> acceptor(Listening(pool.Executor()));
    const uint16_t port = acceptor.Unguarded().local_endpoint().port();
    auto accepting = pool.Spawn([](GuardedAcceptor<tcp>& a) -> asio::awaitable<int> {
      int aborted = 0;
      for (int k = 0; k < 2; ++k) {
        auto [ec, socket] = co_await a.Accept();
        if (ec == asio::error::operation_aborted) ++aborted;
      }
      co_return aborted;
    }(acceptor));
    if (i % 2 == 0) std::this_thread::sleep_for(100us);  // sometimes before the accept starts
    std::thread([&acceptor] { acceptor.Close(); }).join();
    auto again = Listening(pool.Executor(), port);  // throws if the port were still held
    EXPECT_EQ(accepting.get(), 2);
  }
}

TEST(GuardedAcceptor, AcceptsAConnection) {
  testkit::TaskPool pool;
  GuardedAcceptor<tcp> acceptor(Listening(pool.Executor()));
  // The accepted connection's peer port, 0 on a failure.
  auto accepted = pool.Spawn([](GuardedAcceptor<tcp>& a) -> asio::awaitable<uint16_t> {
    auto [ec, socket] = co_await a.Accept();
    co_return ec ? 0 : socket.remote_endpoint().port();
  }(acceptor));
  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), acceptor.Unguarded().local_endpoint().port()});
  EXPECT_EQ(accepted.get(), client.local_endpoint().port());
  acceptor.Close();
}

}  // namespace
}  // namespace common::net
