/*
 * Serves the controller's endpoints for connections, rules, DNS queries and cache flushes, working
 * on the live tunnel and the process-wide resolver. AddConnectionRoutes ties paths to coroutine
 * handlers that take a Call and yield a Response. Connections are given as one JSON snapshot or,
 * for a WebSocket request, as a repeating stream. DNS has two ways in: queryDNS builds a question
 * and turns the answer into JSON through Records and RData, while DohHandler relays a packed DNS
 * message and returns the packed reply.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "common/netip.h"
#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "component/tls/base64.h"
#include "constant/rule.h"
#include "hub/route/handlers.h"
#include "hub/route/reply.h"
#include "hub/route/websocket.h"
#include "lib/dns/msg.h"
#include "lib/dns/svcb_text.h"
#include "tunnel/tunnel.h"

namespace hub::route {

namespace {

namespace asio = boost::asio;
namespace dns = lib::dns;

constexpr std::string_view kErrDNSDisabled = "DNS section is disabled";
constexpr std::string_view kErrQueryType = "invalid query type";
constexpr std::string_view kErrContentType = "invalid content-type";
constexpr std::string_view kDNSMessage = "application/dns-message";
constexpr size_t kDohBodyLimit = 65535;
// Bounds of the connection stream's interval: a timer past a day is no stream a dashboard wants.
constexpr int64_t kMinInterval = 1;
constexpr int64_t kMaxInterval = 86'400'000;

// Sends a snapshot first and sleeps afterwards, so a new client sees data at once instead of after
// one interval. A failed send or a sleep that reports no more ends the stream.
Task<void> ConnectionStream(StreamSender& sender, int64_t every) {
  auto& manager = tunnel::Default().Manager();
  for (;;) {
    const std::string snapshot = EncodeJSON(manager.Snapshot().ToJSON());
    auto sent = co_await sender.Send(snapshot);
    if (!sent) co_return;
    bool more = co_await sender.Sleep(std::chrono::milliseconds(every));
    if (!more) co_return;
  }
}

Task<Response> getConnections(Call& c) {
  auto& m = tunnel::Default().Manager();
  if (!IsWebSocketRequest(c.req)) co_return JSONReply(200, m.Snapshot().ToJSON());
  int64_t interval = 1000;
  if (auto text = c.Query("interval"); !text.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: "500ms" stops early and is refused, as is a value too large
    // for int64_t. A number outside the bounds is clamped instead, so 0 and -5 both become 1.
    if (ec != std::errc() || end != text.data() + text.size()) co_return ErrorReply(400, kErrBadRequest);
    interval = std::clamp(v, kMinInterval, kMaxInterval);
  }
  // The interval is captured by value, since the stream may run after this handler's locals are
  // gone.
  co_return StartStream(c.req,
                        [interval](StreamSender& sender) { return ConnectionStream(sender, interval); });
}

Task<Response> closeAllConnections(Call&) {
  // The trackers are collected first and closed once the walk is over, so no connection is closed
  // while Range is still going through the manager.
  std::vector<tunnel::statistic::TrackerPtr> all;
  tunnel::Default().Manager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (const auto& t : all) (void)t->Close();
  co_return NoContent();
}

Task<Response> closeConnection(Call& c) {
  // An unknown id is no error: it gets the same empty reply as a closed connection.
  if (auto t = tunnel::Default().Manager().Get(c.params["id"])) (void)t->Close();
  co_return NoContent();
}

// RFC 3339 in local time with up to nine fractional digits, trailing zeros dropped.
std::string LocalRFC3339(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow. At -1.5 s, secs is -1 and
  // frac is -500000000; this turns them into -2 and 500000000, which is the same instant with a
  // positive fraction.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    // The padding to nine digits keeps leading zeros: 50 ms is 50000000, written "050000000" and
    // trimmed to "05". Unpadded it would read as half a second.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the absolute value, so hours and minutes are formatted without one.
  // An offset of -12600 gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

Task<Response> getRules(Call&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto rules = tunnel::Default().Rules();
  int index = 0;
  // Each rule pointer is copied, not referenced, because it may be replaced by the wrapped rule
  // below. A missing list is treated as an empty one.
  for (auto rule : rules ? *rules : constant::RuleList{}) {
    nlohmann::ordered_json r{{"index", index++},
                             {"type", constant::String(rule->RuleType())},
                             {"payload", rule->Payload()},
                             {"proxy", rule->Adapter()},
                             {"size", -1}};
    // Counters and the disabled flag live on the wrapper, so they are read before unwrapping. The
    // size test after it needs the inner rule, as that is the object which may be a RuleGroup.
    if (auto* w = dynamic_cast<constant::RuleWrapper*>(rule.get())) {
      r["extra"] = nlohmann::ordered_json{{"disabled", w->IsDisabled()},
                                          {"hitCount", w->HitCount()},
                                          {"hitAt", LocalRFC3339(w->HitAt())},
                                          {"missCount", w->MissCount()},
                                          {"missAt", LocalRFC3339(w->MissAt())}};
      if (auto inner = w->Unwrap()) rule = inner;
    }
    auto type = rule->RuleType();
    // Other rule types keep the -1 set above as their size.
    if (type == constant::RuleType::GeoIP || type == constant::RuleType::GeoSite) {
      if (auto* g = dynamic_cast<constant::RuleGroup*>(rule.get())) r["size"] = g->GetRecodeSize();
    }
    list.push_back(std::move(r));
  }
  co_return JSONReply(200, nlohmann::ordered_json{{"rules", std::move(list)}});
}

// Takes an object from rule index to disabled flag, such as {"3":true}, with the indexes that
// getRules reports. All entries are checked before the first change, so one bad key or value
// leaves every rule as it was.
Task<Response> disableRules(Call& c) {
  auto body = DecodeJSONBody(c.req.body);
  if (!body || !body->is_object()) co_return ErrorReply(400, kErrBadRequest);
  std::vector<std::pair<int64_t, bool>> changes;
  for (const auto& [key, value] : body->items()) {
    int64_t index = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
    if (ec != std::errc() || end != key.data() + key.size() || !value.is_boolean()) {
      co_return ErrorReply(400, kErrBadRequest);
    }
    changes.emplace_back(index, value.get<bool>());
  }
  auto rules = tunnel::Default().Rules();
  for (const auto& [index, disabled] : changes) {
    // An index outside the current list is skipped without an error, and the other changes still
    // apply.
    if (!rules || index < 0 || index >= static_cast<int64_t>(rules->size())) continue;
    if (auto* w = dynamic_cast<constant::RuleWrapper*>((*rules)[index].get())) w->SetDisabled(disabled);
  }
  co_return NoContent();
}

// Finds the number of a record type by inverting TypeToString in a table built once, on the first
// call. The match is exact, including case, and an unknown name gives nullopt.
std::optional<uint16_t> QueryType(std::string_view text) {
  static const std::unordered_map<std::string, uint16_t> types = [] {
    std::unordered_map<std::string, uint16_t> m;
    for (uint32_t t = 1; t < 65535; ++t) {
      auto s = dns::TypeToString(static_cast<uint16_t>(t));
      // Names starting with "TYPE" are left out of the table, so the generic TYPEnnn spelling is
      // not accepted in a query.
      if (s.rfind("TYPE", 0) != 0) m.emplace(std::move(s), static_cast<uint16_t>(t));
    }
    return m;
  }();
  auto it = types.find(std::string(text));
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned so that bytes above 0x7f stay positive in the comparison and the format.
  // Escapes are decimal: a newline becomes \010 and the byte 0xC3 becomes \195.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20 || ch > 0x7e) {
      out += fmt::format("\\{:03d}", ch);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out + "\"";
}

// The record's data in presentation form.
std::string RData(const dns::RR& rr) {
  struct V {
    std::string operator()(const dns::A& a) const { return common::IP::V4(a.addr).String(); }
    std::string operator()(const dns::AAAA& a) const { return common::IP::V6(a.addr).String(); }
    std::string operator()(const dns::CNAME& x) const { return x.target; }
    std::string operator()(const dns::NS& x) const { return x.ns; }
    std::string operator()(const dns::PTR& x) const { return x.ptr; }
    std::string operator()(const dns::MX& x) const { return fmt::format("{} {}", x.preference, x.mx); }
    std::string operator()(const dns::TXT& x) const {
      std::string out;
      // Every string is quoted by itself and separated by a space, so the boundaries between the
      // strings of one record stay visible.
      for (const auto& s : x.txt) out += (out.empty() ? "" : " ") + Quoted(s);
      return out;
    }
    std::string operator()(const dns::SOA& x) const {
      return fmt::format("{} {} {} {} {} {} {}", x.ns, x.mbox, x.serial, x.refresh, x.retry, x.expire,
                         x.minttl);
    }
    std::string operator()(const dns::SRV& x) const {
      return fmt::format("{} {} {} {}", x.priority, x.weight, x.port, x.target);
    }
    // The generic form for data without its own layout: \#, the length in bytes, then the hex
    // digits. The bytes 0A FF give "\# 2 0AFF".
    std::string Raw(std::span<const uint8_t> b) const {
      std::string hex;
      for (auto c : b) hex += fmt::format("{:02X}", c);
      return fmt::format("\\# {} {}", b.size(), hex);
    }
    std::string operator()(const dns::RawData& x) const { return Raw(x.data); }
    // An OPT record is still listed by Records, with empty data.
    std::string operator()(const dns::OPT&) const { return {}; }
    std::string operator()(const dns::SVCB& x) const { return dns::SVCBString(x); }
  };
  return std::visit(V{}, rr.data);
}

nlohmann::json Records(const std::vector<dns::RR>& rrs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& rr : rrs) {
    list.push_back({{"TTL", rr.ttl}, {"data", RData(rr)}, {"name", rr.name}, {"type", rr.rrtype}});
  }
  return list;
}

Task<Response> queryDNS(Call& c) {
  auto resolver = component::resolver::DefaultResolver.load();
  if (!resolver) co_return ErrorReply(500, kErrDNSDisabled);
  auto name = c.Query("name");
  auto type_text = c.Query("type");
  // A missing type means an address query, A.
  auto qtype = QueryType(type_text.empty() ? "A" : type_text);
  if (!qtype) co_return ErrorReply(400, kErrQueryType);
  dns::Msg m;
  m.SetQuestion(dns::Fqdn(name), *qtype);
  // Derived from the request's context, so the lookup ends with the request or at the timeout,
  // whichever comes first.
  auto [ctx, cancel] = common::Context::WithTimeout(c.req.context, component::resolver::DefaultDNSTimeout);
  auto answer = co_await resolver->ExchangeContext(ctx, std::move(m));
  // Called before the error test, so that success and failure both release the timeout.
  cancel();
  if (!answer) co_return ErrorReply(500, answer.error().Text());
  nlohmann::json questions = nlohmann::json::array();
  for (const auto& q : answer->question) {
    questions.push_back({{"Name", q.name}, {"Qtype", q.qtype}, {"Qclass", q.qclass}});
  }
  nlohmann::json doc{{"Status", answer->rcode},           {"Question", std::move(questions)},
                     {"TC", answer->truncated},           {"RD", answer->recursion_desired},
                     {"RA", answer->recursion_available}, {"AD", answer->authenticated_data},
                     {"CD", answer->checking_disabled}};
  // The three record sections appear in the document only when they hold something; the flags and
  // the question are always there.
  if (!answer->answer.empty()) doc["Answer"] = Records(answer->answer);
  if (!answer->ns.empty()) doc["Authority"] = Records(answer->ns);
  if (!answer->extra.empty()) doc["Additional"] = Records(answer->extra);
  co_return JSONReply(200, doc);
}

Task<Response> flushFakeIPPool(Call&) {
  // Without an enhancer there is nothing to flush, and the reply is the same as after a successful
  // flush.
  if (auto enhancer = component::resolver::DefaultEnhancer.load()) {
    auto r = enhancer->FlushFakeIP();
    if (!r) co_return ErrorReply(400, r.error().Text());
  }
  co_return NoContent();
}

Task<Response> flushDnsCache(Call&) {
  component::resolver::ClearCache();
  co_return NoContent();
}

}  // namespace

// Answers a DNS message carried over HTTP. Its errors are plain text, unlike the JSON errors of
// the other handlers. The query reaches the same relay call whether it came by GET or POST.
Task<Response> DohHandler(Call& c) {
  if (!component::resolver::DefaultResolver.load()) co_return PlainReply(500, std::string(kErrDNSDisabled));
  std::vector<uint8_t> query;
  if (c.req.method == "GET") {
    // A GET carries the message in the "dns" parameter as URL-safe base64 without padding.
    auto decoded = component::tls::DecodeBase64RawURL(c.Query("dns"));
    if (!decoded) co_return PlainReply(500, decoded.error().Text());
    query = std::move(*decoded);
  } else if (c.req.method == "POST") {
    if (c.req.header.Get("Content-Type") != kDNSMessage)
      co_return PlainReply(500, std::string(kErrContentType));
    // At most kDohBodyLimit bytes of the body are used. A shorter body, even an empty one, passes
    // through whole, as substr shortens the count itself.
    auto body = std::string_view(c.req.body).substr(0, kDohBodyLimit);
    query.assign(body.begin(), body.end());
  } else {
    co_return PlainReply(405, "method not allowed");
  }
  auto [ctx, cancel] = common::Context::WithTimeout(c.req.context, component::resolver::DefaultDNSTimeout);
  std::vector<uint8_t> target(component::resolver::DnsPacketSizeLimit);
  auto packed = co_await component::resolver::relayDnsPacket(ctx, query, target,
                                                             component::resolver::DnsPacketSizeLimit);
  cancel();
  if (!packed) co_return PlainReply(500, packed.error().Text());
  auto wire = packed->Wire();
  Response r;
  r.status = 200;
  r.header.Set("Content-Type", std::string(kDNSMessage));
  // The bytes are copied into the reply, which therefore does not depend on the target buffer that
  // goes away with this coroutine.
  r.body.assign(reinterpret_cast<const char*>(wire.data()), wire.size());
  co_return r;
}

// The {id} segment reaches closeConnection as c.params["id"]; its name has to match there.
void AddConnectionRoutes(Router& r) {
  r.Add("GET", "/connections", getConnections);
  r.Add("DELETE", "/connections", closeAllConnections);
  r.Add("DELETE", "/connections/{id}", closeConnection);
  r.Add("GET", "/rules", getRules);
  r.Add("PATCH", "/rules/disable", disableRules);
  r.Add("GET", "/dns/query", queryDNS);
  r.Add("POST", "/cache/fakeip/flush", flushFakeIPPool);
  r.Add("POST", "/cache/dns/flush", flushDnsCache);
}

}  // namespace hub::route
