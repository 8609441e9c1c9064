// The stream contract for the ShadowsocksR client stacks (obfs, stream cipher, protocol), over
// loopback TCP pairs whose far end is the test mirror of the server's side. The contract lets the far
// end speak first, which only the plain obfs with a protocol whose server chunks need no state from
// the client's first chunk allows; the other pairs are run in ssr_stack_test.cpp.
#include <gtest/gtest.h>

#include "common/net/conn_wrappers.h"
#include "test/kit/conn_contract.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/ssr/obfs/mirror_testutil.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/mirror_testutil.h"
#include "transport/ssr/protocol/protocol.h"

namespace transport::ssr {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// The server's protocol side over the server's cipher stream.
class ServerConn final : public common::net::ForwardingConn {
 public:
  ServerConn(std::shared_ptr<shadowsocks::shadowstream::Conn> inner, std::string name, protocol::Base base)
      : common::net::ForwardingConn(inner),
        cipher_(std::move(inner)),
        name_(std::move(name)),
        base_(std::move(base)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (!mirror_) {
      auto iv = co_await cipher_->ObtainReadIV();
      if (!iv) co_return common::Fail(iv.error());
      mirror_ = protocol::NewMirror(name_, base_, *iv, base_.Key);
    }
    std::vector<uint8_t> buf(16384);
    while (ready_.empty()) {
      auto r = co_await cipher_->Read(buf);
      if (!r) co_return common::Fail(r.error());
      src_.insert(src_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      if (auto d = mirror_->DecodeClient(ready_, src_); !d) co_return common::Fail(d.error());
    }
    const size_t n = std::min(out.size(), ready_.size());
    std::copy_n(ready_.begin(), n, out.begin());
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!encoder_) encoder_ = protocol::NewMirror(name_, base_, {}, base_.Key);
    std::vector<uint8_t> out;
    encoder_->EncodeServer(out, b);
    auto w = co_await cipher_->Write(out);
    if (!w) co_return common::Fail(w.error());
    co_return b.size();
  }

 private:
  std::shared_ptr<shadowsocks::shadowstream::Conn> cipher_;
  std::string name_;
  protocol::Base base_;
  std::unique_ptr<protocol::Mirror> mirror_;   // decodes the client's chunks
  std::unique_ptr<protocol::Mirror> encoder_;  // encodes the server's
  std::vector<uint8_t> src_, ready_;
};

template <const char* kObfs, const char* kProtocol>
struct StackPair {
  static testkit::StreamPair Pair(ConnPtr a, ConnPtr b) {
    const std::vector<uint8_t> key(16, 0x2B);
    auto cipher = *shadowsocks::shadowstream::AESCFB(key);
    obfs::Base ob{"example.com", 443, key, 16, "", nullptr, {}};
    auto picked = *obfs::PickObfs(kObfs, ob);
    protocol::Base pb{key, picked.overhead, "", nullptr, {}};
    auto proto = *protocol::PickProtocol(kProtocol, pb);
    auto client_cipher =
        std::make_shared<shadowsocks::shadowstream::Conn>(picked.obfs->StreamConn(a), cipher);
    const auto iv = *client_cipher->ObtainWriteIV();
    auto server_cipher = std::make_shared<shadowsocks::shadowstream::Conn>(
        std::make_shared<obfs::MirrorConn>(b, kObfs, ob), cipher);
    return {proto->StreamConn(client_cipher, iv), std::make_shared<ServerConn>(server_cipher, kProtocol, pb)};
  }
};

template <typename Wrap>
struct NoHalfClose : testkit::OverTcpPair<Wrap> {
  static constexpr bool kHalfClose = false;
};

constexpr char kPlain[] = "plain";
constexpr char kSha1[] = "auth_sha1_v4";
constexpr char kAesSha1[] = "auth_aes128_sha1";

}  // namespace transport::ssr

namespace testkit {
namespace {

using namespace transport::ssr;
using Types =
    ::testing::Types<NoHalfClose<StackPair<kPlain, kAesSha1>>, NoHalfClose<StackPair<kPlain, kSha1>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Ssr, ConnContract, Types);

}  // namespace
}  // namespace testkit
