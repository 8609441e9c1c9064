#include "transport/xhttp/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <map>
#include <mutex>

#include "common/sync/event.h"
#include "component/http/net_addr.h"
#include "transport/xhttp/conn.h"
#include "transport/xhttp/server_codec.h"
#include "transport/xhttp/upload_queue.h"

namespace transport::xhttp {

namespace asio = boost::asio;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;
using component::http::Request;
using component::http::Response;

namespace {

Response Text(int status, std::string text) {
  Response r;
  r.status = status;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text) + "\n";
  return r;
}

// Read and Close of an upload queue as a stream.
class QueueReader final : public common::net::Conn {
 public:
  explicit QueueReader(std::shared_ptr<UploadQueue> q) : q_(std::move(q)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto q = q_;
    co_return co_await q->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return common::Fail(common::errors::ErrUnsupported);
  }
  Result<void> Close() override { return q_->Close(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

 private:
  std::shared_ptr<UploadQueue> q_;
};

// Writes into a streamed response body until closed.
class BodyConnWriter final : public common::net::Conn {
 public:
  explicit BodyConnWriter(component::http::BodyWriter* body) : body_(body) {}
  Task<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return common::Fail(common::errors::ErrUnsupported);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (done_.IsSet()) co_return common::Fail(common::errors::ErrClosedPipe);
    std::string_view data(reinterpret_cast<const char*>(buf.data()), buf.size());
    const Deadline none{};
    auto w = co_await body_->Write(data, none);
    if (!w) co_return common::Fail(w.error());
    co_return buf.size();
  }
  Result<void> Close() override {
    done_.Set();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  common::sync::Event& Done() { return done_; }

 private:
  component::http::BodyWriter* body_;
  common::sync::Event done_;
};

struct Session {
  std::shared_ptr<UploadQueue> queue;
};

struct State : std::enable_shared_from_this<State> {
  Config config;
  ConnHandler handler;
  component::http::Handler fallback;
  Range max_each_post;
  Range stream_up_secs;
  std::string base;
  std::mutex mu;
  std::map<std::string, Session> sessions;

  std::shared_ptr<UploadQueue> Find(const std::string& id) {
    std::lock_guard l(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.queue;
  }
  std::shared_ptr<UploadQueue> GetOrCreate(const std::string& id) {
    std::lock_guard l(mu);
    auto& s = sessions[id];
    if (!s.queue) s.queue = std::make_shared<UploadQueue>(UploadQueueBytes(max_each_post));
    return s.queue;
  }
  void Erase(const std::string& id) {
    std::lock_guard l(mu);
    sessions.erase(id);
  }
};

Task<void> ServeDownload(std::shared_ptr<State> st, std::string id, std::shared_ptr<UploadQueue> queue,
                         component::http::NetAddr addr, common::Context req_ctx,
                         component::http::BodyWriter* body) {
  // An empty piece sends the status and header at once.
  const Deadline none{};
  const std::string_view empty;
  auto flushed = co_await body->Write(empty, none);
  if (!flushed) {
    (void)queue->Close();
    st->Erase(id);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto writer = std::make_shared<BodyConnWriter>(body);
  std::weak_ptr<State> weak = st;
  auto conn = NewConn(
      ex, std::make_shared<QueueReader>(queue), writer,
      [weak, id] {
        if (auto s = weak.lock()) s->Erase(id);
      },
      addr.LocalAddr(), addr.RemoteAddr());
  asio::co_spawn(ex, st->handler(conn), asio::detached);
  (void)co_await writer->Done().Wait(req_ctx);
  (void)conn->Close();
}

Task<Response> Handle(std::shared_ptr<State> st, Request& req) {
  std::string_view path = req.url;
  if (st->fallback && !path.starts_with(st->base)) co_return co_await st->fallback(req);
  if (!st->config.Host.empty() && !HostMatches(st->config.Host, req.host))
    co_return Text(404, "404 page not found");
  auto route = RouteRequest(req.method, path, st->base, st->config.Mode, false);
  switch (route.kind) {
    case RequestKind::kNotFound:
    case RequestKind::kFallback:
      co_return Text(404, "404 page not found");
    case RequestKind::kStreamOne:
    case RequestKind::kStreamUp:
      co_return Text(501, "xhttp: streamed uploads are not served yet");
    case RequestKind::kDownload: {
      auto queue = st->GetOrCreate(route.session);
      component::http::NetAddr addr;
      component::http::SetAddrFromRequest(addr, req);
      Response res;
      res.status = 200;
      res.header.Set("X-Accel-Buffering", "no");
      res.header.Set("Cache-Control", "no-store");
      if (!st->config.NoSSEHeader) res.header.Set("Content-Type", "text/event-stream");
      common::Context ctx = req.context;
      std::string id = route.session;
      res.stream = [st, id, queue, addr, ctx](component::http::BodyWriter& body) {
        return ServeDownload(st, id, queue, addr, ctx, &body);
      };
      co_return res;
    }
    case RequestKind::kPacketUp: {
      auto seq = ParseSeq(route.seq);
      if (!seq) co_return Text(400, seq.error().Text());
      auto queue = st->Find(route.session);
      if (!queue) co_return Text(400, "unknown xhttp session");
      const size_t max = static_cast<size_t>(st->max_each_post.Max);
      if (auto cl = req.header.Get("Content-Length")) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (ec == std::errc{} && end == cl->data() + cl->size() && n > max)
          co_return Text(413, "body too large");
      }
      if (req.body.size() > max) co_return Text(413, "body too large");
      std::vector<uint8_t> payload(req.body.begin(), req.body.end());
      bool empty = payload.empty();
      auto pushed = queue->Push(*seq, std::move(payload));
      if (!pushed) co_return Text(500, pushed.error().Text());
      Response res;
      res.status = 200;
      if (empty) res.header.Set("Cache-Control", "no-store");
      co_return res;
    }
  }
  co_return Text(404, "404 page not found");
}

}  // namespace

size_t UploadQueueBytes(const Range& max_each_post) {
  return std::max<size_t>(16 << 20, 2 * static_cast<size_t>(max_each_post.Max));
}

Result<component::http::Handler> NewServerHandler(Config config, ConnHandler handler,
                                                  component::http::Handler fallback) {
  auto st = std::make_shared<State>();
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return common::Fail(post.error());
  auto secs = config.GetNormalizedScStreamUpServerSecs();
  if (!secs) return common::Fail(secs.error());
  st->max_each_post = *post;
  st->stream_up_secs = *secs;
  st->base = config.NormalizedPath();
  st->config = std::move(config);
  st->handler = std::move(handler);
  st->fallback = std::move(fallback);
  return component::http::Handler([st](Request& req) { return Handle(st, req); });
}

}  // namespace transport::xhttp
