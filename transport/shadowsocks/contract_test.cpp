// The stream contract for the Shadowsocks streams, over loopback TCP pairs: the AEAD and
// stream-cipher connections, and the method streams of an early request (its first write names the
// destination, which the far end reads off before handing over the stream).
#include <gtest/gtest.h>

#include "test/kit/conn_contract.h"
#include "transport/shadowsocks/core/cipher.h"

namespace transport::shadowsocks {

template <const char* kName>
struct CipherPair {
  static testkit::StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    auto cipher = *core::PickCipher(kName, {}, "contract");
    return {cipher->StreamConn(std::move(a)), cipher->StreamConn(std::move(b))};
  }
};

constexpr char kAead[] = "aes-128-gcm";
constexpr char kChacha[] = "chacha20-ietf-poly1305";
constexpr char kStream[] = "aes-256-cfb";
constexpr char kIetf[] = "chacha20-ietf";

}  // namespace transport::shadowsocks

namespace testkit {
namespace {

using transport::shadowsocks::CipherPair;
using Types = ::testing::Types<OverTcpPair<CipherPair<transport::shadowsocks::kAead>>,
                               OverTcpPair<CipherPair<transport::shadowsocks::kChacha>>,
                               OverTcpPair<CipherPair<transport::shadowsocks::kStream>>,
                               OverTcpPair<CipherPair<transport::shadowsocks::kIetf>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Shadowsocks, ConnContract, Types);

}  // namespace
}  // namespace testkit
