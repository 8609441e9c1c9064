/*
 * Checks the duration text, the NTP packet checks and the whole service, the last against a
 * scripted UDP server with a shifted clock. A final test queries a real chronyd. Answer builds the
 * reply packets for both the parser test and ScriptedServer. The service tests follow log lines
 * and the process-wide offset, so the fixture stops the service and waits for the offset to clear
 * after each one.
 */
#include "inner/ntp/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "component/dialer/dialer.h"
#include "log/log.h"
#include "ntp/client.h"
#include "ntp/offset.h"
#include "test/kit/log_capture.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"

namespace inner::ntp {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

TEST(NtpFormatDuration, PrintsUnitSuffixes) {
  // Covers each unit, a trimmed fraction, a negative value and zero minutes and seconds after an
  // hour.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},       {850ms, "850ms"}, {1500ms, "1.5s"},       {123s + 250ms, "2m3.25s"},
      {5s, "5s"},        {1h, "1h0m0s"},   {1500us, "1.5ms"},      {42ns, "42ns"},
      {2500ns, "2.5µs"}, {-3s, "-3s"},     {61min + 1s, "1h1m1s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// An answer as a server would send it for `request`, with its clock `skew` ahead.
std::array<uint8_t, 48> Answer(std::span<const uint8_t> request, std::chrono::nanoseconds skew,
                               int stratum = 2, int leap = 0) {
  std::array<uint8_t, 48> reply{};
  // BuildRequest serves as the time encoder here: bytes 40 to 47 of its packet hold the timestamp,
  // and only those are copied out.
  std::array<uint8_t, 48> stamp{};
  ::ntp::BuildRequest(SysClock::now() + std::chrono::duration_cast<SysClock::duration>(skew), stamp);
  // The leap indicator takes the top two bits, version 4 the next three and mode 4 (server) the
  // last three: leap 0 gives 0x24, leap 3 gives 0xE4.
  reply[0] = static_cast<uint8_t>((leap << 6) | (4 << 3) | 4);
  reply[1] = static_cast<uint8_t>(stratum);
  // A client recognises the answer to its own request by this echo of its transmit time.
  std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);  // origin
  // Receive and transmit are the same instant, as if the server had answered in no time.
  std::copy(stamp.begin() + 40, stamp.end(), reply.begin() + 32);             // receive
  std::copy(stamp.begin() + 40, stamp.end(), reply.begin() + 40);             // transmit
  return reply;
}

TEST(NtpClient, ChecksTheAnswerAndComputesTheOffset) {
  std::array<uint8_t, 48> request{};
  const auto t1 = SysClock::now();
  ::ntp::BuildRequest(t1, request);
  auto good = ::ntp::ParseResponse(Answer(request, 5s), t1, SysClock::now());
  ASSERT_TRUE(good) << good.error().Text();
  // Both server stamps are about 5 s ahead, so the averaged offset is too; the tolerance covers
  // the time that passes between the clock readings.
  EXPECT_NEAR(std::chrono::duration<double>(good->ClockOffset).count(), 5.0, 0.05);

  struct Case {
    std::array<uint8_t, 48> answer;
    // Given apart from the array so that a complete answer can be presented as 47 bytes.
    size_t size;
    const char* error;
  };
  // A request stamped one second earlier: an answer to it carries an origin time that does not
  // match t1.
  std::array<uint8_t, 48> other{};
  ::ntp::BuildRequest(t1 - 1s, other);
  auto client_mode = Answer(request, 0s);
  // Version 4 with mode 3 (client). The rest of the packet stays valid, so only the mode can be
  // refused.
  client_mode[0] = (4 << 3) | 3;
  const Case cases[] = {
      {Answer(request, 0s), 47, "invalid NTP response: too short"},
      {client_mode, 48, "invalid NTP response: mode 3"},
      {Answer(request, 0s, 0), 48, "invalid NTP response: kiss of death"},
      {Answer(request, 0s, 2, 3), 48, "invalid NTP response: server clock not synchronized"},
      {Answer(other, 0s), 48, "invalid NTP response: origin time mismatch"},
  };
  for (const auto& c : cases) {
    auto r = ::ntp::ParseResponse(std::span<const uint8_t>(c.answer.data(), c.size), t1, SysClock::now());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// A UDP time server on loopback whose clock runs `skew` ahead; it ignores the first `drop` requests.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::chrono::nanoseconds skew, int drop = 0) : skew_(skew), drop_(drop) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the kernel picks a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket and port the loop and the tests depend on are in place.
    thread_ = std::thread([this] {
      while (true) {
        std::array<uint8_t, 512> buf{};
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0 || stop_) return;
        // Counted before the drop check, so Requests() includes the ignored ones: with `drop` 2
        // the third request is the first to be answered.
        ++requests_;
        if (n < 48 || requests_ <= drop_) continue;
        auto reply = Answer(std::span<const uint8_t>(buf.data(), 48), skew_);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~ScriptedServer() {
    // Set before the socket is shut down, so the loop leaves whatever recvfrom returns next. The
    // join then keeps the members alive until the thread has ended.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  std::chrono::nanoseconds skew_;
  int drop_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the server thread and the test thread both use them.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The stored offset, give or take the moment between the two clock readings.
std::chrono::duration<double> EngineAhead() { return ::ntp::Now() - SysClock::now(); }

// The offset is stored just after its log line: wait until it is there.
std::chrono::duration<double> SettledOffset() {
  // Gives up after 200 waits of 10 ms, about 2 s, so a missing offset shows as a failed comparison
  // and not as a hang.
  for (int i = 0; i < 200 && ::ntp::GetOffset() == std::chrono::nanoseconds::zero(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return EngineAhead();
}

class NtpServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The tests wait for lines logged at Info level.
    logging::SetLevel(logging::LogLevel::Info);
    // Has to come before a service is created, as the unit is read then. An interval of 1 now
    // means 200 ms.
    SetIntervalUnit(200ms);
  }
  void TearDown() override {
    ReCreateNTPService("", 0, "", false);
    SetSystemTimeSetter(nullptr);
    SetIntervalUnit(std::chrono::minutes(1));
    // Stopping does not wait for the loop, which clears the offset itself. Without this wait the
    // next test could start with the old offset.
    for (int i = 0; i < 100 && ::ntp::GetOffset() != 0ns; ++i) std::this_thread::sleep_for(20ms);
  }
};

TEST_F(NtpServiceTest, AServerAheadMovesTheEngineClockUntilTheServiceStops) {
  ScriptedServer server(5s);
  testkit::LogCapture logs;
  ReCreateNTPService(server.Address(), 1, "", false);
  EXPECT_EQ(logs.WaitFor("NTP service start"), "NTP service start, sync system time is false");
  const std::string behind = logs.WaitFor("System clock is behind NTP time by ");
  ASSERT_FALSE(behind.empty());
  EXPECT_NEAR(SettledOffset().count(), 5.0, 0.1);

  // Interval 0: the service stops, no new one starts, and the offset goes back to 0.
  ReCreateNTPService(server.Address(), 0, "", false);
  EXPECT_EQ(logs.WaitFor("NTP service"), "NTP service stop");
  // The reset happens in the loop's own task after the cancel, so it is polled for.
  for (int i = 0; i < 100 && ::ntp::GetOffset() != 0ns; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(::ntp::GetOffset(), 0ns);
  const int asked = server.Requests();
  // Three intervals long: a loop still running would have sent more requests by then.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server.Requests(), asked);
  // The stopped service is still the current one: the next call stops it again.
  ReCreateNTPService("", 1, "", false);
  EXPECT_EQ(logs.WaitFor("NTP service"), "NTP service stop");
}

TEST_F(NtpServiceTest, TwoLostAnswersAreRetriedAtOnceAndAThirdFailsTheUpdate) {
  ScriptedServer lossy(-2s, 2);
  testkit::LogCapture logs;
  // Sixty units of 200 ms make 12 s. The two lost answers use up about 10 s, so the third request
  // is answered before the next round is due and the count can be exactly 3.
  ReCreateNTPService(lossy.Address(), 60, "", false);
  // Each exchange waits out its 5 s deadline before the next.
  const std::string ahead = logs.WaitFor("System clock is ahead of NTP time by ", 20s);
  EXPECT_FALSE(ahead.empty());
  EXPECT_EQ(lossy.Requests(), 3);
  EXPECT_NEAR(SettledOffset().count(), -2.0, 0.1);
}

TEST_F(NtpServiceTest, AMissingDialerProxyFailsEveryTick) {
  testkit::LogCapture logs;
  ReCreateNTPService("127.0.0.1:123", 1, "no-such-proxy", false);
  // Two rounds are watched, since a failed update must not end the loop.
  for (int tick = 0; tick < 2; ++tick) {
    const std::string failed = logs.WaitFor("Sync time failed: ");
    EXPECT_EQ(failed, "Sync time failed: proxyName[no-such-proxy] not found") << tick;
  }
  // No exchange succeeded, so no offset was ever stored.
  EXPECT_EQ(::ntp::GetOffset(), 0ns);
}

TEST_F(NtpServiceTest, AFailedClockWriteIsReportedOnceAndOffsetsGoOn) {
  ScriptedServer server(1s);
  // Atomic because the setter runs in the service's task while the test reads the count.
  std::atomic<int> writes{0};
  SetSystemTimeSetter([&](SysClock::time_point) -> common::Result<void> {
    ++writes;
    return common::Fail("operation not permitted");
  });
  testkit::LogCapture logs;
  ReCreateNTPService(server.Address(), 1, "", true);
  EXPECT_EQ(logs.WaitFor("NTP service start"), "NTP service start, sync system time is true");
  EXPECT_EQ(logs.WaitFor("Write time to system: "), "Write time to system: operation not permitted");
  // Each request is answered, so four requests mean four rounds. A single write across them shows
  // that the first failure turned clock writing off while the offset was still kept.
  for (int i = 0; i < 100 && server.Requests() < 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(server.Requests(), 4);
  EXPECT_EQ(writes.load(), 1);
  EXPECT_NEAR(SettledOffset().count(), 1.0, 0.1);
}

TEST_F(NtpServiceTest, AWrittenClockIsReportedInLocalTime) {
  ScriptedServer server(0s);
  std::atomic<int> writes{0};
  SetSystemTimeSetter([&](SysClock::time_point) -> common::Result<void> {
    ++writes;
    return {};
  });
  testkit::LogCapture logs;
  ReCreateNTPService(server.Address(), 1, "", true);
  const std::string ok = logs.WaitFor("Sync system time success: ");
  // "2025-03-01 14:05:09 +0800"
  ASSERT_EQ(ok.size(), std::string("Sync system time success: ").size() + 25) << ok;
  // The prefix is 26 characters long, so the indexes count from the start of the time text: 4 is
  // the dash after the year, 10 the space after the date and 20 the sign of the zone.
  EXPECT_EQ(ok[26 + 4], '-');
  EXPECT_EQ(ok[26 + 10], ' ');
  EXPECT_TRUE(ok[26 + 20] == '+' || ok[26 + 20] == '-');
}

// chronyd serving its own clock on loopback, without touching the machine's clock.
TEST(NtpPeer, ChronyAnswersWithASmallOffset) {
  if (::access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chrony missing";
  if (::geteuid() != 0) GTEST_SKIP() << "chronyd needs root to start";
  testkit::TempDir dir("korvex-chrony");
  const uint16_t port = testkit::FreeLoopbackPort();
  // No command port and a pid file in the temporary folder keep this instance apart from a chronyd
  // that may already be running.
  const auto conf = dir.Write(
      "chrony.conf", "local stratum 3\nallow 127.0.0.1\nbindaddress 127.0.0.1\nport " + std::to_string(port) +
                         "\ncmdport 0\npidfile " + (dir.Path() / "chronyd.pid").string() + "\n");
  testkit::Peer chrony({"chronyd", "-d", "-x", "-u", "root", "-f", conf.string()}, dir.Path() / "chrony.log");
  ASSERT_TRUE(chrony.Started());
  auto dialer = component::dialer::NewDialer({});
  // Starts as an error so that the loop below is entered.
  common::Result<::ntp::Response> r = common::Fail("not asked");
  // chronyd may not be answering yet right after its start, so failed queries are repeated, up to
  // 50 times.
  for (int i = 0; i < 50 && !r; ++i) {
    r = testkit::RunTask(
        ::ntp::Query(common::Context::Background(), *dialer, "127.0.0.1:" + std::to_string(port)));
    if (!r) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r) << r.error().Text() << "\n" << testkit::ReadFile(dir.Path() / "chrony.log");
  // Both sides read the same machine clock, so the offset should be close to zero.
  EXPECT_LT(std::chrono::abs(r->ClockOffset), 100ms);
  // The stratum set in the configuration above.
  EXPECT_EQ(r->Stratum, 3);
}

}  // namespace
}  // namespace inner::ntp
