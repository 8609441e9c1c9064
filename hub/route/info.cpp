/*
 * Registers the controller's general routes: greeting, version, configuration, and the streams of
 * traffic, memory and log events. The traffic and memory streams loop on a one-second sleep and
 * end as soon as a sleep or send reports that the stream is over. A log stream runs as two
 * coroutines joined by a bounded channel, so a slow client loses events instead of holding up the
 * subscription. A configuration update parses first, away from the engine's threads, and applies
 * the result once parsing has succeeded.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "common/blocking.h"
#include "common/runtime.h"
#include "config/general.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/route/handlers.h"
#include "hub/route/reply.h"
#include "hub/route/websocket.h"
#include "log/subscription_asio.h"
#include "tunnel/statistic/manager.h"

namespace hub::route {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kVersion = "1.10.0";
// Events held for one log client that reads slower than they arrive; beyond this MoveLogs drops
// new ones.
constexpr size_t kLogQueue = 1024;
constexpr std::string_view kErrNoApplier = "configuration applier is not available";

// The sleep comes first, so a client sees its first line after about a second. The pause starts
// again after each send, so a slow client stretches the interval instead of piling up lines.
Task<void> TrafficStream(StreamSender& sender) {
  auto& m = tunnel::statistic::DefaultManager();
  for (;;) {
    bool more = co_await sender.Sleep(std::chrono::seconds(1));
    if (!more) co_return;
    auto [up, down] = m.Now();
    auto [up_total, down_total] = m.Total();
    nlohmann::ordered_json doc{{"up", up}, {"down", down}, {"upTotal", up_total}, {"downTotal", down_total}};
    const std::string line = EncodeJSON(doc);
    auto sent = co_await sender.Send(line);
    if (!sent) co_return;
  }
}

Task<void> MemoryStream(StreamSender& sender) {
  auto& m = tunnel::statistic::DefaultManager();
  for (bool first = true;; first = false) {
    bool more = co_await sender.Sleep(std::chrono::seconds(1));
    if (!more) co_return;
    // The first line reports 0 without asking the manager; measured values start with the second
    // line, about two seconds in.
    uint64_t inuse = first ? 0 : m.Memory();
    nlohmann::ordered_json doc{{"inuse", inuse}, {"oslimit", uint64_t{0}}};
    const std::string line = EncodeJSON(doc);
    auto sent = co_await sender.Send(line);
    if (!sent) co_return;
  }
}

using LogChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, logging::Event)>;

// Moves events into the client's queue without waiting: a full queue drops the event.
Task<void> MoveLogs(logging::Subscription sub, std::shared_ptr<LogChannel> ch) {
  // The subscription and the channel are held by value, so this coroutine can run on after
  // LogStream has returned.
  for (;;) {
    auto ev = co_await logging::NextEvent(sub);
    if (!ev) break;
    (void)ch->try_send(boost::system::error_code{}, std::move(*ev));
  }
  // Ends the receive in LogStream, which would otherwise wait for events that can no longer come.
  ch->close();
}

// Local time of day at the moment of sending, not of logging, such as "09:05:03": eight characters
// and a NUL, well within the buffer. localtime_r fills the caller's own struct, so streams on
// different threads do not overwrite each other's result.
std::string ClockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Subscribes, starts MoveLogs to fill the queue, then sends from the queue until the channel
// closes or a send fails. Waiting on the client happens here alone, so the subscription is read at
// full speed.
Task<void> LogStream(StreamSender& sender, logging::LogLevel level, bool structured) {
  auto sub = logging::Subscribe(logging::LevelFilter::AtLeast(level));
  if (!sub) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<LogChannel>(ex, kLogQueue);
  common::SpawnOn(ex, MoveLogs(*sub, ch));
  // A stream that lets nothing through (level silent) still ends when its client goes.
  auto gone = sender.Done().OnCancel([ch](const common::Error&) { ch->close(); });
  for (;;) {
    // as_tuple delivers the closing as an error code. An exception would leave the function and
    // skip the UnSubscribe at its end.
    auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string text;
    if (structured) {
      std::string lv(ev.Type());
      // The structured form shortens this one level name; the plain form below passes the type on
      // unchanged.
      if (lv == "warning") lv = "warn";
      nlohmann::ordered_json doc{{"time", ClockText()},
                                 {"level", lv},
                                 {"message", ev.Payload},
                                 {"fields", nlohmann::ordered_json::array()}};
      text = EncodeJSON(doc);
    } else {
      text = EncodeJSON(nlohmann::ordered_json{{"type", ev.Type()}, {"payload", ev.Payload}});
    }
    auto sent = co_await sender.Send(text);
    if (!sent) break;
  }
  // Both ways out of the loop lead here. Without it the subscription would outlive the client and
  // MoveLogs would go on reading events for nobody.
  logging::UnSubscribe(*sub);
}

// The comparison is exact, with no folding of case and no aliases; a text that matches no level
// makes /logs answer 400.
std::optional<logging::LogLevel> ExactLevel(std::string_view text) {
  for (auto l : {logging::LogLevel::Debug, logging::LogLevel::Info, logging::LogLevel::Warning,
                 logging::LogLevel::Error, logging::LogLevel::Silent}) {
    if (logging::LevelString(l) == text) return l;
  }
  return std::nullopt;
}

// Keeps the routes known but unsupported: a client gets a 500 with a reason instead of an unknown
// path.
Task<Response> NoApplier(Call&) { co_return ErrorReply(500, kErrNoApplier); }

Task<Response> GetConfigs(Call&) { co_return JSONReply(200, config::ToJson(config::GetGeneral())); }

// Loads a whole configuration into the applier; the REST servers and the listeners stay as they are.
Task<Response> UpdateConfigs(Call& c) {
  auto body = DecodeJSONBody(c.req.body);
  if (!body || !body->is_object()) co_return ErrorReply(400, kErrBadRequest);
  std::string path, payload;
  // A null counts as absent, here and for the payload; a value of another type is refused.
  if (auto it = body->find("path"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) co_return ErrorReply(400, kErrBadRequest);
    path = it->get<std::string>();
  }
  if (auto it = body->find("payload"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) co_return ErrorReply(400, kErrBadRequest);
    payload = it->get<std::string>();
  }
  const bool force = c.Query("force") == "true";
  common::Result<std::shared_ptr<config::Config>> cfg = common::Fail("no configuration");
  // Parsing and reading the file hold a thread for as long as they take: not one of the engine's.
  if (!payload.empty()) {
    // A payload wins over a path, which is then not even checked. The lambda may refer to the
    // local text because this coroutine stays suspended, with its locals alive, until the work is
    // done.
    auto parse = [&payload] { return config::Parse(payload); };
    cfg = co_await common::Blocking(parse);
  } else {
    if (!path.empty()) {
      // A path from the client has to be absolute and then pass IsSafePath before the file is
      // opened.
      if (!path.starts_with('/')) co_return ErrorReply(400, "path is not a absolute path");
      if (!constant::Path().IsSafePath(path))
        co_return ErrorReply(400, constant::Path().ErrNotSafePath(path).Text());
    } else {
      // With neither field set, as in the body {}, the default file is read again; this fixed name
      // skips the checks above.
      path = "config.yaml";
    }
    auto read = [&path] { return executor::ParseWithPath(path); };
    cfg = co_await common::Blocking(read);
  }
  // A configuration that fails to parse stops here, before anything running has been touched.
  if (!cfg) co_return ErrorReply(400, cfg.error().Text());
  // The apply is awaited, so the 204 is sent after it has finished.
  co_await executor::ApplyConfig(std::move(*cfg), force);
  Response res;
  res.status = 204;
  co_return res;
}

}  // namespace

void AddInfoRoutes(Router& r, bool is_debug) {
  r.Add("GET", "/", [](Call&) -> Task<Response> {
    co_return JSONReply(200, nlohmann::json{{"hello", "korvex"}});
  });
  r.Add("GET", "/version", [](Call&) -> Task<Response> {
    co_return JSONReply(200, nlohmann::json{{"quorv", true}, {"version", kVersion}});
  });
  r.Add("GET", "/traffic", [](Call& c) -> Task<Response> { co_return StartStream(c.req, TrafficStream); });
  r.Add("GET", "/memory", [](Call& c) -> Task<Response> { co_return StartStream(c.req, MemoryStream); });
  r.Add("GET", "/logs", [](Call& c) -> Task<Response> {
    auto text = c.Query("level");
    // A missing level means info. An unknown one is refused here, while a plain 400 can still be
    // sent in place of a stream.
    auto level = ExactLevel(text.empty() ? "info" : text);
    if (!level) co_return ErrorReply(400, kErrBadRequest);
    bool structured = c.Query("format") == "structured";
    auto lv = *level;
    // The lambda holds copies, since the stream may run after this handler and its locals are
    // gone.
    co_return StartStream(c.req, [lv, structured](StreamSender& s) { return LogStream(s, lv, structured); });
  });
  r.Add("GET", "/configs", GetConfigs);
  r.Add("PUT", "/configs", UpdateConfigs);
  // Patching and upgrading are not available in this build.
  for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{{"PATCH", "/configs"},
                                                                              {"POST", "/configs/geo"},
                                                                              {"POST", "/restart"},
                                                                              {"POST", "/upgrade"},
                                                                              {"POST", "/upgrade/ui"},
                                                                              {"POST", "/upgrade/geo"}}) {
    r.Add(method, path, NoApplier);
  }
  // Without the debug flag the /debug paths are not registered at all.
  if (is_debug) AddDebugRoutes(r);
}

}  // namespace hub::route
