#include "transport/anytls/session/session.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "test/kit/recording_conn.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/anytls/session/session_testutil.h"

namespace transport::anytls::session {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::Task;
using testkit::Bytes;
using testutil::Encode;
using testutil::Frame;
using testutil::RawPeer;
namespace errors = common::errors;

std::shared_ptr<padding::Holder> DefaultHolder() {
  return std::make_shared<padding::Holder>(padding::PaddingFactory::New(padding::kDefaultPaddingScheme));
}

Task<Result<std::string>> ReadN(common::net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!r) co_return common::Fail(r.error());
    got += *r;
  }
  co_return out;
}

// A client session against a server session over loopback TCP.
TEST(AnyTLSSession, ClientAgainstServer) {
  testkit::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto server = Session::NewServerSession(b, testutil::Echo, DefaultHolder());
    asio::co_spawn(
        ex, [](SessionPtr s) -> Task<void> { (void)co_await s->Run(); }(server), asio::detached);
    auto client = Session::NewClientSession(a, DefaultHolder());
    EXPECT_TRUE(co_await client->Run());

    std::vector<StreamPtr> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await client->OpenStream();
      EXPECT_TRUE(s) << s.error().Text();
      if (!s) co_return;
      streams.push_back(*s);
    }
    // A write longer than one frame, and streams used side by side.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    for (size_t i = 0; i < streams.size(); ++i) {
      const std::string msg = i == 1 ? big : "stream " + std::to_string(i);
      auto w = co_await streams[i]->Write(Bytes(msg));
      EXPECT_EQ(w.value_or(0), msg.size());
      auto back = co_await ReadN(*streams[i], msg.size());
      EXPECT_TRUE(back && *back == msg) << i;
    }
    EXPECT_EQ(client->PeerVersion(), 2);
    EXPECT_EQ(streams[2]->ID(), 3u);
    for (auto& s : streams) EXPECT_TRUE(s->Close());
    // Close twice: the first reason again.
    auto again = streams[0]->Close();
    EXPECT_TRUE(!again && again.error().Is(errors::ErrClosedPipe));
    (void)client->Close();
    EXPECT_TRUE(client->IsClosed());
    auto late = co_await client->OpenStream();
    EXPECT_TRUE(!late && late.error().Is(errors::ErrClosedPipe));
    EXPECT_TRUE(common::IsError(client->Close(), errors::ErrClosedPipe));
  });
}

// The records a client session writes under a scheme with known sizes.
TEST(AnyTLSSession, WriteShaping) {
  testkit::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto rec = std::make_shared<testkit::RecordingConn>(a);
    auto holder = DefaultHolder();
    EXPECT_TRUE(padding::UpdatePaddingScheme(
        "stop=5\n2=200-200,c,300-300\n3=200-200,c,300-300\n4=10-10,20-20", *holder));
    std::vector<std::string> received;
    auto server = Session::NewServerSession(
        b,
        [&received](StreamPtr s) -> Task<void> {
          std::vector<uint8_t> buf(1000);
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) break;
            received.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          }
        },
        holder);
    asio::co_spawn(
        ex, [](SessionPtr s) -> Task<void> { (void)co_await s->Run(); }(server), asio::detached);
    auto client = Session::NewClientSession(rec, holder);
    EXPECT_TRUE(co_await client->Run());
    auto s = co_await client->OpenStream();
    if (!s) co_return;
    // Nothing reaches the connection before the first write.
    EXPECT_TRUE(rec->Writes().empty());
    const std::string w1 = "first", w2(493, 'b'), w3(143, 'c'), w4 = "d", w5 = "tail";
    for (const std::string* w : {&w1, &w2, &w3, &w4, &w5}) {
      auto n = co_await (*s)->Write(Bytes(*w));
      EXPECT_EQ(n.value_or(0), w->size());
    }
    const std::string settings = padding::ToBytes(
        {{"v", "2"}, {"client", std::string(kClientName)}, {"padding-md5", holder->Load()->Md5()}});
    const size_t first = 7 + settings.size() + 7 + 7 + w1.size();
    // 500 bytes: 200, then (300 remain, so the marker is passed) 300. 150 bytes: one 200-byte record
    // with filler; the walk ends at the marker. 8 bytes: 8 alone (no room for filler), then a record of
    // 20 bytes of filler plus its header. Packet 5 is past the stop.
    EXPECT_EQ(rec->Writes(), (std::vector<size_t>{first, 200, 300, 200, 8, 27, 7 + w5.size()}));
    for (int i = 0; i < 2000 && received.size() < 5; ++i)
      co_await testkit::Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(received, (std::vector<std::string>{w1, w2, w3, w4, w5}));
    (void)client->Close();
  });
}

// With the built-in scheme, packets 1 to 7 follow its sizes and packet 8 on goes out as it is.
TEST(AnyTLSSession, BuiltInShaping) {
  testkit::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto rec = std::make_shared<testkit::RecordingConn>(a);
    auto holder = DefaultHolder();
    int received = 0;
    auto server = Session::NewServerSession(
        b,
        [&received](StreamPtr s) -> Task<void> {
          std::array<uint8_t, 16> buf{};
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) break;
            received += static_cast<int>(*n);
          }
        },
        holder);
    asio::co_spawn(
        ex, [](SessionPtr s) -> Task<void> { (void)co_await s->Run(); }(server), asio::detached);
    auto client = Session::NewClientSession(rec, holder);
    EXPECT_TRUE(co_await client->Run());
    auto s = co_await client->OpenStream();
    if (!s) co_return;
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(co_await (*s)->Write(Bytes("x")));
    // Per packet, the ranges of its writes: a one-byte write is an 8-byte Data frame.
    struct Want {
      size_t lo, hi;
    };
    const std::vector<std::vector<Want>> want = {
        {{100, 399}},           // settings, open and data under one record with filler
        {{400, 499}},           // then the marker ends the walk
        {{8, 8}, {507, 1006}},  // 9 cannot hold the frame and filler; then filler alone
        {{500, 999}},          {{500, 999}}, {{500, 999}}, {{500, 999}}, {{8, 8}}, {{8, 8}},  // past the stop
    };
    const std::vector<size_t> writes = rec->Writes();
    size_t k = 0;
    for (size_t p = 0; p < want.size(); ++p) {
      for (const Want& w : want[p]) {
        if (k >= writes.size()) {
          ADD_FAILURE() << "no write for packet " << p + 1;
          co_return;
        }
        EXPECT_GE(writes[k], w.lo) << "packet " << p + 1;
        EXPECT_LE(writes[k], w.hi) << "packet " << p + 1;
        ++k;
      }
    }
    EXPECT_EQ(k, writes.size());
    for (int i = 0; i < 2000 && received < 9; ++i) co_await testkit::Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(received, 9);
    (void)client->Close();
  });
}

// Scripted client bytes against a server session and the frames it answers with.
TEST(AnyTLSSession, ServerFrames) {
  auto holder = DefaultHolder();
  const std::string md5 = holder->Load()->Md5();
  const std::string v2 = "padding-md5=" + md5 + "\nv=2";
  const std::string v1 = "padding-md5=" + md5 + "\nv=1";
  const Frame alert{Alert, 0, std::string(kErrNoSettings)};
  const Frame server_settings{ServerSettings, 0, "v=2"};
  const Frame update{PaddingUpdate, 0, std::string(padding::kDefaultPaddingScheme)};
  struct Step {
    std::vector<Frame> send;
    std::vector<Frame> expect;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ends;  // the server closes after the last step
  };
  const std::vector<Case> cases = {
      {"open before settings", {{{{Open, 1, ""}}, {alert}}}, true},
      {"empty settings count for nothing", {{{{Settings, 0, ""}, {Open, 1, ""}}, {alert}}}, true},
      {"settings without digest", {{{{Settings, 0, "v=2"}}, {update, server_settings}}}, false},
      {"version 2",
       {{{{Settings, 0, v2}}, {server_settings}},
        {{{Open, 1, ""}, {Data, 1, "abc"}}, {{OpenResult, 1, ""}, {Data, 1, "abc"}}},
        // A second Open of a registered id is ignored; Data for an unknown id is dropped.
        {{{Open, 1, ""}, {Data, 7, "lost"}, {Data, 1, "x"}}, {{Data, 1, "x"}}},
        {{{Finish, 1, ""}, {Ping, 9, ""}}, {{Pong, 9, ""}}}},
       false},
      {"version 1: no server settings, no open result",
       {{{{Settings, 0, v1}, {Open, 3, ""}, {Data, 3, "hi"}}, {{Data, 3, "hi"}}}},
       false},
      {"unknown command is header only",
       {{{{Settings, 0, v1}}, {}},
        // Command 11 with length 5: the 5 bytes that follow are the next header and more.
        {{{11, 0, ""}}, {}}},
       false},
      {"alert ends the session", {{{{Alert, 0, "bye"}}, {}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      auto server = Session::NewServerSession(b, testutil::Echo, holder);
      asio::co_spawn(
          ex, [](SessionPtr s) -> Task<void> { (void)co_await s->Run(); }(server), asio::detached);
      RawPeer peer(a);
      for (const Step& step : c.steps) {
        std::string bytes = Encode(step.send);
        if (step.send.size() == 1 && step.send[0].cmd == 11) {
          // Length field 5, then a Ping whose first 5 bytes those are.
          const std::vector<Frame> ping = {{Ping, 4, ""}};
          bytes = std::string("\x0b\x00\x00\x00\x00\x00\x05", 7) + Encode(ping);
        }
        EXPECT_TRUE(co_await peer.Send(bytes));
        std::vector<Frame> expect = step.expect;
        if (step.send.size() == 1 && step.send[0].cmd == 11) {
          const Frame pong{Pong, 4, ""};
          expect.assign(1, pong);
        }
        for (const Frame& want : expect) {
          auto f = co_await peer.Next();
          EXPECT_TRUE(f && *f == want) << (f ? f->payload : f.error().Text());
        }
      }
      if (c.ends) {
        auto f = co_await peer.Next();
        EXPECT_FALSE(f) << int(f->cmd);
      }
      (void)server->Close();
    });
  }
}

// Only the first of HandshakeSuccess and HandshakeFailure answers the open.
TEST(AnyTLSSession, OpenReportedOnce) {
  struct Case {
    const char* name;
    bool fail_first;
    std::string result;
  };
  const Case cases[] = {{"success, then failure", false, ""}, {"failure, then success", true, "refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      const bool fail_first = c.fail_first;
      auto server = Session::NewServerSession(
          b,
          [fail_first](StreamPtr s) -> Task<void> {
            if (fail_first) {
              (void)co_await s->HandshakeFailure(common::Error("refused"));
              (void)co_await s->HandshakeSuccess();
            } else {
              (void)co_await s->HandshakeSuccess();
              (void)co_await s->HandshakeFailure(common::Error("refused"));
            }
            const std::vector<uint8_t> bye = {'o', 'k'};
            (void)co_await s->Write(bye);
          },
          DefaultHolder());
      asio::co_spawn(
          ex, [](SessionPtr s) -> Task<void> { (void)co_await s->Run(); }(server), asio::detached);
      RawPeer peer(a);
      const std::string md5 = DefaultHolder()->Load()->Md5();
      const std::vector<Frame> hello = {{Settings, 0, "padding-md5=" + md5 + "\nv=2"}, {Open, 1, ""}};
      const std::string script = Encode(hello);
      EXPECT_TRUE(co_await peer.Send(script));
      auto f = co_await peer.Next();
      EXPECT_TRUE(f && f->cmd == ServerSettings);
      f = co_await peer.Next();
      EXPECT_TRUE(f && *f == (Frame{OpenResult, 1, c.result}));
      f = co_await peer.Next();
      EXPECT_TRUE(f && *f == (Frame{Data, 1, "ok"})) << (f ? int(f->cmd) : -1);
      (void)server->Close();
    });
  }
}

// A client session against a raw server.
TEST(AnyTLSSession, ClientFrames) {
  testkit::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto holder = DefaultHolder();
    auto client = Session::NewClientSession(a, holder);
    EXPECT_TRUE(co_await client->Run());
    RawPeer peer(b);
    auto s1 = co_await client->OpenStream();
    if (!s1) co_return;
    EXPECT_TRUE(co_await (*s1)->Write(Bytes("x")));
    auto f = co_await peer.Next();
    EXPECT_TRUE(f && f->cmd == Settings && f->payload.find("v=2") != std::string::npos);
    f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Open, 1, ""}));
    f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Data, 1, "x"}));

    // A server that speaks version 1; an invalid scheme is refused and a valid one taken.
    const std::vector<Frame> script1_frames = {
        {ServerSettings, 0, "v=1"}, {PaddingUpdate, 0, "no stop"}, {Data, 1, "ab"}, {Finish, 1, ""}};
    const std::string script1 = Encode(script1_frames);
    EXPECT_TRUE(co_await peer.Send(script1));
    std::string got;
    for (;;) {
      std::array<uint8_t, 8> buf{};
      auto n = co_await (*s1)->Read(buf);
      if (!n) {
        // After the peer's Finish: the closed-connection error, not the end of the stream.
        EXPECT_TRUE(n.error().Is(errors::ErrClosed)) << n.error().Text();
        break;
      }
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(client->PeerVersion(), 1);
    EXPECT_EQ(holder->Load()->RawScheme(), padding::kDefaultPaddingScheme);
    auto w = co_await (*s1)->Write(Bytes("late"));
    EXPECT_TRUE(!w && w.error().Is(errors::ErrClosed));

    const std::vector<Frame> script2_frames = {{PaddingUpdate, 0, "stop=1"}, {Ping, 5, ""}};
    const std::string script2 = Encode(script2_frames);
    EXPECT_TRUE(co_await peer.Send(script2));
    f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Pong, 5, ""}));
    EXPECT_EQ(holder->Load()->RawScheme(), "stop=1");

    // A failed open comes back as the stream's close reason; the stream sends Finish.
    auto s2 = co_await client->OpenStream();
    if (!s2) co_return;
    EXPECT_TRUE(co_await (*s2)->Write(Bytes("y")));
    f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Open, 2, ""}));
    f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Data, 2, "y"}));
    const std::vector<Frame> script3_frames = {{OpenResult, 2, "refused"}};
    const std::string script3 = Encode(script3_frames);
    EXPECT_TRUE(co_await peer.Send(script3));
    f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Finish, 2, ""}));
    std::array<uint8_t, 4> buf{};
    auto n = co_await (*s2)->Read(buf);
    EXPECT_TRUE(!n && n.error().Text() == "remote: refused") << (n ? "read" : n.error().Text());

    // A server Alert ends the session.
    const std::vector<Frame> script4_frames = {{Alert, 0, "go away"}};
    const std::string script4 = Encode(script4_frames);
    EXPECT_TRUE(co_await peer.Send(script4));
    f = co_await peer.Next();
    EXPECT_FALSE(f);
    EXPECT_TRUE(client->IsClosed());
  });
}

// Data for a stream whose user dropped it without reading does not hold up the session.
TEST(AnyTLSSession, DroppedStreamDoesNotStall) {
  testkit::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto client = Session::NewClientSession(a, DefaultHolder());
    EXPECT_TRUE(co_await client->Run());
    RawPeer peer(b);
    auto s1 = co_await client->OpenStream();
    if (!s1) co_return;
    EXPECT_TRUE(co_await (*s1)->Write(Bytes("x")));
    for (int i = 0; i < 3; ++i) (void)co_await peer.Next();  // settings, open, data
    const std::vector<Frame> data = {{Data, 1, "unread"}};
    const std::string script = Encode(data);
    EXPECT_TRUE(co_await peer.Send(script));
    co_await testkit::Sleep(std::chrono::milliseconds(20));  // lets the delivery start, if it will
    s1->reset();
    auto f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Finish, 1, ""}));
    const std::vector<Frame> ping = {{Ping, 3, ""}};
    const std::string script2 = Encode(ping);
    EXPECT_TRUE(co_await peer.Send(script2));
    f = co_await peer.Next();
    EXPECT_TRUE(f && *f == (Frame{Pong, 3, ""}));
    (void)client->Close();
  });
}

// The open of a second stream on a version-2 peer that never answers closes the session.
TEST(AnyTLSSession, OpenWatchdog) {
  testkit::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto client = Session::NewClientSession(a, DefaultHolder());
    EXPECT_EQ(client->OpenTimeout(), std::chrono::seconds(3));
    client->SetOpenTimeout(std::chrono::milliseconds(1));
    bool hook_ran = false;
    client->SetDieHook([&hook_ran] { hook_ran = true; });
    EXPECT_TRUE(co_await client->Run());
    RawPeer peer(b);
    auto s1 = co_await client->OpenStream();
    if (!s1) co_return;
    EXPECT_TRUE(co_await (*s1)->Write(Bytes("x")));
    for (int i = 0; i < 3; ++i) (void)co_await peer.Next();  // settings, open, data
    // The Pong shows that the version is known.
    const std::vector<Frame> script5_frames = {{ServerSettings, 0, "v=2"}, {Ping, 0, ""}};
    const std::string script5 = Encode(script5_frames);
    EXPECT_TRUE(co_await peer.Send(script5));
    auto pong = co_await peer.Next();
    EXPECT_TRUE(pong && pong->cmd == Pong);
    EXPECT_EQ(client->PeerVersion(), 2);
    auto s2 = co_await client->OpenStream();
    EXPECT_TRUE(s2);
    for (int i = 0; i < 10000 && !client->IsClosed(); ++i)
      co_await testkit::Sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(client->IsClosed());
    EXPECT_TRUE(hook_ran);
  });
}

}  // namespace
}  // namespace transport::anytls::session
