// The datagram layers against Debian's kcptun-server: KCP pushes from us must come back
// acknowledged, which only happens when the key derivation, the crypt, the checksum, the FEC header,
// the Reed-Solomon matrix and the segment codec all match the peer's.
// Debian's kcptun predates the "null" crypt (it reads as aes there), so "null" has no peer here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/fec.h"
#include "transport/kcp/reed_solomon.h"
#include "transport/kcp/segment.h"

namespace transport::kcp {
namespace {

constexpr uint32_t kConv = 0x1234567;

// kcptun-server on a free loopback port, and a UDP socket towards it that seals and opens datagrams.
class Server {
 public:
  Server(const std::string& crypt_name, bool fec) : dir_("kcp"), fec_(fec) {
    const uint16_t port = testkit::FreeLoopbackPort();
    const uint16_t target = testkit::FreeLoopbackPort();
    const std::string key = "probe key";
    peer_.emplace(
        std::vector<std::string>{"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                 "127.0.0.1:" + std::to_string(target), "--key", key, "--crypt", crypt_name,
                                 "--mode", "fast", "--ds", fec ? "10" : "0", "--ps", fec ? "3" : "0"},
        dir_.File("server.log"));
    auto c = NewBlockCrypt(crypt_name, DeriveKey(key));
    if (c) crypt_ = std::move(*c);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Server() { close(fd_); }

  size_t Headroom() const { return crypt_ ? kCryptHeaderSize : 0; }
  std::string Log() const { return testkit::ReadFile(dir_.File("server.log")); }

  void Send(std::vector<uint8_t> packet) {
    if (crypt_) SealPacket(*crypt_, packet);
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // A KCP datagram with the FEC data header of sequence 0 (when FEC is on).
  void SendPlain(const std::vector<uint8_t>& kcp) {
    if (!fec_) {
      std::vector<uint8_t> p(Headroom());
      p.insert(p.end(), kcp.begin(), kcp.end());
      return Send(std::move(p));
    }
    for (auto& p : enc->Encode(kcp, Headroom())) Send(std::move(p));
  }

  // The segments of the next reply; nullopt when none came in 200 ms.
  std::optional<std::vector<SegmentHeader>> Receive() {
    std::vector<uint8_t> buf(2048);
    while (true) {
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return std::nullopt;
      std::span<uint8_t> got(buf.data(), static_cast<size_t>(n));
      if (crypt_) {
        EXPECT_TRUE(OpenPacket(*crypt_, got)) << "checksum of the reply";
        got = got.subspan(kCryptHeaderSize);
      }
      if (fec_) {
        raw.emplace_back(got.begin(), got.end());
        std::vector<std::vector<uint8_t>> kcp;
        EXPECT_TRUE(dec_->Decode(got, kcp).has_value());
        if (kcp.empty()) continue;  // parity
        buf = kcp[0];
        got = std::span(buf);
      }
      std::vector<SegmentHeader> segs;
      std::span<const uint8_t> in(got);
      while (!in.empty()) {
        std::span<const uint8_t> data;
        auto h = ReadSegment(in, data);
        EXPECT_TRUE(h.has_value());
        if (!h) break;
        EXPECT_EQ(h->conv, kConv);
        segs.push_back(*h);
      }
      return segs;
    }
  }

  std::vector<std::vector<uint8_t>> raw;

 private:
  testkit::TempDir dir_;
  bool fec_;
  std::optional<testkit::Peer> peer_;
  std::unique_ptr<BlockCrypt> crypt_;
  std::optional<FecDecoder> dec_ = FecDecoder::New(10, 3).value();
  int fd_ = -1;
  sockaddr_in to_{};

 public:
  std::optional<FecEncoder> enc = FecEncoder::New(10, 3).value();
};

std::vector<uint8_t> Push(uint32_t sn, std::span<const uint8_t> data) {
  std::vector<uint8_t> kcp;
  AppendSegment(kcp, {.conv = kConv, .cmd = kCmdPush, .wnd = 128, .ts = 1, .sn = sn, .una = 0}, data);
  return kcp;
}

// smux version 1: SYN of stream 1, and a keep-alive.
const std::vector<uint8_t> kSyn = {1, 0, 0, 0, 1, 0, 0, 0};
const std::vector<uint8_t> kNop = {1, 3, 0, 0, 0, 0, 0, 0};

struct Probe {
  const char* crypt;
  bool fec;
};

class KcptunProbe : public testing::TestWithParam<Probe> {};

TEST_P(KcptunProbe, ServerAcknowledgesOurPush) {
  Server server(GetParam().crypt, GetParam().fec);
  bool acked = false;
  // The server needs a moment to bind: resend until it answers (bounded, not timed).
  for (int attempt = 0; attempt < 100 && !acked; ++attempt) {
    server.SendPlain(Push(0, kSyn));
    while (auto segs = server.Receive()) {
      for (const auto& h : *segs) acked |= h.cmd == kCmdAck && h.sn == 0;
      if (acked) break;
    }
  }
  EXPECT_TRUE(acked) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(Crypts, KcptunProbe,
                         testing::Values(Probe{"aes", true}, Probe{"aes", false}, Probe{"aes-128", true},
                                         Probe{"aes-192", false}, Probe{"none", true}, Probe{"xor", true},
                                         Probe{"salsa20", true}, Probe{"tea", true}, Probe{"xtea", false},
                                         Probe{"3des", true}, Probe{"cast5", false}, Probe{"twofish", true},
                                         Probe{"blowfish", true}),
                         [](const auto& info) {
                           std::string n = info.param.crypt;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n + (info.param.fec ? "_fec" : "_plain");
                         });

// The first data packet of a group never reaches the server: only our parity can give it sn 0.
TEST(KcptunFec, ServerRebuildsALostPacketFromOurParity) {
  Server server("aes", true);
  // Wait until the server answers at all (on a group of its own, seqids 13 on).
  bool up = false;
  for (int attempt = 0; attempt < 100 && !up; ++attempt) {
    // A push far ahead is acked without moving una.
    server.SendPlain(Push(100, kNop));
    while (auto segs = server.Receive()) {
      for (const auto& h : *segs) up |= h.cmd == kCmdAck;
      if (up) break;
    }
  }
  ASSERT_TRUE(up) << server.Log();
  for (uint32_t sn = 101; sn < 120; ++sn) {
    server.SendPlain(Push(sn, kNop));
    (void)server.Receive();
  }
  // Close the open group, then send one whose first data packet is lost.
  for (uint32_t sn = 120; sn < 140 && server.enc->pending() != 0; ++sn) server.SendPlain(Push(sn, kNop));
  ASSERT_EQ(server.enc->pending(), 0u);
  std::vector<std::vector<uint8_t>> wire;
  for (uint32_t sn = 0; sn < 10; ++sn) {
    for (auto& p : server.enc->Encode(Push(sn, sn == 0 ? kSyn : kNop), server.Headroom()))
      wire.push_back(std::move(p));
  }
  ASSERT_EQ(wire.size(), 13u);
  for (size_t i = 1; i < wire.size(); ++i) server.Send(wire[i]);
  bool got_una = false;
  for (int i = 0; i < 50 && !got_una; ++i) {
    auto segs = server.Receive();
    if (!segs) continue;
    for (const auto& h : *segs) {
      got_una |= h.una >= 10;
      if (getenv("KCP_DEBUG")) fprintf(stderr, "cmd %d sn %u una %u\n", h.cmd, h.sn, h.una);
    }
  }
  EXPECT_TRUE(got_una) << server.Log();
  // The server's own first group: our Reed-Solomon parity over its data shards equals its parity.
  std::map<uint32_t, std::vector<uint8_t>> first;
  for (const auto& r : server.raw) {
    const uint32_t seq = r[0] | r[1] << 8 | r[2] << 16 | uint32_t{r[3]} << 24;
    if (seq < 13) first.emplace(seq, std::vector<uint8_t>(r.begin() + kFecHeaderSize, r.end()));
  }
  ASSERT_EQ(first.size(), 13u);
  size_t len = 0;
  for (int i = 0; i < 10; ++i) len = std::max(len, first[i].size());
  std::vector<std::vector<uint8_t>> data, parity(3, std::vector<uint8_t>(len));
  for (int i = 0; i < 10; ++i) {
    data.push_back(first[i]);
    data.back().resize(len, 0);
  }
  std::vector<std::span<const uint8_t>> ds(data.begin(), data.end());
  std::vector<std::span<uint8_t>> ps(parity.begin(), parity.end());
  ReedSolomon::New(10, 3)->Encode(ds, ps);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parity[i], first[10 + i]) << "parity shard " << i;
}

}  // namespace
}  // namespace transport::kcp
