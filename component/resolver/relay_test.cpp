/*
 * Runs the DNS relay against stub services placed in the process-wide DefaultService, then against
 * a real dnsmasq queried by kdig. Single packets and streams are driven from the test's own
 * thread, while the datagram server tests run the io_context on a second thread and talk to it
 * through a blocking UDP socket. Those tests cancel the context and wait for the server's result
 * before they stop the io_context and join the thread, since the server uses objects local to the
 * test. IP4P conversion and the blacklist are checked directly.
 */
#include "component/resolver/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "common/context_asio.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "test/kit/testdata.h"

namespace component::resolver {
namespace {

namespace asio = boost::asio;
using common::Context;
using common::Result;
using lib::dns::Bytes;
using lib::dns::Msg;
using namespace std::chrono_literals;
using testkit::ConnPair;
using testkit::RunTask;

// Turns a plain function into a service. The context is ignored and the answer is made without
// suspending, so cancellation and timeouts play no part in tests that use it.
class FuncService : public Service {
 public:
  explicit FuncService(std::function<Result<Msg>(const Msg&)> f) : f_(std::move(f)) {}
  Task<Result<Msg>> ServeMsg(Context, Msg m) override { co_return f_(m); }

 private:
  std::function<Result<Msg>(const Msg&)> f_;
};

Msg Query(uint16_t id = 0x1234) {
  Msg q;
  q.id = id;
  q.SetQuestion("big.example.", lib::dns::TypeTXT);
  // Set so that a test can see this flag carried over into the reply.
  q.checking_disabled = true;
  return q;
}

// An answer of `records` TXT records of 255 bytes each (about 268 bytes per record on the wire).
std::function<Result<Msg>(const Msg&)> TxtAnswer(int records) {
  // Captures the count by value because the returned function outlives this call.
  return [records](const Msg& q) -> Result<Msg> {
    Msg a;
    a.SetReply(q);
    for (int i = 0; i < records; ++i)
      a.answer.push_back(
          lib::dns::NewRR("big.example.", 60, lib::dns::TXT{{std::string(255, 'a' + i % 26)}}));
    return a;
  };
}

class RelayTest : public ::testing::Test {
 protected:
  // The service is process-wide, so a leftover stub would answer in the next test. Clearing it
  // here also drops the reference while io_ still exists, which matters for GateService, whose
  // timer is bound to io_.
  void TearDown() override { DefaultService.store(nullptr); }
  void Serve(std::function<Result<Msg>(const Msg&)> f) {
    DefaultService.store(std::make_shared<FuncService>(std::move(f)));
  }

  Result<Msg> Packet(const Msg& q) {
    Bytes wire = *q.Pack();
    // Smaller than the 2048-byte reply limit, so a reply may lie in this array or in storage of
    // its own; Wire() covers both cases.
    std::array<uint8_t, 512> target{};
    return RunTask(io_, [&]() -> Task<Result<Msg>> {
      auto background = Context::Background();
      auto packed = co_await RelayDnsPacket(std::move(background), wire, target);
      if (!packed) co_return common::Fail(packed.error());
      co_return Msg::Unpack(packed->Wire());
    }());
  }

  asio::io_context io_;
};

TEST_F(RelayTest, PacketWithoutServiceIsServfail) {
  auto r = Packet(Query());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rcode, lib::dns::RcodeServerFailure);
  EXPECT_EQ(r->id, 0x1234);
  EXPECT_TRUE(r->response);
  EXPECT_TRUE(r->recursion_desired);
  EXPECT_TRUE(r->checking_disabled);
  EXPECT_EQ(r->question, Query().question);

  // A service error becomes a SERVFAIL reply, not an error of the relay, so the caller still gets
  // a message to send.
  Serve([](const Msg&) -> Result<Msg> { return common::Fail("upstream down"); });
  EXPECT_EQ(Packet(Query())->rcode, lib::dns::RcodeServerFailure);
}

TEST_F(RelayTest, PacketAnswerIsCutTo2048) {
  Serve(TxtAnswer(12));  // about 3200 bytes
  Bytes wire = *Query().Pack();
  std::array<uint8_t, 512> target{};
  auto packed = RunTask(io_, RelayDnsPacket(Context::Background(), wire, target));
  ASSERT_TRUE(packed.has_value());
  EXPECT_LE(packed->Wire().size(), 2048u);
  // The cut reply is still far larger than the 512-byte target, so it has to live in its own
  // storage.
  EXPECT_FALSE(packed->InTarget());
  auto m = Msg::Unpack(packed->Wire());
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->truncated);
  // Header and question take 29 bytes and each record 268: seven records make 1905 bytes, while an
  // eighth would make 2173 and pass the limit.
  EXPECT_EQ(m->answer.size(), 7u);

  // The reply carries the query's id and question whatever the service put there.
  Serve([](const Msg&) -> Result<Msg> {
    Msg a;
    a.id = 1;
    // The code must survive PackReply, which overwrites the id and question from the request but
    // has to leave the service's verdict alone.
    a.rcode = lib::dns::RcodeNameError;
    return a;
  });
  auto nx = Packet(Query(77));
  EXPECT_EQ(nx->id, 77);
  EXPECT_EQ(nx->rcode, lib::dns::RcodeNameError);
  EXPECT_EQ(nx->question, Query().question);

  std::array<uint8_t, 3> junk{1, 2, 3};
  // Three bytes cannot hold the 12-byte DNS header, so there is no id to answer to, and the
  // decoder's error comes back in place of a SERVFAIL.
  EXPECT_FALSE(RunTask(io_, RelayDnsPacket(Context::Background(), junk, target)).has_value());
}

// Answers at once, or after a timer for names under "slow.": the second kind completes after the
// datagram batch it came in has been sent.
class TimedService : public Service {
 public:
  Task<Result<Msg>> ServeMsg(Context, Msg m) override {
    // A fast answer completes in the turn the server grants before sending its batch and can leave
    // with it. A slow one finds the batch number moved on and is sent alone, so the two kinds of
    // name exercise both sending paths.
    if (m.question.at(0).name.starts_with("slow.")) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    Msg a;
    a.SetReply(m);
    a.answer.push_back(
        lib::dns::NewRR(m.question[0].name, 60, lib::dns::A{{10, 0, 0, static_cast<uint8_t>(m.id)}}));
    co_return a;
  }
};

TEST_F(RelayTest, DatagramServerAnswersBatchesAndSlowAnswers) {
  DefaultService.store(std::make_shared<TimedService>());
  // Port 0 lets the kernel choose; the client reads the chosen port back below.
  asio::ip::udp::socket server(io_, {asio::ip::address_v4::loopback(), 0});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = asio::co_spawn(io_, ServeDnsPacketSocket(ctx, server), asio::use_future);
  // Started after the spawn, so run() finds work and does not return at once. One thread alone
  // runs io_, as ServeDnsPacketSocket requires.
  std::thread runner([this] { io_.run(); });

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};  // only a guard against a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket fixes the peer, so plain send and recv suffice and datagrams from
  // other senders are filtered out.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // A burst: fast and slow queries mixed, and datagrams that do not decode or are longer than any
  // query, which get no answer.
  Msg padded_query;
  padded_query.SetQuestion("fast.example.", lib::dns::TypeA);
  // The same id as a query of the burst: were this datagram answered, the answer would show up as
  // a duplicate in `seen`.
  padded_query.id = 1;
  Bytes padded = *padded_query.Pack();
  // Larger than the 2048-byte query slot, so recvmmsg flags it as truncated and the server skips
  // it, although its first bytes are a valid query.
  padded.resize(3000);
  ASSERT_EQ(::send(fd, padded.data(), padded.size(), 0), 3000);
  // With the padded datagram and ten junk ones this makes 111 datagrams, more than three full
  // batches of 32.
  constexpr int kQueries = 100;
  for (int i = 0; i < kQueries; ++i) {
    Msg q;
    q.SetQuestion(i % 3 == 0 ? "slow.example." : "fast.example.", lib::dns::TypeA);
    q.id = static_cast<uint16_t>(i);
    Bytes wire = *q.Pack();
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    if (i % 10 == 0) {
      ASSERT_EQ(::send(fd, "junk", 4, 0), 4);
    }
  }
  // Slow answers overtake nothing and arrive late, so order is not checked; the set proves that
  // each id is answered once.
  std::set<int> seen;
  for (int i = 0; i < kQueries; ++i) {
    std::array<uint8_t, 2048> buf;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "answers so far: " << seen.size();
    auto m = Msg::Unpack(std::span(buf.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(seen.insert(m->id).second) << m->id;
    ASSERT_EQ(m->answer.size(), 1u);
    // Buffers are reused between queries, so a mixed-up slot would show here as an address or name
    // that does not fit the id.
    EXPECT_EQ(std::get<lib::dns::A>(m->answer[0].data).addr[3], static_cast<uint8_t>(m->id));
    EXPECT_EQ(m->question.at(0).name, m->id % 3 == 0 ? "slow.example." : "fast.example.");
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kQueries));
  ::close(fd);

  // The server runs until its context ends or the socket closes; without the cancel, the get()
  // below would block forever.
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(common::errors::ErrCanceled));
  io_.stop();
  runner.join();
}

// Holds every query until released; counts those it holds.
class GateService : public Service {
 public:
  // The expiry lies at the end of time, so waits end only when Release moves it.
  explicit GateService(asio::io_context& io) : gate_(io, asio::steady_timer::time_point::max()) {}
  Task<Result<Msg>> ServeMsg(Context, Msg m) override {
    ++held;
    // Changing the expiry cancels the waits in progress; as_tuple delivers that as an error code,
    // where a plain awaitable would throw and lose the answer.
    co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    --held;
    ++served;
    Msg a;
    a.SetReply(m);
    co_return a;
  }
  // An expiry in the past lets queries that come later pass without being held. Call it on the
  // io_context's thread, because the timer is not made for concurrent use.
  void Release() { gate_.expires_at(asio::steady_timer::time_point::min()); }
  // Atomic because the test thread polls the counters while the io_context's thread changes them.
  std::atomic<size_t> held{0};
  std::atomic<size_t> served{0};

 private:
  asio::steady_timer gate_;
};

TEST_F(RelayTest, DatagramServerBoundsQueriesInFlight) {
  auto service = std::make_shared<GateService>(io_);
  DefaultService.store(service);
  asio::ip::udp::socket server(io_, {asio::ip::address_v4::loopback(), 0});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = asio::co_spawn(io_, ServeDnsPacketSocket(ctx, server), asio::use_future);
  std::thread runner([this] { io_.run(); });

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};  // only a guard against a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Bytes wire = *Query().Pack();
  // Polls for at least ten seconds before giving up and returns the count it saw, so a failed
  // comparison shows how far the server got.
  auto wait_held = [&](size_t want) {
    for (int i = 0; i < 10000 && service->held.load() < want; ++i) std::this_thread::sleep_for(1ms);
    return service->held.load();
  };
  // Sent in steps the server takes in, so that the kernel drops nothing.
  const size_t total = DnsMaxDatagramsInFlight + 60;
  // Steps of 50 reach 1050 after 21 rounds, and a last step of 34 makes 1084. From 1024 on the
  // expected count stays at the limit, and the other 60 queries wait in the kernel.
  for (size_t sent = 0; sent < total;) {
    size_t step = std::min<size_t>(50, total - sent);
    for (size_t i = 0; i < step; ++i) ASSERT_GT(::send(fd, wire.data(), wire.size(), 0), 0);
    sent += step;
    ASSERT_EQ(wait_held(std::min(sent, DnsMaxDatagramsInFlight)), std::min(sent, DnsMaxDatagramsInFlight));
  }
  // Gives the server time to go past the limit if it were going to; the count must still be exact
  // afterwards.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service->held.load(), DnsMaxDatagramsInFlight);

  // The queries the kernel kept are taken once answers have left (the client does not read them: its
  // buffer may drop some).
  asio::post(io_, [&] { service->Release(); });
  // Counts inside the service, because answers lost on the way to the client would make a count of
  // received datagrams unreliable.
  for (int i = 0; i < 10000 && service->served.load() < total; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(service->served.load(), total);
  ::close(fd);
  cancel();
  EXPECT_FALSE(done.get().has_value());
  io_.stop();
  runner.join();
}

// Writes `frames` (each already length-prefixed) to a relayed stream, half-closes, and returns what
// came back and how the relay ended.
struct StreamResult {
  Bytes received;
  Result<void> relay;
};

// Both ends run on `io` in this thread: the relay is spawned first, and running the client task
// drives it too. After the half-close the relay reads end of stream and closes its side, which
// ends the client's read loop.
StreamResult Stream(asio::io_context& io, const Bytes& frames) {
  auto [client, server] = ConnPair(io);
  std::optional<Result<void>> relay;
  common::SpawnOn(io, [&, server = server]() -> Task<void> {
    auto background = Context::Background();
    relay = co_await RelayDnsConn(std::move(background), server, std::chrono::seconds(10));
  });
  Bytes got = RunTask(io, [&, client = client]() -> Task<Bytes> {
    (void)co_await client->Write(frames);
    (void)co_await client->CloseWrite();
    Bytes out;
    std::array<uint8_t, 8192> buf;
    for (;;) {
      auto n = co_await client->Read(buf);
      if (!n) break;
      out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
    co_return out;
  }());
  while (!relay) io.run_one();
  // The client can see the close before the relay task has stored its result, so the loop above
  // keeps turning the io_context until there is one to return.
  return {got, *relay};
}

// Prefixes the length in network byte order: 16384 becomes 0x40 0x00. A `claimed` other than 0 is
// written in place of the true length, and the body stays as it is.
Bytes Frame(const Bytes& wire, size_t claimed = 0) {
  size_t n = claimed ? claimed : wire.size();
  Bytes f(2 + wire.size());
  f[0] = static_cast<uint8_t>(n >> 8);
  f[1] = static_cast<uint8_t>(n);
  std::copy(wire.begin(), wire.end(), f.begin() + 2);
  return f;
}

// Splits length-prefixed frames.
std::vector<Msg> Frames(const Bytes& data, std::vector<size_t>* lengths = nullptr) {
  std::vector<Msg> out;
  for (size_t i = 0; i + 2 <= data.size();) {
    size_t n = size_t{data[i]} << 8 | data[i + 1];
    if (lengths) lengths->push_back(n);
    // A last frame cut short is decoded from the bytes present; `lengths` still records what its
    // prefix announced, and the step below then ends the loop.
    auto m = Msg::Unpack(std::span(data).subspan(i + 2, std::min(n, data.size() - i - 2)));
    EXPECT_TRUE(m.has_value());
    if (m) out.push_back(*m);
    i += 2 + n;
  }
  return out;
}

// A query padded (EDNS0 option 12) to exactly `size` bytes.
Bytes QueryOfSize(size_t size) {
  Msg q = Query();
  q.extra.push_back(lib::dns::NewOPT(1232));
  // The 4 extra bytes are the option's own code and length. With the 29-byte query and an empty
  // 11-byte OPT record the base is 44, so a size of 16384 leaves 16340 bytes of padding. A size
  // below the base would wrap the subtraction.
  size_t base = q.Len() + 4;
  std::get<lib::dns::OPT>(q.extra[0].data).options.push_back({12, Bytes(size - base, 0)});
  Bytes wire = *q.Pack();
  EXPECT_EQ(wire.size(), size);
  return wire;
}

TEST_F(RelayTest, StreamLengthLimit) {
  Serve(TxtAnswer(1));
  // Exactly DnsRelayBufferSize, the longest query the relay takes.
  Bytes ok = QueryOfSize(16384);
  auto served = Stream(io_, Frame(ok));
  EXPECT_EQ(Frames(served.received).size(), 1u);
  EXPECT_TRUE(served.relay.has_value());

  // One byte over: the relay stops after reading the prefix, sends nothing and reports no error.
  Bytes big = QueryOfSize(16385);
  auto refused = Stream(io_, Frame(big));
  EXPECT_TRUE(refused.received.empty());
  EXPECT_TRUE(refused.relay.has_value());  // an ordinary end
}

TEST_F(RelayTest, StreamServesSeveralQueriesAndLargeAnswers) {
  Serve(TxtAnswer(75));  // about 20100 bytes: past the 16 KiB buffer
  Bytes q = *Query().Pack();
  std::vector<size_t> lengths;
  // Both frames go out in one write, so the relay must take exactly the announced bytes and leave
  // the second query in the stream for its next round.
  auto r = Stream(io_, [&] {
    Bytes both = Frame(q);
    Bytes second = Frame(q);
    both.insert(both.end(), second.begin(), second.end());
    return both;
  }());
  auto msgs = Frames(r.received, &lengths);
  ASSERT_EQ(msgs.size(), 2u);
  // An answer this long does not fit the relay's buffer and takes the path that copies it behind
  // its prefix in a second block.
  EXPECT_GT(lengths[0], 20000u);
  EXPECT_EQ(msgs[0].answer.size(), 75u);
  // Streams are held to the 16-bit message limit, not to the 2048 bytes of datagrams, so nothing
  // is cut here.
  EXPECT_FALSE(msgs[0].truncated);

  // An undecodable query ends the relay with the decoder's error.
  auto bad = Stream(io_, Frame({1, 2, 3}));
  EXPECT_TRUE(bad.received.empty());
  EXPECT_FALSE(bad.relay.has_value());
}

TEST_F(RelayTest, StreamAnswerOver65535IsTruncatedNotWrapped) {
  // About 80429 bytes would wrap to a prefix of 14893, and the client would lose its place in the
  // stream.
  Serve(TxtAnswer(300));  // about 80 KB
  std::vector<size_t> lengths;
  auto r = Stream(io_, Frame(*Query().Pack()));
  auto msgs = Frames(r.received, &lengths);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_LE(lengths[0], 65535u);
  EXPECT_EQ(r.received.size(), lengths[0] + 2);
  EXPECT_TRUE(msgs[0].truncated);
  // After the 29 bytes of header and question, 65535 leaves room for 244 records; the bound makes
  // sure the cut does not throw away far more than needed.
  EXPECT_GT(msgs[0].answer.size(), 200u);
}

TEST(IP4P, Conversion) {
  struct Case {
    bool enabled;
    const char* ip;
    const char* port;
    const char* want_ip;
    const char* want_port;
  } cases[] = {
      {true, "2001:0:0:0:0:1f90:c000:201", "443", "192.0.2.1", "8080"},
      {false, "2001:0:0:0:0:1f90:c000:201", "443", "2001::1f90:c000:201", "443"},
      {true, "32.1.0.0", "53", "32.1.0.0", "53"},
      {true, "2001:db8::1", "53", "2001:db8::1", "53"},
  };
  for (const auto& c : cases) {
    SetIP4PEnable(c.enabled);
    auto [ip, port] = LookupIP4P(*common::IP::Parse(c.ip), c.port);
    EXPECT_EQ(ip.String(), c.want_ip) << c.ip;
    EXPECT_EQ(port, c.want_port) << c.ip;
  }
  // The switch is process-wide, so it goes back to off for the tests that follow.
  SetIP4PEnable(false);
}

TEST(SystemDnsBlacklist, ExactTexts) {
  AddSystemDnsBlacklist({"198.18.0.2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"8.8.8.8", "198.18.0.2"}));
  // The same address written with an extra zero does not match, because texts are compared without
  // parsing.
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.02"}));
  // Removing an entry that was never added is harmless.
  RemoveSystemDnsBlacklist({"198.18.0.2", "absent"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
}

// ---- end to end: kdig -> relay on loopback -> service -> dnsmasq ----

// Forwards each query to dnsmasq over UDP.
class ForwardService : public Service {
 public:
  explicit ForwardService(uint16_t port) : port_(port) {}
  // Exchange has no timeout of its own, so a lost datagram would hold it indefinitely; running it
  // under the context ends the wait at the relay's deadline.
  Task<Result<Msg>> ServeMsg(Context ctx, Msg m) override {
    auto exchange = Exchange(std::move(m));
    co_return co_await common::WithContext(ctx, std::move(exchange));
  }

 private:
  Task<Result<Msg>> Exchange(Msg m) {
    auto ex = co_await asio::this_coro::executor;
    // Each query gets its own socket on a port the kernel picks, so answers to concurrent queries
    // cannot reach the wrong one.
    asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    auto wire = m.Pack();
    if (!wire) co_return common::Fail(wire.error());
    const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), port_);
    co_await sock.async_send_to(asio::buffer(*wire), to, asio::use_awaitable);
    std::array<uint8_t, 4096> buf;
    size_t n = co_await sock.async_receive(asio::buffer(buf), asio::use_awaitable);
    co_return Msg::Unpack(std::span(buf.data(), n));
  }
  uint16_t port_;
};

// Runs kdig through the shell and returns its output with stderr merged in, so failure messages
// show up in test logs. It blocks until kdig exits and gives an empty string if the process cannot
// be started.
std::string Kdig(const std::string& args) {
  std::string out;
  FILE* p = popen(("kdig " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(RelayEndToEnd, KdigThroughRelayToDnsmasq) {
  if (!testkit::Dnsmasq::Installed() || system("command -v kdig >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "dnsmasq or kdig missing";
  asio::io_context io;
  testkit::Dnsmasq upstream(testkit::ReadTestData("hosts"), {"--txt-record=txt.example.test,relayed through",
                                                             "--address=/addr.example.test/192.0.2.20"});
  ASSERT_TRUE(upstream.Started()) << "cannot prepare dnsmasq's files";
  DefaultService.store(std::make_shared<ForwardService>(upstream.Port()));

  uint16_t port = testkit::FreeLoopbackPort();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  // TCP and UDP listen on the same port number, so one kdig port option serves both carriers.
  asio::ip::udp::socket udp(io, {asio::ip::address_v4::loopback(), port});
  common::SpawnOn(io, [&]() -> Task<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = common::net::TcpConn::New(common::net::TcpSocket(std::move(sock)));
      // Each connection gets its own task, so an idle client does not keep the next one from being
      // accepted.
      common::SpawnOn(io, RelayDnsConn(Context::Background(), conn, std::chrono::seconds(10)));
    }
  });
  common::SpawnOn(io, [&]() -> Task<void> {
    // The loop reuses these buffers, which works because the next datagram is received only after
    // the current answer has been sent.
    std::array<uint8_t, 2048> in, out;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] =
          co_await udp.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      auto packed = co_await RelayDnsPacket(ctx, std::span(in.data(), n), out);
      cancel();
      if (packed)
        co_await udp.async_send_to(asio::buffer(packed->Wire().data(), packed->Wire().size()), from,
                                   asio::as_tuple(asio::use_awaitable));
    }
  });
  // kdig blocks the test's thread, so the relay has to run on another one.
  std::thread runner([&] { io.run(); });

  // Wait until dnsmasq answers through the relay.
  std::string base = "@127.0.0.1 -p " + std::to_string(port) + " +timeout=2 +retry=0 ";
  std::string first;
  for (int i = 0; i < 50; ++i) {
    first = Kdig(base + "+short host.example A");
    if (first.find("10.0.0.5") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(first.find("10.0.0.5"), std::string::npos) << first;
  // Without +tcp the query passes through the datagram loop, with it through RelayDnsConn; both
  // must give the same address.
  EXPECT_NE(Kdig(base + "+tcp +short host.example A").find("10.0.0.5"), std::string::npos);
  EXPECT_NE(Kdig(base + "+tcp +short txt.example.test TXT").find("relayed through"), std::string::npos);
  EXPECT_NE(Kdig(base + "+short addr.example.test A").find("192.0.2.20"), std::string::npos);

  // No service: SERVFAIL on both carriers.
  DefaultService.store(nullptr);
  // Asked without +short, because the status stands in the header lines which that option hides.
  EXPECT_NE(Kdig(base + "host.example A").find("SERVFAIL"), std::string::npos);
  EXPECT_NE(Kdig(base + "+tcp host.example A").find("SERVFAIL"), std::string::npos);

  // Closed on the io_context's thread, where the pending accept and receive live; both then
  // complete with an error and their loops return.
  asio::post(io, [&] {
    acceptor.close();
    udp.close();
  });
  // Leaves time for those loops to finish before stop() abandons what is still pending; the join
  // then makes sure nothing runs while the locals they refer to are destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace component::resolver
