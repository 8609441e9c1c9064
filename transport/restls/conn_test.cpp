// The stream after the handshake keeps the stream contract, with a script and the client's Finished
// covered by its first record, and the far end as the server.
#include "transport/restls/conn.h"

#include "test/kit/conn_contract.h"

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

}  // namespace
}  // namespace testkit
