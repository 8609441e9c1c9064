#include "component/sniffer/quic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "component/sniffer/errors.h"
#include "component/sniffer/quic_initial.h"
#include "component/sniffer/sniffer_testutil.h"
#include "component/sniffer/tls.h"

namespace component::sniffer {
namespace {

using namespace testutil;
using testkit::RunTask;

class TestPacket final : public constant::UDPPacket {
 public:
  explicit TestPacket(Bytes data) : data_(std::move(data)) {}
  std::span<uint8_t> Data() override { return data_; }
  void Drop() override {}
  common::net::Addr LocalAddr() const override {
    return common::net::Addr::Udp(common::AddrPort(common::IP::V4(127, 0, 0, 1), 40000));
  }
  constant::Task<common::Result<size_t>> WriteBack(std::span<const uint8_t> d,
                                                   const common::net::Addr&) override {
    co_return d.size();
  }

 private:
  Bytes data_;
};

class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closed = true; }
  constant::Task<common::Result<void>> DoSniff(constant::MetadataPtr) override {
    ++sniffs;
    co_return common::Result<void>{};
  }
  constant::Task<void> Process(constant::PacketConnPtr, std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  common::IP RestoreReadFrom(const common::IP& from) const override { return from; }
  void Send(constant::PacketAdapterPtr) override { ++sent; }

  std::atomic<int> sent{0};
  int sniffs = 0;
  bool closed = false;
};

// The RFC 9001 Appendix A.2 ClientHello (server name example.com) in its CRYPTO frame.
const Bytes kRfcCrypto =
    Hex("060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000041301130201"
        "0000c000"
        "000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e000500"
        "05010000"
        "0000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b00030203"
        "04000d00"
        "10000e0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07"
        "048000ff"
        "ff0801100104800075300901100f088394c8f03e51570806048000ffff");
const Bytes kRfcDcid = Hex("8394c8f03e515708");

struct Flow {
  boost::asio::io_context io;
  std::shared_ptr<FakeSender> inner = std::make_shared<FakeSender>();
  constant::PacketSenderPtr sender;
  constant::MetadataPtr metadata = std::make_shared<constant::Metadata>();

  explicit Flow(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    sender = NewQuicPacketSender(
        inner, [](constant::Metadata& m, const std::string& host) { m.SniffHost = host; }, wait);
  }
  void Send(Bytes datagram) {
    sender->Send(constant::NewPacketAdapter(std::make_shared<TestPacket>(std::move(datagram)), metadata));
  }
  // The name DoSniff applied, empty for none.
  std::string Sniff() {
    auto r = RunTask(io, sender->DoSniff(metadata));
    EXPECT_TRUE(r);
    EXPECT_EQ(inner->sniffs, 1);
    return metadata->SniffHost;
  }
};

TEST(QuicSniffer, Rfc9001SampleInitial) {
  Bytes packet = SealInitial(kRfcDcid, 2, kRfcCrypto);
  ASSERT_EQ(packet.size(), 1200u);
  // Header, protected packet number and sample as printed in RFC 9001 A.2.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 38),
            Hex("c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b"));
  Flow f;
  f.Send(packet);
  EXPECT_EQ(f.inner->sent, 1);
  EXPECT_EQ(f.Sniff(), "example.com");
  // Closed: further datagrams are only forwarded.
  f.Send(Bytes{0x40, 1, 2, 3});
  EXPECT_EQ(f.inner->sent, 2);
}

// DoSniff waits on the set-up task while the worker's Send stores the name.
TEST(QuicSniffer, DoSniffWaitsForConcurrentSend) {
  Flow f;
  std::string got;
  std::thread setup([&] { got = f.Sniff(); });
  f.Send(SealInitial(kRfcDcid, 2, kRfcCrypto));
  setup.join();
  EXPECT_EQ(got, "example.com");
}

TEST(QuicSniffer, Draft29) {
  Flow f;
  f.Send(SealInitial(kRfcDcid, 0, kRfcCrypto, 1162, kQuicVersionDraft29));
  EXPECT_EQ(f.Sniff(), "example.com");
}

// A ClientHello of about 1500 bytes, split into CRYPTO frames at 0 and 1200 in two Initial packets.
TEST(QuicSniffer, SplitClientHelloInAnyOrder) {
  const Bytes hello = ClientHello({{0x15, Bytes(1400, 0)}, {0, SniData({{0, "split.example"}})}});
  const Bytes dcid = Hex("0102030405060708");
  const Bytes first = SealInitial(dcid, 0, CryptoFrame(0, Bytes(hello.begin(), hello.begin() + 1200)), 1250);
  const Bytes second =
      SealInitial(dcid, 1, CryptoFrame(1200, Bytes(hello.begin() + 1200, hello.end())), 1250);
  for (bool in_order : {true, false}) {
    Flow f;
    f.Send(in_order ? first : second);
    {
      // Not yet: the name needs both halves; a DoSniff now would wait.
      Flow probe(std::chrono::milliseconds(1));
      probe.Send(in_order ? first : second);
      EXPECT_EQ(probe.Sniff(), "");
    }
    f.Send(in_order ? second : first);
    EXPECT_EQ(f.inner->sent, 2);
    EXPECT_EQ(f.Sniff(), "split.example") << in_order;
  }
}

TEST(QuicSniffer, HoleIsNotComplete) {
  const Bytes hello = ClientHello({{0, SniData({{0, "hole.example"}})}});
  const Bytes dcid = Hex("0102030405060708");
  Bytes frames = CryptoFrame(0, Bytes(hello.begin(), hello.begin() + 40));
  Append(frames, CryptoFrame(41, Bytes(hello.begin() + 41, hello.end())));
  Flow f(std::chrono::milliseconds(50));
  f.Send(SealInitial(dcid, 0, frames));
  EXPECT_EQ(f.Sniff(), "");  // the wait ran out
  // Sniffing ended with the time-out: the missing byte no longer completes anything.
  f.Send(SealInitial(dcid, 1, CryptoFrame(40, Bytes(hello.begin() + 40, hello.begin() + 41))));
  EXPECT_EQ(f.metadata->SniffHost, "");
  EXPECT_EQ(f.inner->sent, 2);
}

// Datagrams that end sniffing (a later complete Initial then gives no name) or are ignored.
TEST(QuicSniffer, EndingAndIgnoredDatagrams) {
  const Bytes good = SealInitial(kRfcDcid, 2, kRfcCrypto);
  Bytes v2 = good;
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;
  Bytes tampered = good;
  tampered[600] ^= 1;
  struct Case {
    std::string name;
    Bytes datagram;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"version 2", v2, true},
      {"short header", Bytes{0x40, 1, 2, 3, 4, 5}, true},
      {"empty", Bytes{}, true},
      {"tampered", tampered, true},
      {"crypto beyond 16384", SealInitial(kRfcDcid, 2, CryptoFrame(16300, Bytes(200, 1))), true},
      {"unknown frame", SealInitial(kRfcDcid, 2, Hex("0801")), true},
      {"truncated", Bytes(good.begin(), good.begin() + 600), true},
      {"handshake packet", SealInitial(kRfcDcid, 2, kRfcCrypto, 1162, 1, 0x20), false},
      {"ping and ack only", SealInitial(kRfcDcid, 2, Hex("01020000000003000000000000")), false},
  };
  for (const auto& c : cases) {
    Flow f(std::chrono::milliseconds(c.ends ? 10000 : 1));
    f.Send(c.datagram);
    f.Send(good);
    EXPECT_EQ(f.inner->sent, 2) << c.name;
    EXPECT_EQ(f.Sniff(), c.ends ? "" : "example.com") << c.name;
  }
}

TEST(CryptoStream, RangesMergeInAnyOrder) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  CryptoStream s;
  s.Add(10, Bytes(10, 1));
  s.Add(30, Bytes(10, 1));
  s.Add(0, Bytes(5, 1));
  EXPECT_EQ(s.Ranges(), (R{{0, 5}, {10, 20}, {30, 40}}));
  s.Add(25, Bytes(2, 1));  // touches nothing
  s.Add(5, Bytes(5, 1));   // joins [0,5) and [10,20)
  EXPECT_EQ(s.Ranges(), (R{{0, 20}, {25, 27}, {30, 40}}));
  s.Add(12, Bytes(30, 1));  // swallows the rest
  EXPECT_EQ(s.Ranges(), (R{{0, 42}}));
  EXPECT_EQ(s.Data().size(), 42u);
  EXPECT_FALSE(s.Complete());  // the bytes announce no 38-byte message
  s.Release();
  EXPECT_TRUE(s.Ranges().empty());
  // A handshake header announcing 2 more bytes, delivered in two pieces.
  s.Add(4, Bytes{7, 8});
  EXPECT_FALSE(s.Complete());
  s.Add(0, Bytes{1, 0, 0, 2});
  EXPECT_TRUE(s.Complete());
}

TEST(QuicSniffer, CloseEndsSniffingAndClosesInner) {
  Flow f;
  f.sender->Close();
  EXPECT_TRUE(f.inner->closed);
  f.Send(SealInitial(kRfcDcid, 2, kRfcCrypto));
  EXPECT_EQ(f.Sniff(), "");
  EXPECT_EQ(QuicSniffer(PortRanges{}).SniffData(kRfcCrypto).error().Text(), "unsupported sniffer");
}

// A real QUIC client's Initial with a server name, sent to a UDP socket of the test. The client sends
// the name it connects to, and "localhost" for an address; so it runs, where the system allows, in a
// mount namespace whose hosts file maps a test name to loopback.
TEST(QuicSniffer, RealClientInitial) {
  Socket udp(SOCK_DGRAM);
  const std::string port = std::to_string(udp.port());
  std::string want = "localhost";
  std::vector<std::string> argv = {"gtlsclient", "-q", "127.0.0.1", port, "https://localhost/"};
  char dir_template[] = "/tmp/sniffer_quic_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string hosts = dir + "/hosts";
  if (FILE* fp = fopen(hosts.c_str(), "w")) {
    fputs("127.0.0.1 quic-name.example\n", fp);
    fclose(fp);
  }
  if (std::system("unshare -m true 2>/dev/null") == 0) {
    want = "quic-name.example";
    argv = {"unshare", "-m", "sh", "-c",
            "mount --bind " + hosts + " /etc/hosts && exec gtlsclient -q quic-name.example " + port +
                " https://quic-name.example/"};
  }
  Child client(argv);
  Flow f;
  uint8_t buf[65536];
  ASSERT_TRUE(Readable(udp.fd(), 10000)) << "no datagram from gtlsclient";
  ssize_t n = recv(udp.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  f.Send(Bytes(buf, buf + n));
  EXPECT_EQ(f.Sniff(), want);
  unlink(hosts.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace component::sniffer
