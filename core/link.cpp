#include "core/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "common/json_dump.h"
#include "common/runtime.h"
#include "hub/executor/executor.h"
#include "log/log.h"
#include "tunnel/statistic/tracker.h"

namespace core {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;

namespace {

// Lines waiting for the connection beyond this are dropped: a control program that stops reading
// must not make the engine hold its whole log.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// Lines written in one gather write at most, and how long an idle writer waits for more.
constexpr size_t kMaxBatchLines = 256;
constexpr auto kWriterLinger = std::chrono::milliseconds(2);
// How long the log forwarder pauses after each batch of lines.
constexpr auto kLogBatchPause = std::chrono::milliseconds(10);

bool IsInt64(std::string_view s) {
  if (s.empty()) return false;
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  if (b == e || (*b == '-' && b + 1 == e)) return false;
  auto [p, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && p == e;
}

}  // namespace

std::string EncodeLine(const ActionResult& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["method"] = r.method;
  j["data"] = r.data;
  j["code"] = r.code;
  const std::string text = common::DumpJSON(j);
  std::string line;
  line.reserve(text.size() + 1);
  // The three characters can only stand inside strings, so replacing them everywhere is exact.
  for (char c : text) {
    switch (c) {
      case '<':
        line += "\\u003c";
        break;
      case '>':
        line += "\\u003e";
        break;
      case '&':
        line += "\\u0026";
        break;
      default:
        line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

std::optional<Action> DecodeAction(std::string_view line) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  Action a;
  if (j.is_null()) return a;
  if (!j.is_object()) return std::nullopt;
  for (auto [key, field] : {std::pair{"id", &a.id}, std::pair{"method", &a.method}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) a.data = std::move(*it);
  return a;
}

struct Link::Impl : std::enable_shared_from_this<Link::Impl> {
  // The link's socket, reader and writer live on loop 0; other loops only queue lines under `mu`.
  asio::io_context::executor_type loop = common::Loop(0).get_executor();
  std::mutex mu;
  std::shared_ptr<Socket> sock;  // set once connected
  std::deque<std::string> queue;
  size_t queued = 0;
  bool writing = false;
  std::map<std::string, Handler, std::less<>> handlers;

  // Writes what is queued in one gather write per batch. Once the queue is empty the writer stays a
  // moment for more before it stops, so that pushes from busy loops join a running writer instead of
  // each starting one on loop 0.
  static asio::awaitable<void> WriteQueue(std::shared_ptr<Impl> self) {
    asio::steady_timer linger(self->loop);
    bool lingered = false;
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    while (true) {
      std::shared_ptr<Socket> s;
      batch.clear();
      {
        std::lock_guard l(self->mu);
        if (self->queue.empty() && lingered) {
          self->writing = false;
          co_return;
        }
        while (!self->queue.empty() && batch.size() < kMaxBatchLines) {
          self->queued -= self->queue.front().size();
          batch.push_back(std::move(self->queue.front()));
          self->queue.pop_front();
        }
        s = self->sock;
      }
      if (batch.empty()) {
        lingered = true;
        linger.expires_after(kWriterLinger);
        co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      lingered = false;
      buffers.clear();
      for (const auto& line : batch) buffers.push_back(asio::buffer(line));
      // A failed write is not examined: the next read sees the broken link.
      co_await asio::async_write(*s, buffers, asio::as_tuple(asio::use_awaitable));
    }
  }
};

Link::Link() : impl_(std::make_shared<Impl>()) {}

Link& Link::Get() {
  static Link* link = new Link();  // outlives every task that may still push at exit
  return *link;
}

asio::any_io_executor Link::Executor() const { return impl_->loop; }

common::net::Task<common::Result<void>> Link::Connect(std::string endpoint) {
  auto sock = std::make_shared<Socket>(impl_->loop);
  boost::system::error_code ec;
  if (IsInt64(endpoint)) {
    asio::ip::tcp::resolver resolver(impl_->loop);
    auto [rec, results] =
        co_await resolver.async_resolve("127.0.0.1", endpoint, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return common::Fail(common::FromErrorCode(rec.value(), "dial tcp 127.0.0.1:" + endpoint));
    asio::ip::tcp::socket tcp(impl_->loop);
    auto [cec, ep] = co_await asio::async_connect(tcp, results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return common::Fail(common::FromErrorCode(cec.value(), "dial tcp 127.0.0.1:" + endpoint));
    const auto local = tcp.local_endpoint(ec);
    *sock = Socket(std::move(tcp));
    (void)local;
  } else {
    asio::local::stream_protocol::socket unix_sock(impl_->loop);
    auto [cec] = co_await unix_sock.async_connect(asio::local::stream_protocol::endpoint(endpoint),
                                                  asio::as_tuple(asio::use_awaitable));
    if (cec) co_return common::Fail(common::FromErrorCode(cec.value(), "dial unix " + endpoint));
    *sock = Socket(std::move(unix_sock));
  }
  std::lock_guard l(impl_->mu);
  impl_->sock = std::move(sock);
  co_return common::Result<void>{};
}

common::net::Task<void> Link::Serve() {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard l(impl_->mu);
    sock = impl_->sock;
  }
  if (!sock) co_return;
  std::string buf;
  buf.reserve(4096);
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxLineBytes), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // closed, broken, or a line longer than kMaxLineBytes
    auto action = DecodeAction(std::string_view(buf.data(), n));
    buf.erase(0, n);
    if (!action) break;
    // Posted, not started inline: the action runs after the reader's handler, so neither a slow
    // action nor one that waits for its own reply to be written holds the link.
    asio::post(common::CurrentLoop(),
               [this, a = std::move(*action)]() mutable { common::Spawn(Dispatch(std::move(a))); });
  }
  boost::system::error_code ignored;
  sock->close(ignored);
}

void Link::Send(const ActionResult& r) {
  std::string line = EncodeLine(r);
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->sock || impl_->queued + line.size() > kMaxQueuedBytes) return;
    impl_->queued += line.size();
    impl_->queue.push_back(std::move(line));
    if (impl_->writing) return;
    impl_->writing = true;
  }
  // Started outside the lock: the writer may begin at once on this thread.
  asio::co_spawn(impl_->loop, Impl::WriteQueue(impl_), asio::detached);
}

common::net::Task<void> Link::Flush(std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard l(impl_->mu);
      if (!impl_->writing) co_return;
    }
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Link::Reply(const Action& a, nlohmann::ordered_json data, int code) {
  Send(ActionResult{a.id, a.method, std::move(data), code});
}

void Link::Push(std::string_view type, nlohmann::ordered_json data) {
  nlohmann::ordered_json message;
  message["type"] = type;
  message["data"] = std::move(data);
  Send(ActionResult{"", "message", std::move(message), 0});
}

const std::vector<std::pair<std::string_view, DataKind>>& Link::Methods() {
  static const std::vector<std::pair<std::string_view, DataKind>> methods = {
      {"initZarth", DataKind::Text},
      {"setupConfig", DataKind::Text},
      {"updateConfig", DataKind::Text},
      {"startListener", DataKind::None},
      {"stopListener", DataKind::None},
      {"shutdown", DataKind::None},
      {"getIsInit", DataKind::None},
      {"getMemory", DataKind::None},
      {"forceGc", DataKind::None},
      {"crash", DataKind::None},
      {"validateConfigBytes", DataKind::Text},
      {"getConfigBytes", DataKind::Text},
      {"deleteFile", DataKind::Text},
      {"startLog", DataKind::None},
      {"stopLog", DataKind::None},
      {"getProxies", DataKind::None},
      {"changeProxy", DataKind::Text},
      {"asyncTestDelay", DataKind::Text},
      {"getConnections", DataKind::None},
      {"closeConnection", DataKind::Text},
      {"closeConnections", DataKind::None},
      {"resetConnectionsMethod", DataKind::None},
      {"getTraffic", DataKind::Boolean},
      {"getTotalTraffic", DataKind::Boolean},
      {"resetTraffic", DataKind::None},
      {"getExternalProviders", DataKind::None},
      {"getExternalProvider", DataKind::Text},
      {"updateExternalProvider", DataKind::Text},
      {"sideLoadExternalProvider", DataKind::Text},
      {"updateGeoData", DataKind::Text},
      {"getCountryCode", DataKind::Text},
  };
  return methods;
}

void Link::Handle(std::string_view method, Handler handler) {
  std::lock_guard l(impl_->mu);
  impl_->handlers[std::string(method)] = std::move(handler);
}

common::net::Task<void> Link::Dispatch(Action a) {
  if (a.method.size() < 5 || a.method.size() > 24) co_return;
  const auto& methods = Methods();
  auto it = std::find_if(methods.begin(), methods.end(), [&](const auto& m) { return m.first == a.method; });
  if (it == methods.end()) co_return;
  // A data of another type than the method's is answered and has no effect.
  if (it->second == DataKind::Text && !a.data.is_string()) {
    Reply(a, "data of " + a.method + " must be a JSON string", -1);
    co_return;
  }
  if (it->second == DataKind::Boolean && !a.data.is_boolean()) {
    Reply(a, "data of " + a.method + " must be a JSON boolean", -1);
    co_return;
  }
  Handler handler;
  {
    std::lock_guard l(impl_->mu);
    if (auto h = impl_->handlers.find(a.method); h != impl_->handlers.end()) handler = h->second;
  }
  if (!handler) {
    Reply(a, a.method + " is not available in this build", -1);
    co_return;
  }
  co_await handler(std::move(a));
}

namespace {

std::mutex log_mu;
logging::Subscription log_sub;

// One thread per subscription: it ends when the subscription is cancelled (its queue closes). It
// takes every queued line at each wake and then pauses, so a busy engine does not wake it per line.
void Forward(logging::Subscription sub) {
  std::thread([sub = std::move(sub)] {
    while (auto e = sub->Next()) {
      do {
        nlohmann::ordered_json j;
        j["LogLevel"] = e->Type();
        j["Payload"] = std::move(e->Payload);
        Link::Get().Push("log", std::move(j));
      } while ((e = sub->TryNext()));
      std::this_thread::sleep_for(kLogBatchPause);
    }
  }).detach();
}

}  // namespace

void StartLog() {
  std::lock_guard l(log_mu);
  if (log_sub) logging::UnSubscribe(log_sub);
  log_sub.reset();
  // The lines standard output shows, at the level of the moment.
  auto sub = logging::Subscribe(logging::LevelFilter::Printed());
  if (!sub) return;
  log_sub = *sub;
  Forward(log_sub);
}

void StopLog() {
  std::lock_guard l(log_mu);
  if (log_sub) logging::UnSubscribe(log_sub);
  log_sub.reset();
}

void InstallHooks() {
  adapter::SetDelayHook([](const std::string& url, const std::string& name, uint16_t delay) {
    nlohmann::ordered_json d;
    d["url"] = url;
    d["name"] = name;
    d["value"] = delay == 0 ? -1 : static_cast<int32_t>(delay);
    Link::Get().Push("delay", std::move(d));
  });
  tunnel::statistic::SetRequestHook(
      [](const tunnel::statistic::TrackerPtr& t) { Link::Get().Push("request", t->Info().ToJSON()); });
  hub::executor::SetProviderLoadedHook([](const std::string& name) { Link::Get().Push("loaded", name); });
}

}  // namespace core
