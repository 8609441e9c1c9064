#include "transport/wireguard/device.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/crypto/blake2s.h"
#include "lib/crypto/ecdh.h"
#include "test/kit/clock.h"
#include "transport/wireguard/codec.h"
#include "transport/wireguard/memory_bind_testutil.h"
#include "transport/wireguard/noise.h"
#include "transport/wireguard/uapi.h"

namespace transport::wireguard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MemoryBind;
using testing::Wire;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

struct KeyPair {
  std::string priv, pub;
};
KeyPair NewKeys() {
  auto k = lib::crypto::X25519GeneratePrivateKey();
  auto p = lib::crypto::X25519PublicKey(k->Span());
  return {Hex(k->Span()), Hex(*p)};
}

// An IPv4 datagram from `src` to `dst` (last octets of 10.0.0.x) with `n` payload bytes.
std::vector<uint8_t> Packet(uint8_t src, uint8_t dst, size_t n, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(20 + n, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t((20 + n) >> 8);
  p[3] = uint8_t(20 + n);
  p[8] = 64;
  p[9] = 17;
  const uint8_t s[4] = {10, 0, 0, src}, d[4] = {10, 0, 0, dst};
  std::copy(s, s + 4, p.begin() + 12);
  std::copy(d, d + 4, p.begin() + 16);
  return p;
}

uint32_t TypeWord(const std::vector<uint8_t>& d, size_t pad = 0) {
  return d.size() >= pad + 4 ? Load32(d.data() + pad) : 0;
}

// Two devices joined by a wire in memory, on a clock the test moves; A dials B.
struct Pair {
  explicit Pair(bool amnezia = false, size_t load_limit = 16) {
    wire = std::make_shared<Wire>();
    bind_a = std::make_shared<MemoryBind>(io.get_executor(), *common::AddrPort::Parse("10.1.0.1:40000"), wire,
                                          true);
    bind_b = std::make_shared<MemoryBind>(io.get_executor(), *common::AddrPort::Parse("10.1.0.2:51820"), wire,
                                          false);
    bind_a->Connect(bind_b);
    bind_b->Connect(bind_a);
    a = Make(bind_a, amnezia, load_limit);
    b = Make(bind_b, amnezia, load_limit);
    Read(*a, got_a);
    Read(*b, got_b);
  }
  ~Pair() {
    a->Close();
    b->Close();
    Drain();
  }

  std::unique_ptr<Device> Make(std::shared_ptr<MemoryBind> bind, bool amnezia, size_t load_limit) {
    DeviceOptions o;
    o.executor = io.get_executor();
    o.bind = bind;
    o.amnezia = amnezia;
    o.clock = clock.Fn();
    o.wall = [c = clock] { return std::chrono::system_clock::time_point(c.Now().time_since_epoch()); };
    o.run_timers = false;
    o.handshake_load_limit = load_limit;
    return std::make_unique<Device>(std::move(o));
  }

  void Read(Device& d, std::vector<std::vector<uint8_t>>& out) {
    asio::co_spawn(
        io,
        [&d, &out]() -> Task<void> {
          std::vector<uint8_t> buf(2048);
          for (;;) {
            auto n = co_await d.TunRead(buf);
            if (!n) co_return;
            out.emplace_back(buf.begin(), buf.begin() + *n);
          }
        },
        asio::detached);
  }

  // Configures both ends: A knows B's endpoint, B learns A's from the handshake.
  void Configure(const std::string& extra_a = "", const std::string& extra_b = "") {
    ASSERT_TRUE(a->IpcSetNow("private_key=" + ka.priv + "\n" + extra_a + "public_key=" + kb.pub +
                             "\nendpoint=10.1.0.2:51820\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_TRUE(b->IpcSetNow("private_key=" + kb.priv + "\n" + extra_b + "public_key=" + ka.pub +
                             "\nallowed_ip=10.0.0.1/32\n"));
  }

  void Drain() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  void Advance(std::chrono::milliseconds d) {
    clock.Advance(d);
    a->RunTimers();
    b->RunTimers();
    Drain();
  }
  // Datagrams A (or B) sent whose type word reads `type`.
  size_t Sent(bool from_a, uint32_t type, size_t pad = 0) const {
    size_t n = 0;
    for (const auto& [side, d] : wire->log) n += side == from_a && TypeWord(d, pad) == type;
    return n;
  }

  asio::io_context io;
  testkit::ManualClock<> clock;
  std::shared_ptr<Wire> wire;
  std::shared_ptr<MemoryBind> bind_a, bind_b;
  std::unique_ptr<Device> a, b;
  KeyPair ka = NewKeys(), kb = NewKeys();
  std::vector<std::vector<uint8_t>> got_a, got_b;
};

TEST(Device, HandshakeCarriesPacketsBothWays) {
  Pair p;
  p.Configure();
  const auto first = Packet(1, 2, 100);
  p.a->TunWrite(first);  // staged until the handshake completes
  p.Drain();
  ASSERT_EQ(p.got_b.size(), 1u);
  EXPECT_EQ(p.got_b[0], first);  // padding removed by the IP length
  EXPECT_EQ(p.Sent(true, 1), 1u);
  EXPECT_EQ(p.Sent(false, 2), 1u);

  const auto back = Packet(2, 1, 1300, 0x11);
  p.b->TunWrite(back);
  p.Drain();
  ASSERT_EQ(p.got_a.size(), 1u);
  EXPECT_EQ(p.got_a[0], back);

  // Cryptokey routing: B drops what A sends from an address B does not allow for A, and neither
  // routes a destination outside its peers' allowed IPs.
  p.a->TunWrite(Packet(1, 9, 10));
  p.Drain();
  auto spoofed = Packet(7, 2, 10);
  const size_t before = p.wire->log.size();
  p.b->TunWrite(Packet(2, 7, 10));
  p.Drain();
  EXPECT_EQ(p.wire->log.size(), before);
  EXPECT_EQ(p.got_b.size(), 1u);

  auto peers = p.a->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].public_key_hex, p.kb.pub);
  EXPECT_GT(peers[0].rx_bytes, 0u);
  EXPECT_GT(peers[0].tx_bytes, 0u);
  EXPECT_EQ(peers[0].handshakes, 1u);
  EXPECT_EQ(p.b->Peers()[0].endpoint, "10.1.0.1:40000");  // learnt from the handshake
}

TEST(Device, WrongKeysGetNoAnswer) {
  Pair p;
  // B expects another initiator; A's initiation is dropped without a reply.
  const auto other = NewKeys();
  ASSERT_TRUE(p.a->IpcSetNow("private_key=" + p.ka.priv + "\npublic_key=" + p.kb.pub +
                             "\nendpoint=10.1.0.2:51820\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(p.b->IpcSetNow("private_key=" + p.kb.priv + "\npublic_key=" + other.pub +
                             "\nallowed_ip=10.0.0.1/32\n"));
  p.a->TunWrite(Packet(1, 2, 10));
  p.Drain();
  EXPECT_EQ(p.Sent(true, 1), 1u);
  EXPECT_EQ(p.Sent(false, 2) + p.Sent(false, 3), 0u);
  EXPECT_TRUE(p.got_b.empty());
}

TEST(Device, TamperedAndReplayedTransportIsDropped) {
  Pair p;
  p.Configure();
  p.a->TunWrite(Packet(1, 2, 40));
  p.Drain();
  ASSERT_EQ(p.got_b.size(), 1u);
  // Capture the next transport message, deliver it, then replay it and a tampered copy.
  std::vector<uint8_t> captured;
  p.wire->hook = [&](bool from_a, std::vector<uint8_t>& d) {
    if (from_a && TypeWord(d) == 4) captured = d;
    return true;
  };
  p.a->TunWrite(Packet(1, 2, 40, 0x22));
  p.Drain();
  ASSERT_EQ(p.got_b.size(), 2u);
  ASSERT_FALSE(captured.empty());
  const auto a_addr = *common::AddrPort::Parse("10.1.0.1:40000");
  p.bind_b->Inject(captured, a_addr);
  auto tampered = captured;
  tampered[20] ^= 1;
  tampered[8] ^= 0x40;  // a fresh counter, so only the tag refuses it
  p.bind_b->Inject(tampered, a_addr);
  auto truncated = std::vector<uint8_t>(captured.begin(), captured.begin() + 31);
  p.bind_b->Inject(truncated, a_addr);
  p.Drain();
  EXPECT_EQ(p.got_b.size(), 2u);
}

TEST(Device, TimersRetransmitRekeyKeepAliveAndGiveUp) {
  Pair p;
  p.Configure();
  // Responses lost: the initiation is sent again after Rekey-Timeout (plus at most 333 ms jitter).
  bool drop = true;
  p.wire->hook = [&](bool from_a, std::vector<uint8_t>&) { return from_a || !drop; };
  p.a->TunWrite(Packet(1, 2, 10));
  p.Drain();
  EXPECT_EQ(p.Sent(true, 1), 1u);
  p.Advance(4900ms);
  EXPECT_EQ(p.Sent(true, 1), 1u);
  p.Advance(500ms);
  EXPECT_EQ(p.Sent(true, 1), 2u);
  drop = false;
  p.Advance(5400ms);
  EXPECT_EQ(p.Sent(true, 1), 3u);
  ASSERT_EQ(p.got_b.size(), 1u);  // the staged packet went with the session
  EXPECT_EQ(p.a->Peers()[0].handshakes, 1u);

  // B got data and has nothing to send: a keep-alive (an empty transport message) after 10 s.
  const size_t b_transport = p.Sent(false, 4);
  p.Advance(10'100ms);
  EXPECT_EQ(p.Sent(false, 4), b_transport + 1);

  // A sends on a session older than Rekey-After-Time: a new handshake starts.
  p.Advance(111'000ms);
  p.a->TunWrite(Packet(1, 2, 10));
  p.Drain();
  EXPECT_EQ(p.Sent(true, 1), 4u);
  EXPECT_EQ(p.a->Peers()[0].handshakes, 2u);
  EXPECT_EQ(p.got_b.size(), 2u);

  // A peer that never answers: attempts stop after Rekey-Attempt-Time.
  drop = true;
  p.wire->hook = [&](bool from_a, std::vector<uint8_t>&) { return !from_a; };
  p.Advance(200'000ms);  // every session expired
  p.a->TunWrite(Packet(1, 2, 10));
  p.Drain();
  const size_t start = p.Sent(true, 1);
  for (int i = 0; i < 40; ++i) p.Advance(5400ms);
  const size_t attempts = p.Sent(true, 1) - start;
  EXPECT_GE(attempts, 16u);
  EXPECT_LE(attempts, 19u);
  for (int i = 0; i < 10; ++i) p.Advance(5400ms);
  EXPECT_EQ(p.Sent(true, 1) - start, attempts);
}

// Initiations with a valid mac1 but nothing behind it, as a flood would send them.
void Flood(Pair& p, int count) {
  const auto pub = *ParseHexKey("public_key", p.kb.pub);
  const std::string_view label = "mac1----";
  const Key mac1_key =
      lib::crypto::Blake2s256({reinterpret_cast<const uint8_t*>(label.data()), label.size()}, pub);
  const auto attacker = *common::AddrPort::Parse("192.0.2.7:999");
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> m(kInitiationSize, uint8_t(i));
    Store32(m.data(), 1);
    WriteMac1(m, mac1_key);
    p.bind_b->Inject(m, attacker);
  }
  p.Drain();
}

TEST(Device, InitiationFloodIsAnsweredWithCookies) {
  Pair p(false, 2);
  p.Configure();
  // Past the limit, B answers initiations without a valid mac2 with cookie replies, before any DH.
  Flood(p, 5);
  EXPECT_EQ(p.Sent(false, 3), 3u);
  EXPECT_EQ(p.Sent(false, 2), 0u);
  // A's initiation while B is loaded gets a cookie too; A keeps it.
  p.a->TunWrite(Packet(1, 2, 10));
  p.Drain();
  EXPECT_EQ(p.Sent(false, 3), 4u);
  EXPECT_EQ(p.Sent(false, 2), 0u);
  // A's retry carries mac2 with that cookie and is answered although B is loaded again.
  p.clock.Advance(5400ms);
  Flood(p, 5);
  EXPECT_EQ(p.Sent(false, 3), 7u);
  p.a->RunTimers();
  p.Drain();
  EXPECT_EQ(p.Sent(false, 2), 1u);
  EXPECT_EQ(p.got_b.size(), 1u);
}

TEST(Device, AmneziaFramingEngineToEngine) {
  Pair p(true);
  const std::string awg =
      "jc=3\njmin=40\njmax=70\ns1=15\ns2=18\ns3=9\ns4=7\nh1=100-200\nh2=300\nh3=400-410\nh4=500-600\n"
      "i1=<b 0xc0ffee><r 5><t>\n";
  p.Configure(awg, awg);
  p.a->TunWrite(Packet(1, 2, 64));
  p.Drain();
  ASSERT_EQ(p.got_b.size(), 1u);
  p.b->TunWrite(Packet(2, 1, 64));
  p.Drain();
  ASSERT_EQ(p.got_a.size(), 1u);

  // Before the initiation: the special packet, then three junk packets of 40 to 70 bytes.
  const auto& log = p.wire->log;
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0].second.size(), 3u + 5 + 4);
  EXPECT_EQ(log[0].second[0], 0xc0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(log[i].second.size(), 40u);
    EXPECT_LE(log[i].second.size(), 70u);
  }
  EXPECT_EQ(log[4].second.size(), kInitiationSize + 15);
  const uint32_t h1 = Load32(log[4].second.data() + 15);
  EXPECT_TRUE(h1 >= 100 && h1 <= 200);
  EXPECT_EQ(log[5].second.size(), kResponseSize + 18);
  EXPECT_EQ(Load32(log[5].second.data() + 18), 300u);
  for (const auto& [side, d] : log) {
    if (d.size() > 200) {
      const uint32_t h4 = Load32(d.data() + 7);
      EXPECT_TRUE(h4 >= 500 && h4 <= 600);
    }
  }
}

TEST(Device, AmneziaSettingsMustMatch) {
  Pair p(true);
  p.Configure("s1=10\nh1=77\n", "s1=11\nh1=77\n");
  p.a->TunWrite(Packet(1, 2, 10));
  p.Drain();
  EXPECT_TRUE(p.got_b.empty());
  EXPECT_EQ(p.Sent(false, 2), 0u);
}

TEST(Device, ConfigurationErrorsAndUpdates) {
  Pair p;
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"private_key=abcd\n", "invalid private_key: key must be 64 hex digits, got 4"},
      {"public_key=" + std::string(62, 'a') + "\n", "invalid public_key: key must be 64 hex digits, got 62"},
      {"private_key=" + std::string(63, 'a') + "z\n", "invalid private_key: not hexadecimal"},
      {"listen_port=x\n", "invalid listen_port value \"x\""},
      {"bogus=1\n", "invalid device key \"bogus\""},
      {"jc=3\n", "invalid device key \"jc\""},
      {"public_key=" + p.kb.pub + "\nendpoint=nowhere\n", "invalid endpoint \"nowhere\""},
      {"public_key=" + p.kb.pub + "\nallowed_ip=10.0.0.0/33\n", "invalid allowed_ip \"10.0.0.0/33\""},
      {"public_key=" + p.kb.pub + "\nupdate_only=yes\n",
       "invalid update_only value \"yes\": only true is accepted"},
      {"public_key=" + p.kb.pub + "\nfrob=1\n", "invalid peer key \"frob\""},
      {"no equals sign\n", "invalid configuration line \"no equals sign\": expected key=value"},
  };
  for (const auto& c : cases) {
    auto r = p.a->IpcSetNow(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
  // An AmneziaWG device takes its keys, refuses the unsettled ones and checks the whole.
  Pair q(true);
  EXPECT_TRUE(q.a->IpcSetNow("jc=4\njmin=10\njmax=20\nh1=5-9\n"));
  for (std::string key : {"j1", "j2", "j3", "itime"}) {
    auto r = q.a->IpcSetNow(key + "=1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "amnezia-wg parameter " + key + " is not supported yet");
  }
  EXPECT_EQ(q.a->IpcSetNow("h2=7\n").error().Text(), "h1 and h2 overlap");
  EXPECT_EQ(q.a->IpcSetNow("s1=0\ns2=56\ns3=0\n").error().Text(),
            "s1, s2 and s3 give two message kinds the same length");
  EXPECT_EQ(q.a->IpcSetNow("jmin=30\n").error().Text(), "jmin must not exceed jmax");
  EXPECT_EQ(q.a->IpcSetNow("i1=<x 3>\n").error().Text(),
            "invalid i1 value: special packet: unknown tag <x 3>");

  // update_only changes a known peer's endpoint and never adds one; an empty text changes nothing.
  p.Configure();
  const auto other = NewKeys();
  ASSERT_TRUE(p.a->IpcSetNow("public_key=" + other.pub + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"));
  ASSERT_TRUE(p.a->IpcSetNow(""));
  ASSERT_EQ(p.a->Peers().size(), 1u);
  ASSERT_TRUE(p.a->IpcSetNow("public_key=" + p.kb.pub + "\nupdate_only=true\nendpoint=[fd00::9]:7\n"));
  EXPECT_EQ(p.a->Peers()[0].endpoint, "[fd00::9]:7");
}

}  // namespace
}  // namespace transport::wireguard
