// The streams after the switch keep the stream contract, with their far end as the peer.
#include "transport/shadowtls/conn.h"

#include "test/kit/conn_contract.h"

namespace testkit {
namespace {

using transport::shadowtls::NewSessionKeys;

struct V2Pair {
  // The server end reads the client's first record, challenge included, as the server does.
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    const std::array<uint8_t, 8> challenge{1, 2, 3, 4, 5, 6, 7, 8};
    return {transport::shadowtls::NewV2Conn(std::move(a), challenge, true),
            transport::shadowtls::NewV2Conn(std::move(b), challenge, true)};
  }
};

struct V3Pair {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    const std::array<uint8_t, 32> random{42};
    return {transport::shadowtls::NewV3Conn(std::move(a), NewSessionKeys("pw", random), true),
            transport::shadowtls::NewV3Conn(std::move(b), NewSessionKeys("pw", random), false)};
  }
};

using Streams = ::testing::Types<OverTcpPair<V2Pair>, OverTcpPair<V3Pair>>;
INSTANTIATE_TYPED_TEST_SUITE_P(ShadowTLS, ConnContract, Streams);

}  // namespace
}  // namespace testkit
