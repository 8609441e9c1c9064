// The datagram layers against Debian's kcptun-server: one KCP push from us must come back
// acknowledged, which only happens when the key derivation, the crypt, the checksum, the FEC header
// and the segment codec all match the peer's.
// Debian's kcptun predates the "null" crypt (it reads as aes there), so "null" has no peer here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/segment.h"

namespace transport::kcp {
namespace {

struct Probe {
  const char* crypt;
  bool fec;
};

class KcptunProbe : public testing::TestWithParam<Probe> {};

TEST_P(KcptunProbe, ServerAcknowledgesOurPush) {
  const Probe pr = GetParam();
  testkit::TempDir dir("kcp");
  const uint16_t port = testkit::FreeLoopbackPort();
  const uint16_t target = testkit::FreeLoopbackPort();
  const std::string key = "probe key";
  std::vector<std::string> args = {"kcptun-server",
                                   "-l",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-t",
                                   "127.0.0.1:" + std::to_string(target),
                                   "--key",
                                   key,
                                   "--crypt",
                                   pr.crypt,
                                   "--mode",
                                   "fast",
                                   "--ds",
                                   pr.fec ? "10" : "0",
                                   "--ps",
                                   pr.fec ? "3" : "0"};
  testkit::Peer server(args, dir.File("server.log"));
  ASSERT_TRUE(server.Started());

  const auto derived = DeriveKey(key);
  auto crypt = NewBlockCrypt(pr.crypt, derived);
  ASSERT_TRUE(crypt.has_value());
  const size_t crypt_len = *crypt ? kCryptHeaderSize : 0;
  const size_t fec_len = pr.fec ? 8 : 0;
  const uint32_t conv = 0x1234567;

  // smux version 1 SYN of stream 1 as the pushed data.
  const std::vector<uint8_t> syn = {1, 0, 0, 0, 1, 0, 0, 0};
  std::vector<uint8_t> kcp;
  AppendSegment(kcp, {.conv = conv, .cmd = kCmdPush, .wnd = 128, .ts = 1, .sn = 0, .una = 0}, syn);
  std::vector<uint8_t> packet(crypt_len + fec_len);
  if (pr.fec) {
    const size_t size = kcp.size() + 2;
    uint8_t* f = packet.data() + crypt_len;
    f[0] = f[1] = f[2] = f[3] = 0;  // seqid 0
    f[4] = 0xf1;
    f[5] = 0;
    f[6] = static_cast<uint8_t>(size);
    f[7] = static_cast<uint8_t>(size >> 8);
  }
  packet.insert(packet.end(), kcp.begin(), kcp.end());
  if (*crypt) SealPacket(**crypt, packet);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  bool acked = false;
  std::vector<uint8_t> buf(2048);
  // The server needs a moment to bind: resend until it answers (bounded, not timed).
  for (int attempt = 0; attempt < 100 && !acked; ++attempt) {
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (!acked) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::span<uint8_t> got(buf.data(), static_cast<size_t>(n));
      if (*crypt) {
        ASSERT_TRUE(OpenPacket(**crypt, got)) << "checksum of the reply";
        got = got.subspan(kCryptHeaderSize);
      }
      if (pr.fec) {
        ASSERT_GE(got.size(), 8u);
        if (got[4] == 0xf2) continue;  // parity
        ASSERT_EQ(got[4], 0xf1);
        const size_t size = got[6] | got[7] << 8;
        ASSERT_LE(size, got.size() - 6);
        got = got.subspan(8, size - 2);
      }
      std::span<const uint8_t> in(got);
      while (!in.empty()) {
        std::span<const uint8_t> data;
        auto h = ReadSegment(in, data);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->conv, conv);
        if (h->cmd == kCmdAck && h->sn == 0) acked = true;
      }
    }
  }
  close(fd);
  EXPECT_TRUE(acked) << testkit::ReadFile(dir.File("server.log"));
}

INSTANTIATE_TEST_SUITE_P(Crypts, KcptunProbe,
                         testing::Values(Probe{"aes", true}, Probe{"aes", false}, Probe{"aes-128", true},
                                         Probe{"aes-192", false}, Probe{"none", true}, Probe{"xor", true},
                                         Probe{"salsa20", true}),
                         [](const auto& info) {
                           std::string n = info.param.crypt;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n + (info.param.fec ? "_fec" : "_plain");
                         });

}  // namespace
}  // namespace transport::kcp
