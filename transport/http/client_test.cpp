/*
 * Runs ClientHandshake against a scripted connection that hands out reply bytes in chosen pieces
 * and records what is written. Each case checks the request sent, then either the error text or
 * the bytes that the tunnel reads first.
 */
#include "transport/http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>

#include "test/kit/fake_conn.h"
#include "test/kit/run.h"

namespace transport::http {
namespace {

using common::Result;
using common::net::Task;

// Reads deliver the chunks one by one, then the end of the stream; writes are kept.
class ChunkedConn final : public testkit::FakeConn {
 public:
  explicit ChunkedConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (chunks_.empty()) co_return common::Fail(common::errors::ErrEOF);
    std::string& c = chunks_.front();
    const size_t n = std::min(b.size(), c.size());
    std::copy_n(c.begin(), n, b.begin());
    // What did not fit stays at the front for the next read, so one read never joins two chunks.
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  std::string written;

 private:
  std::deque<std::string> chunks_;
};

std::string ReadAll(const common::net::ConnPtr& c) {
  std::string out;
  std::array<uint8_t, 64> buf;
  for (;;) {
    auto n = testkit::RunTask(c->Read(buf));
    // Any error counts as the end; here that is ErrEOF once the chunks run out.
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(HttpConnectClient, ReplyHeads) {
  // The first two cases split the blank line across reads, and the first also has tunnel bytes
  // right behind it. The last is one byte over the limit and has no line end at all.
  struct Case {
    std::deque<std::string> reads;
    std::string error;   // empty: the tunnel opens
    std::string tunnel;  // what the tunnel reads first
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\n\r", "\nearly"}, "", "early"},
      {{"HTTP/1.1 200 OK\r", "\n", "\r\n"}, "", ""},
      {{"HTTP/1.0 200\r\nVia: x\r\n\r\n"}, "", ""},
      {{"HTTP/1.1 200 OK\r\n"}, "unexpected EOF", ""},
      {{"HTTP/1.1 2x0 OK\r\n\r\n"}, "malformed HTTP status code \"2x0\"", ""},
      {{"HTTP/1.1 2000 OK\r\n\r\n"}, "malformed HTTP status code \"200\"", ""},
      {{"HTTP/2 200 OK\r\n\r\n"}, "malformed HTTP response \"HTTP/2 200 OK\"", ""},
      {{std::string(kMaxConnectReplyBytes + 1, 'a')}, "proxy response head too long", ""},
  };
  for (auto& c : cases) {
    // The chunks are copied, because the failure messages below still print the first one.
    auto conn = std::make_shared<ChunkedConn>(c.reads);
    ConnectRequest req;
    req.target = "host.test:443";
    auto r = testkit::RunTask(ClientHandshake(conn, std::move(req)));
    // Checked for refused replies too, since the request goes out before any reply is read.
    EXPECT_TRUE(conn->written.starts_with("CONNECT host.test:443 HTTP/1.1\r\nHost: host.test:443\r\n"))
        << conn->written;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.reads.front();
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.reads.front() << ": " << r.error().Text();
    EXPECT_EQ(ReadAll(*r), c.tunnel) << c.reads.front();
  }
}

}  // namespace
}  // namespace transport::http
