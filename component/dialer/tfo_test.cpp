#include "component/dialer/tfo.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/net/conn_wrappers.h"

namespace component::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Result;
using common::net::ConnPtr;

// Runs `ioc` until `f` is ready, or gives up after `patience`.
template <typename T>
bool RunUntil(asio::io_context& ioc, std::future<T>& f, std::chrono::seconds patience) {
  auto give_up = std::chrono::steady_clock::now() + patience;
  while (f.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ioc.restart();
    ioc.run_one_for(50ms);
  }
  return true;
}

Result<std::string> ReadText(asio::io_context& ioc, const ConnPtr& c) {
  auto read = [](ConnPtr c) -> asio::awaitable<Result<std::string>> {
    std::string s(16, '\0');
    const std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(s.data()), s.size());
    auto n = co_await c->Read(buf);
    if (!n) co_return common::Fail(n.error());
    s.resize(*n);
    co_return s;
  };
  auto f = asio::co_spawn(ioc, read(c), asio::use_future);
  if (!RunUntil(ioc, f, 4s)) return common::Fail("the read did not end in time");
  return f.get();
}

// The fast-open connection drops deadlines until its connect; the deadline wrapper enforces them, also
// on a read that began before the deadline was set, and the data that read gets later is kept.
TEST(TfoConnTest, DeadlineWrapperBoundsAReadBeforeTheFirstWrite) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto tfo = dialTFO(
      "tcp", *common::AddrPort::Parse("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())),
      SocketDialer{});
  EXPECT_TRUE(tfo->NeedAdditionalReadDeadline());
  ConnPtr conn = common::net::NewDeadlineConn(tfo);
  ASSERT_NE(conn, tfo);
  EXPECT_FALSE(conn->ReaderReplaceable());

  auto read = [](ConnPtr c) -> asio::awaitable<Result<size_t>> {
    uint8_t b[16];
    co_return co_await c->Read(b);
  };
  auto early = asio::co_spawn(ioc, read(conn), asio::use_future);
  ioc.restart();
  ioc.poll();  // the read now waits for the connect
  ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  // Without the wrapper's enforcement the read would wait for the 5-second connect window.
  ASSERT_TRUE(RunUntil(ioc, early, 4s));
  auto r = early.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrTimeout)) << r.error().Text();

  // The first write connects; the reply goes to the read still pending inside the wrapper.
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  auto w = asio::co_spawn(ioc, conn->Write(ping), asio::use_future);
  ASSERT_TRUE(RunUntil(ioc, w, 4s));
  ASSERT_TRUE(w.get());
  EXPECT_FALSE(tfo->NeedAdditionalReadDeadline());
  asio::ip::tcp::socket peer(ioc);
  acceptor.accept(peer);
  char got[4];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");
  asio::write(peer, asio::buffer(std::string("pong")));

  ASSERT_TRUE(conn->SetReadDeadline({}));
  auto reply = ReadText(ioc, conn);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "pong");
  EXPECT_TRUE(conn->ReaderReplaceable());  // connected, idle and without a deadline
  EXPECT_TRUE(conn->Close());
}

}  // namespace
}  // namespace component::dialer
