/*
 * Runs RelayTracked between two connected pairs and checks the byte counts, the clean-up and the
 * pipes held while idle. Road builds the chain and starts the relay, Exchange moves data both
 * ways, and Finish closes the outer ends and waits for the relay. Everything shares one thread, so
 * the relay advances only while Run or Finish drives the io_context. Counts are read between
 * Exchange and Finish, clean-up after Finish.
 */
#include "tunnel/counted_relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/net/relay.h"
#include "common/runtime.h"
#include "test/kit/fds.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel_testutil.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::net::ConnPtr;
using common::net::Task;
using common::net::TcpConn;
using testkit::Bytes;

// A wrapper the relay may not bypass: forces the pooled copy.
class OpaqueConn final : public common::net::ForwardingConn {
 public:
  using common::net::ForwardingConn::ForwardingConn;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
};

// Byte i is (i * 131 + seed) mod 256: seed 1 gives 1, 132, 7. As 131 is odd, all 256 values occur
// before the pattern repeats.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Stops at the first read that reaches n, so the result can be longer than n if more had arrived,
// or shorter if a read failed. Callers compare the size or the content to catch both.
Task<std::string> ReadN(std::shared_ptr<TcpConn> c, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < n) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  co_return got;
}

// client <-> in | RelayTracked | tracker(out) <-> server, run on the test's own thread.
struct Road {
  // Declared first, so it is destroyed last, after the sockets and tracker that use it.
  asio::io_context io;
  std::shared_ptr<TcpConn> client, in, out, server;
  std::shared_ptr<statistic::tcpTracker> tracker;
  bool done = false;

  Road(statistic::Manager& m, bool opaque_outbound, const std::string& peeked) {
    std::tie(client, in) = testkit::ConnPair(io);
    std::tie(out, server) = testkit::ConnPair(io);
    auto inbound = common::net::NewBufferedConn(in);
    // Peek moves these bytes from the socket into the buffer before the relay starts. The relay
    // has to forward and count them from there, since a splice on the socket would no longer see
    // them.
    if (!peeked.empty()) {
      EXPECT_TRUE(Run(client->Write(Bytes(peeked))));
      EXPECT_FALSE(Run(inbound->Peek(static_cast<int>(peeked.size()))).err);
    }
    ConnPtr outbound = out;
    if (opaque_outbound) outbound = std::make_shared<OpaqueConn>(outbound);
    auto md = std::make_shared<constant::Metadata>();
    md->Host = "example.com";
    md->DstPort = 80;
    tracker = statistic::NewTCPTracker(std::make_shared<testutil::ChainConn>(outbound, "DIRECT"), &m, md,
                                       nullptr, 0, 0, true);
    common::SpawnOn(io,
                    [](common::net::BufferedConnPtr in, std::shared_ptr<statistic::tcpTracker> t,
                       bool* done) -> Task<void> {
                      co_await RelayTracked(std::move(in), std::move(t));
                      *done = true;
                    }(inbound, tracker, &done));
  }
  template <typename T>
  T Run(Task<T> t) {
    return testkit::RunTask(io, std::move(t));
  }
  // Sends `up` from the client and `down` back from the server, leaving the connection open.
  void Exchange(const std::string& up, const std::string& down, size_t up_extra = 0) {
    // Peeked bytes reach the server ahead of `up`, so the caller passes their number in up_extra.
    EXPECT_TRUE(Run(client->Write(Bytes(up))));
    EXPECT_EQ(Run(ReadN(server, up_extra + up.size())).size(), up_extra + up.size());
    EXPECT_TRUE(Run(server->Write(Bytes(down))));
    EXPECT_TRUE(Run(ReadN(client, down.size())) == down);
  }
  void Finish() {
    EXPECT_TRUE(client->Close());
    EXPECT_TRUE(server->Close());
    // An io_context that has stopped returns from run_one_for at once until it is restarted. The
    // loop ends when the relay sets done, or after 100000 steps of at most 10 ms each.
    io.restart();
    for (int i = 0; i < 100000 && !done; i++) io.run_one_for(10ms);
    EXPECT_TRUE(done);
  }
};

TEST(RelayTracked, CountsEveryByteOnBothPaths) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "pooled" : "splice");
    statistic::Manager m;
    const std::string peeked = "GET / HTTP/1.1\r\n";
    Road road(m, opaque, peeked);
    const std::string up = Pattern(3 << 20, 1), down = Pattern(5 << 20, 2);
    road.Exchange(up, down, peeked.size());
    // A small second round shows that counting goes on after the bulk data. Upload is then 16 +
    // 3145728 + 1 = 3145745 and download 5242880 + 2 = 5242882.
    road.Exchange("x", "yz");
    const int64_t want_up = static_cast<int64_t>(peeked.size() + up.size() + 1);
    const int64_t want_down = static_cast<int64_t>(down.size() + 2);
    // The connections are still open here, so the totals must be kept up to date while the relay
    // runs.
    EXPECT_EQ(road.tracker->Info().UploadTotal.load(), want_up);
    EXPECT_EQ(road.tracker->Info().DownloadTotal.load(), want_down);
    EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{want_up, want_down}));
    road.Finish();
    // The relay's end takes the tracker out of the manager.
    EXPECT_FALSE(m.Get(road.tracker->ID()));
    EXPECT_TRUE(road.in->Closed());
    EXPECT_TRUE(road.out->Closed());
  }
}

using testkit::PipeDescriptors;

TEST(RelayTracked, IdleConnectionsHoldNoPipe) {
  // Pipes other than the empty ones this thread keeps for reuse.
  auto held = [] { return PipeDescriptors() - static_cast<int>(2 * common::net::IdlePipes()); };
  statistic::Manager m;
  // A pipe has two descriptors, so held() takes off two for each idle one: six descriptors with
  // three idle pipes give 0.
  const int before = held();
  // Roads sit behind unique_ptr because each relay keeps a pointer to its Road's done flag, which
  // must not move as the vector grows.
  std::vector<std::unique_ptr<Road>> roads;
  for (int i = 0; i < 8; i++) {
    auto& r = *roads.emplace_back(std::make_unique<Road>(m, false, ""));
    r.Exchange(Pattern(1 << 20, i), Pattern(300000, i + 1));
  }
  EXPECT_EQ(held(), before);
  // An idle pipe shows that pipes were used on this thread, which the equality above cannot tell.
  EXPECT_GE(common::net::IdlePipes(), 1u);
  for (auto& r : roads) r->Finish();
}

}  // namespace
}  // namespace tunnel
