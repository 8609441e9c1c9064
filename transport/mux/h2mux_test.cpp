/*
 * Runs the shared connection contract tests over h2mux streams. Make joins a client and a server
 * session over a connected pair, opens one stream from the client, accepts it on the server and
 * returns both ends. Each end holds its own session, because Make's own references are gone once
 * it returns.
 */
#include "transport/mux/h2mux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/conn_wrappers.h"
#include "test/kit/conn_contract.h"
#include "test/kit/tcp_pair.h"

namespace transport::mux {
namespace {

using common::net::ConnPtr;

template <typename T>
T Await(const boost::asio::any_io_executor& ex, common::net::Task<T> t) {
  // Blocks the calling thread, so the executor needs another thread to run it; called from its
  // only thread this would never return.
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(t), boost::asio::use_future).get();
}

// A stream that keeps its session alive until it is closed.
class OwnedStream final : public common::net::ForwardingConn {
 public:
  OwnedStream(ConnPtr s, std::shared_ptr<Session> session)
      : ForwardingStream(std::move(s)), session_(std::move(session)) {}
  common::net::Task<common::Result<void>> CloseWrite() override { co_return co_await conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<Session> session_;
};

// The client's stream under test, the server's as its peer.
struct Streams : testkit::SocketTraits {
  static testkit::StreamPair Make(const boost::asio::any_io_executor& ex) {
    auto [a, b] = testkit::FixedBufferConnPair(ex);
    auto client = Await(ex, NewH2muxClient(a));
    EXPECT_TRUE(client);
    std::shared_ptr<Session> server = NewH2muxServer(b, ex);
    std::shared_ptr<Session> shared_client = std::move(*client);
    // The open finishes before the accept starts, so OpenStream must not wait for the peer to take
    // the stream.
    auto opened = Await(ex, shared_client->OpenStream());
    EXPECT_TRUE(opened);
    auto accepted = Await(ex, server->AcceptStream());
    EXPECT_TRUE(accepted);
    return {std::make_shared<OwnedStream>(*opened, shared_client),
            std::make_shared<OwnedStream>(*accepted, server)};
  }
};

}  // namespace
}  // namespace transport::mux

namespace testkit {
using H2muxTypes = ::testing::Types<transport::mux::Streams>;
INSTANTIATE_TYPED_TEST_SUITE_P(H2muxStream, ConnContract, H2muxTypes);
}  // namespace testkit
