// The stream after the handshake keeps the stream contract, with a script and the client's Finished
// covered by its first record, and the far end as the server.
#include "transport/restls/conn.h"

#include <gtest/gtest.h>

#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace testkit {
namespace {

using transport::restls::ConnParams;
using transport::restls::Direction;

struct RestlsPair {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    const auto secret = transport::restls::DeriveSecret("pw");
    const std::array<uint8_t, 32> random{42};
    const std::vector<uint8_t> finished = {0x17, 3, 3, 0, 1, 9};
    auto script = *transport::restls::ParseScript("50<1,100~20,0");
    ConnParams client{
        Direction(secret, random, true), Direction(secret, random, false), script, finished, {}, {}, 0};
    ConnParams server{
        Direction(secret, random, false), Direction(secret, random, true), {}, {}, {}, {}, 0, finished};
    return {transport::restls::NewConn(std::move(a), std::move(client)),
            transport::restls::NewConn(std::move(b), std::move(server))};
  }
};

using Streams = ::testing::Types<OverTcpPair<RestlsPair>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Restls, ConnContract, Streams);

// A record asking for responses is answered as soon as it is read, without a write of the reader's own,
// and every record sent, the answers included, opens in order at the peer.
TEST(RestlsConn, AnswersAResponseCommandAtOnce) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  const auto secret = transport::restls::DeriveSecret("pw");
  const std::array<uint8_t, 32> random{7};
  auto conn = transport::restls::NewConn(
      a, ConnParams{Direction(secret, random, true), Direction(secret, random, false), {}, {}, {}, {}, 0});
  Direction to_client(secret, random, false), from_client(secret, random, true);
  std::vector<uint8_t> asking;
  to_client.Seal(Bytes("ping"), 0, transport::restls::Command{3}, asking);
  auto got = RunTask(io, [&]() -> common::net::Task<std::string> {
    std::span<const uint8_t> out(asking);
    if (!co_await b->Write(out)) co_return "write failed";
    auto text = co_await ReadText(conn, 4);
    if (!text || *text != "ping") co_return "read failed";
    transport::restls::RecordReader reader(b);
    for (int i = 0; i < 3; ++i) {
      auto rec = co_await reader.Next();
      if (!rec) co_return "no answer";
      auto opened = from_client.Open(std::span<const uint8_t>(*rec).subspan(transport::restls::kHeaderSize));
      if (!opened || !opened->data.empty()) co_return "bad answer";
    }
    co_return "ok";
  }());
  EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace testkit
