/*
 * Serves the XHTTP requests and hands each resulting connection to a ConnHandler. A download
 * creates the session and its upload queue, and its streamed response is the connection's write
 * side; packet and stream-up requests must name an existing session and feed that queue.
 * Stream-one needs no session, since one request carries both directions. Handle prepares the
 * response, and the Serve coroutines then run while its body streams. They wait for the connection
 * or the request to end and call Finish before returning, because the body writer is not valid
 * after that.
 */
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

const common::Error ErrNotStreamed(
    "xhttp: a streamed upload needs the server's streamed requests (ServerOptionsFor)");

// Builds the plain-text answer used for errors, with a newline added to the text.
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
    // The copy keeps the queue alive across the suspension, even if this reader is destroyed
    // meanwhile.
    auto q = q_;
    co_return co_await q->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return common::Fail(common::errors::ErrUnsupported);
  }
  Result<void> Close() override { return q_->Close(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  // Deadlines do nothing here: SplitConn has the timer and never passes a deadline on to its
  // halves.
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

 private:
  std::shared_ptr<UploadQueue> q_;
};

// One request seen as a stream: writes go into the streamed response body, reads take the request
// body when it is streamed. The body writer is valid only while the response streams, so Finish
// waits out a write in flight (abandoning it) before the response ends.
class BodyConnWriter final : public common::net::Conn {
 public:
  explicit BodyConnWriter(component::http::BodyWriter* body,
                          std::shared_ptr<component::http::BodyReader> in = nullptr)
      : body_(body), in_(std::move(in)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!in_) co_return common::Fail(common::errors::ErrUnsupported);
    auto in = in_;
    auto r = co_await in->Read(buf);
    // After a local Close the read error is a consequence of that Close, so the caller sees a
    // closed pipe instead.
    if (!r) co_return common::Fail(done_.IsSet() ? common::errors::ErrClosedPipe : r.error());
    // The body reader marks its end with zero bytes, which becomes ErrEOF here. A zero-length
    // buffer also yields zero, so it must not be taken for the end.
    if (*r == 0 && !buf.empty()) co_return common::Fail(common::errors::ErrEOF);
    co_return *r;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    {
      // The check and the count form one step under the lock. Otherwise Finish could see no writes
      // and return just before this one touched the body.
      std::lock_guard l(mu_);
      if (done_.IsSet() || finished_) co_return common::Fail(common::errors::ErrClosedPipe);
      ++writing_;
    }
    std::string_view data(reinterpret_cast<const char*>(buf.data()), buf.size());
    const Deadline none{};
    auto w = co_await body_->Write(data, none);
    // Must run on failure too, or Finish would wait forever.
    EndWrite();
    if (!w) co_return common::Fail(w.error());
    co_return buf.size();
  }
  // Ends the stream: a pending read is woken, a write in flight abandoned; the request body is left
  // to the server. The abandoning close counts as a write, so that Finish, and the writer's release
  // after it, waits for it.
  Result<void> Close() override {
    bool abort = false;
    {
      std::lock_guard l(mu_);
      if (done_.IsSet()) return {};
      // Example with one write in flight: Close raises the count from 1 to 2, closes the body and
      // lowers it to 1; the abandoned write then returns and lowers it to 0, which releases a
      // waiting Finish. With no write pending, the body is not touched.
      abort = writing_ > 0 && !finished_;
      if (abort) ++writing_;
    }
    // Set before the request body is closed, so that a read woken by that close already sees the
    // flag and reports a closed pipe.
    done_.Set();
    if (in_) in_->Close();
    if (abort) {
      // Called without the lock, which EndWrite takes again.
      body_->Close();
      EndWrite();
    }
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  common::sync::Event& Done() { return done_; }

  // No write reaches the body from now on.
  Task<void> Finish() {
    bool wait = false;
    {
      std::lock_guard l(mu_);
      // Set in the same locked step that reads the count: later writes are refused, and a write
      // already counted will find the flag when it ends and wake this wait.
      finished_ = true;
      wait = writing_ > 0;
    }
    if (!wait) co_return;
    body_->Close();
    // The wait has no time limit on purpose: returning early would let the response end while a
    // write still uses the body.
    const auto bg = common::Context::Background();
    (void)co_await idle_.Wait(bg);
  }

 private:
  void EndWrite() {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      // Before Finish has been called a zero count is just a pause between writes, so it wakes
      // nobody.
      wake = --writing_ == 0 && finished_;
    }
    if (wake) idle_.Set();
  }

  // Borrowed, not owned. It is used only by operations counted in writing_ and by Finish itself.
  component::http::BodyWriter* body_;
  std::shared_ptr<component::http::BodyReader> in_;
  std::mutex mu_;
  // Writes in flight plus a Close that is abandoning one; guarded by mu_, like finished_.
  int writing_ = 0;
  bool finished_ = false;
  common::sync::Event done_;
  // Set when the last counted operation ends after Finish has begun.
  common::sync::Event idle_;
};

struct Session {
  std::shared_ptr<UploadQueue> queue;
};

// Shared by all requests of one handler. After NewServerHandler has filled it, only the session
// map changes, and mu guards that map.
struct State : std::enable_shared_from_this<State> {
  Config config;
  ConnHandler handler;
  component::http::Handler fallback;
  Range max_each_post;
  Range stream_up_secs;
  std::string base;
  std::mutex mu;
  std::map<std::string, Session> sessions;

  // Returns a shared pointer, so the queue stays usable after the session has been erased. Null
  // means that no download has opened this session or that it is over.
  std::shared_ptr<UploadQueue> Find(const std::string& id) {
    std::lock_guard l(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.queue;
  }
  std::shared_ptr<UploadQueue> GetOrCreate(const std::string& id) {
    std::lock_guard l(mu);
    // Indexing inserts an empty session for a new id, which the next line fills; a known id gets
    // its existing queue back.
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
  // The client has gone before a connection was made, so no close hook exists yet and the session
  // has to be removed here.
  if (!flushed) {
    (void)queue->Close();
    st->Erase(id);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto writer = std::make_shared<BodyConnWriter>(body);
  // The hook refers to the state weakly, so that a connection the handler holds on to does not
  // keep the state and its other sessions alive.
  std::weak_ptr<State> weak = st;
  auto conn = NewConn(
      ex, std::make_shared<QueueReader>(queue), writer,
      [weak, id] {
        if (auto s = weak.lock()) s->Erase(id);
      },
      addr.LocalAddr(), addr.RemoteAddr());
  // The handler runs on its own. This coroutine stays behind to hold the response open until the
  // connection is closed or the request's context ends, and it then closes the connection in
  // either case.
  asio::co_spawn(ex, st->handler(conn), asio::detached);
  (void)co_await writer->Done().Wait(req_ctx);
  (void)conn->Close();
  // The handler may still hold the connection and try to write; after this its writes fail without
  // reaching the body.
  co_await writer->Finish();
}

// Stream-one: the request body is the upload, the response body the download.
Task<void> ServeStreamOne(std::shared_ptr<State> st, std::shared_ptr<component::http::BodyReader> in,
                          component::http::NetAddr addr, common::Context req_ctx,
                          component::http::BodyWriter* body) {
  const Deadline none{};
  const std::string_view empty;
  auto flushed = co_await body->Write(empty, none);
  // No connection exists yet, so the request body is closed directly and the handler never starts.
  if (!flushed) {
    in->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<BodyConnWriter>(body, in);
  // One object serves as both halves, so closing the connection closes it twice; the second call
  // finds done_ set and returns. There is no session to remove, hence the empty hook.
  auto conn = NewConn(ex, stream, stream, {}, addr.LocalAddr(), addr.RemoteAddr());
  asio::co_spawn(ex, st->handler(conn), asio::detached);
  (void)co_await stream->Done().Wait(req_ctx);
  (void)conn->Close();
  co_await stream->Finish();
}

// The request body of a stream-up upload as the reader of its session's queue.
class UploadReader final : public common::net::Conn {
 public:
  explicit UploadReader(std::shared_ptr<component::http::BodyReader> in) : in_(std::move(in)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto in = in_;
    auto r = co_await in->Read(buf);
    // As in BodyConnWriter, an error after Close is reported as a closed pipe, and zero bytes for
    // a non-empty buffer mean the end.
    if (!r) co_return common::Fail(closed_.IsSet() ? common::errors::ErrClosedPipe : r.error());
    if (*r == 0 && !buf.empty()) co_return common::Fail(common::errors::ErrEOF);
    co_return *r;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return common::Fail(common::errors::ErrUnsupported);
  }
  Result<void> Close() override {
    // Set before the body is closed, so that a woken read sees it. It also releases ServeStreamUp,
    // which ends the response to the upload.
    closed_.Set();
    in_->Close();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  common::sync::Event& Closed() { return closed_; }

 private:
  std::shared_ptr<component::http::BodyReader> in_;
  common::sync::Event closed_;
};

// Writes padding into a stream-up response now and then, so that intermediaries keep it open.
Task<void> KeepAlive(std::shared_ptr<State> st, std::shared_ptr<BodyConnWriter> stream) {
  for (;;) {
    auto pad = st->config.RandomPadding();
    // A padding range that does not parse, or a draw of 0, ends the keep-alive; the upload itself
    // goes on.
    if (!pad || pad->empty()) co_return;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pad->data()), pad->size());
    auto w = co_await stream->Write(bytes);
    if (!w) co_return;
    // The interval is drawn anew each round, 20 to 80 seconds by default. The wait succeeds only
    // if the stream ended, so a timeout leads to the next padding.
    auto [wait, stop] = common::Context::WithTimeout(common::Context::Background(),
                                                     std::chrono::seconds(st->stream_up_secs.Rand()));
    auto ended = co_await stream->Done().Wait(wait);
    stop();
    if (ended) co_return;
  }
}

// Stream-up: the request body feeds the session's upload queue until the queue or the request ends.
Task<void> ServeStreamUp(std::shared_ptr<State> st, std::shared_ptr<UploadReader> reader, bool keep_alive,
                         common::Context req_ctx, component::http::BodyWriter* body) {
  auto ex = co_await asio::this_coro::executor;
  // No request body is passed in: the queue reads that through the UploadReader, and this stream
  // only carries padding out.
  auto stream = std::make_shared<BodyConnWriter>(body);
  // KeepAlive shares ownership of the stream and may still be writing when the wait below ends;
  // Close and Finish stop it before the body goes away.
  if (keep_alive) asio::co_spawn(ex, KeepAlive(st, stream), asio::detached);
  (void)co_await reader->Closed().Wait(req_ctx);
  (void)stream->Close();
  co_await stream->Finish();
}

// Holds the request by reference, so it must outlive this task. The stream callbacks run later and
// therefore capture copies of the context, address and body reader instead.
Task<Response> Handle(std::shared_ptr<State> st, Request& req) {
  std::string_view path = req.url;
  // With a fallback set, paths outside the base go there before the Host check, so the fallback
  // sees requests for any host.
  if (st->fallback && !path.starts_with(st->base)) co_return co_await st->fallback(req);
  if (!st->config.Host.empty() && !HostMatches(st->config.Host, req.host))
    co_return Text(404, "404 page not found");
  auto route = RouteRequest(req.method, path, st->base, st->config.Mode, false);
  switch (route.kind) {
    case RequestKind::kNotFound:
    case RequestKind::kFallback:
      co_return Text(404, "404 page not found");
    case RequestKind::kStreamOne: {
      // The body must arrive as a stream. This depends on the server having been set up with
      // ServerOptionsFor, whose predicate selects these requests.
      if (!req.body_reader) co_return Text(501, std::string(ErrNotStreamed.Text()));
      component::http::NetAddr addr;
      component::http::SetAddrFromRequest(addr, req);
      Response res;
      res.status = 200;
      res.header.Set("X-Accel-Buffering", "no");
      res.header.Set("Cache-Control", "no-store");
      common::Context ctx = req.context;
      auto in = req.body_reader;
      // The callback is not a coroutine itself: it passes its captures by value into
      // ServeStreamOne, whose frame then owns them.
      res.stream = [st, in, addr, ctx](component::http::BodyWriter& body) {
        return ServeStreamOne(st, in, addr, ctx, &body);
      };
      co_return res;
    }
    case RequestKind::kStreamUp: {
      // Looks up without creating: an upload that arrives before its download, or after the
      // session has ended, gets 400.
      auto queue = st->Find(route.session);
      if (!queue) co_return Text(400, "unknown xhttp session");
      if (!req.body_reader) co_return Text(501, std::string(ErrNotStreamed.Text()));
      auto reader = std::make_shared<UploadReader>(req.body_reader);
      // From here the queue reads the request body, while the response below shares the same
      // reader to learn when it is closed.
      auto pushed = queue->PushReader(reader);
      if (!pushed) co_return Text(500, pushed.error().Text());
      Response res;
      res.status = 200;
      res.header.Set("X-Accel-Buffering", "no");
      res.header.Set("Cache-Control", "no-store");
      if (!st->config.NoSSEHeader) res.header.Set("Content-Type", "text/event-stream");
      // Pad puts the padding in the Referer, so a client that sends no Referer gets no padding
      // back. An interval range ending at 0 turns it off as well.
      const bool keep_alive = req.header.Get("Referer").has_value() && st->stream_up_secs.Max > 0;
      common::Context ctx = req.context;
      res.stream = [st, reader, keep_alive, ctx](component::http::BodyWriter& body) {
        return ServeStreamUp(st, reader, keep_alive, ctx, &body);
      };
      co_return res;
    }
    case RequestKind::kDownload: {
      // Done before the response starts to stream, so that uploads can find the session as soon as
      // the client sees the status.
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
      // Clients may draw any size in the range, so the limit is its upper end: by default a body
      // of 1000000 bytes passes and one of 1000001 gets 413.
      const size_t max = static_cast<size_t>(st->max_each_post.Max);
      if (auto cl = req.header.Get("Content-Length")) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        // A declared length that does not parse in full is ignored here; the check of the real
        // body size below still applies.
        if (ec == std::errc{} && end == cl->data() + cl->size() && n > max)
          co_return Text(413, "body too large");
      }
      if (req.body.size() > max) co_return Text(413, "body too large");
      std::vector<uint8_t> payload(req.body.begin(), req.body.end());
      bool empty = payload.empty();
      // The number from the path goes along with the bytes, as separate POSTs can arrive out of
      // order.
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

// Must agree with the routing in Handle, so it calls RouteRequest with the same base and mode: a
// streamed kind that is missed here would be answered with 501. It uses just the method, host and
// URL.
bool IsStreamedRequest(const Config& config, const Request& head) {
  if (head.method != "POST") return false;
  if (!config.Host.empty() && !HostMatches(config.Host, head.host)) return false;
  auto route = RouteRequest(head.method, head.url, config.NormalizedPath(), config.Mode, false);
  return route.kind == RequestKind::kStreamOne || route.kind == RequestKind::kStreamUp;
}

component::http::ServerOptions ServerOptionsFor(Config config, component::http::ServerOptions base) {
  base.idle_timeout = std::chrono::seconds(30);
  auto previous = std::move(base.stream_request);
  // The caller's own predicate is kept and asked when this one says no. The callback owns its copy
  // of the configuration, so it does not depend on the handler's state.
  base.stream_request = [config = std::move(config), previous](const Request& head) {
    return IsStreamedRequest(config, head) || (previous && previous(head));
  };
  return base;
}

size_t UploadQueueBytes(const Range& max_each_post) {
  // At least 16 MiB, and always room for two posts of the largest size: the default 1000000 gives
  // 16777216, while 10000000 gives 20000000.
  return std::max<size_t>(16 << 20, 2 * static_cast<size_t>(max_each_post.Max));
}

Result<component::http::Handler> NewServerHandler(Config config, ConnHandler handler,
                                                  component::http::Handler fallback) {
  auto st = std::make_shared<State>();
  // Both ranges are resolved now, so a bad option fails at setup and not on the first request.
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return common::Fail(post.error());
  auto secs = config.GetNormalizedScStreamUpServerSecs();
  if (!secs) return common::Fail(secs.error());
  st->max_each_post = *post;
  st->stream_up_secs = *secs;
  // Has to come before the next line, which moves the configuration away.
  st->base = config.NormalizedPath();
  st->config = std::move(config);
  st->handler = std::move(handler);
  st->fallback = std::move(fallback);
  // Passing the state by value gives each running request its own share, so a request in progress
  // does not need the handler object to survive.
  return component::http::Handler([st](Request& req) { return Handle(st, req); });
}

}  // namespace transport::xhttp
