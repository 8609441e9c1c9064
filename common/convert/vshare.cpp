/*
 * Turns a parsed link into the keys of a proxy entry. handleVShareLink writes name and server
 * first, then the security keys, then settles the network value, which selects at most one block
 * of transport options. For xhttp the JSON in the query goes to parseXHTTPExtra, which adds to the
 * same options. The JSON helpers answer a missing or wrongly typed member with null or an empty
 * text, so such a setting is left out and the link still converts.
 */
#include "common/convert/vshare.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/utils/http.h"

namespace common::convert {

namespace {

using structure::List;
using structure::Value;

// The pointer refers into `j` and lasts only as long as `j` does. A member holding JSON null still
// gives a non-null pointer, so callers test the type as well.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string NonEmptyText(const nlohmann::json& j, const char* key) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr || !m->is_string()) return {};
  return m->get<std::string>();
}

// Truncates toward zero: 8.9 gives 8. Casting a double outside the int64 range is undefined, so
// values are clamped from 9.2e18, just under 2^63. NaN fails both comparisons and needs its own
// test first.
int64_t IntegerPart(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Writes numbers as text, so 16 becomes "16" and a string such as "16-32" fits the same key. Empty
// strings and other types are skipped, but a 0 is kept as "0".
Entry ReuseSettings(const nlohmann::json& xmux) {
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"maxConnections", "max-connections"},       {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},     {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  Entry out;
  for (const auto& [from, to] : kKeys) {
    const nlohmann::json* m = Member(xmux, from);
    if (m == nullptr) continue;
    if (m->is_number()) {
      out.Set(to, std::to_string(IntegerPart(m->get<double>())));
    } else if (m->is_string() && !m->get_ref<const std::string&>().empty()) {
      out.Set(to, m->get<std::string>());
    }
  }
  return out;
}

bool NonEmptyObject(const nlohmann::json* j) { return j != nullptr && j->is_object() && !j->empty(); }

}  // namespace

// At the top level the settings sit directly in `extra`; for the download side they sit in
// xhttpSettings, with xmux one level deeper in its own "extra". Each type is checked before
// get<>(), which throws on a mismatch.
void parseXHTTPExtra(const nlohmann::json& extra, Entry& opts) {
  if (const auto* m = Member(extra, "noGRPCHeader"); m && m->is_boolean() && m->get<bool>())
    opts.Set("no-grpc-header", true);
  if (auto s = NonEmptyText(extra, "xPaddingBytes"); !s.empty()) opts.Set("x-padding-bytes", s);
  if (const auto* x = Member(extra, "xmux"); NonEmptyObject(x)) {
    Entry reuse = ReuseSettings(*x);
    if (!reuse.Empty()) opts.Set("reuse-settings", reuse.Value());
  }
  const nlohmann::json* ds = Member(extra, "downloadSettings");
  if (ds == nullptr || !ds->is_object()) return;
  Entry d;
  if (auto s = NonEmptyText(*ds, "address"); !s.empty()) d.Set("server", s);
  if (const auto* p = Member(*ds, "port"); p && p->is_number()) d.Set("port", IntegerPart(p->get<double>()));
  if (const auto* s = Member(*ds, "security"); s && s->is_string() && Lower(s->get<std::string>()) == "tls")
    d.Set("tls", true);
  if (const auto* t = Member(*ds, "tlsSettings"); t && t->is_object()) {
    if (auto s = NonEmptyText(*t, "serverName"); !s.empty()) d.Set("servername", s);
    if (auto s = NonEmptyText(*t, "fingerprint"); !s.empty()) d.Set("client-fingerprint", s);
    if (const auto* a = Member(*t, "alpn"); a && a->is_array() && !a->empty()) {
      List alpn;
      // Elements that are not strings are dropped: ["h2", 3] gives ["h2"]. If none is left, the
      // key is not written.
      for (const auto& e : *a)
        if (e.is_string()) alpn.emplace_back(e.get<std::string>());
      if (!alpn.empty()) d.Set("alpn", Value(std::move(alpn)));
    }
  }
  if (const auto* x = Member(*ds, "xhttpSettings"); x && x->is_object()) {
    if (auto s = NonEmptyText(*x, "path"); !s.empty()) d.Set("path", s);
    if (auto s = NonEmptyText(*x, "host"); !s.empty()) d.Set("host", s);
    if (const auto* m = Member(*x, "noGRPCHeader"); m && m->is_boolean() && m->get<bool>())
      d.Set("no-grpc-header", true);
    if (auto s = NonEmptyText(*x, "xPaddingBytes"); !s.empty()) d.Set("x-padding-bytes", s);
    if (const auto* e = Member(*x, "extra"); e && e->is_object()) {
      if (const auto* xm = Member(*e, "xmux"); NonEmptyObject(xm)) {
        Entry reuse = ReuseSettings(*xm);
        if (!reuse.Empty()) d.Set("reuse-settings", reuse.Value());
      }
    }
  }
  if (!d.Empty()) opts.Set("download-settings", d.Value());
}

Result<void> handleVShareLink(NameRegistry& names, const Url& url, const std::string& type, Entry& entry) {
  const Query q = url.QueryValues();
  // The name is set before the host and port checks, so a failed call leaves `entry` already
  // changed.
  entry.Set("name", uniqueName(names, url.fragment));
  const std::string host = url.Hostname();
  const std::string port = url.Port();
  if (host.empty()) return Fail("url.Hostname() is empty");
  if (port.empty()) return Fail("url.Port() is empty");
  entry.Set("type", type).Set("server", host).Set("port", port).Set("uuid", url.user).Set("udp", true);

  const std::string security = Lower(q.Get("security"));
  // The suffix test takes "xtls" as well as "tls".
  if (security.ends_with("tls") || security == "reality") {
    entry.Set("tls", true);
    std::string fp = q.Get("fp");
    entry.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
    if (auto alpn = q.Get("alpn"); !alpn.empty()) entry.Set("alpn", SplitList(alpn, ','));
    if (auto pcs = q.Get("pcs"); !pcs.empty()) entry.Set("fingerprint", pcs);
  }
  // The server name and public key are read outside the block above, so they are written whatever
  // `security` says.
  if (auto sni = q.Get("sni"); !sni.empty()) entry.Set("servername", sni);
  if (auto pbk = q.Get("pbk"); !pbk.empty()) {
    entry.Set("reality-opts", Entry().Set("public-key", pbk).Set("short-id", q.Get("sid")).Value());
  }
  const std::string packet = q.Get("packetEncoding");
  // An absent packetEncoding is neither "packet" nor "none", so xudp is the default. This value is
  // compared with its case as written.
  if (packet == "packet") {
    entry.Set("packet-addr", true);
  } else if (packet != "none") {
    entry.Set("xudp", true);
  }

  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  const std::string header_type = Lower(q.Get("headerType"));
  // headerType=http overrides any `type`. Without it, type=http is renamed to "h2".
  if (header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  // A value that no branch below matches is still written here, just without transport options.
  entry.Set("network", network);

  const std::string path = q.Get("path");
  const std::string host_q = q.Get("host");
  if (network == "tcp") {
    // Only an explicit "none" leaves the options out; with headerType absent they are written with
    // the path "/".
    if (header_type != "none") {
      Entry opts;
      opts.Set("path", List{Value(path.empty() ? std::string("/") : path)});
      if (auto m = q.Get("method"); !m.empty()) opts.Set("method", m);
      Entry headers;
      if (!host_q.empty()) headers.Set("Host", List{Value(host_q)});
      opts.Set("headers", headers.Value());
      entry.Set("http-opts", opts.Value());
    }
  } else if (network == "http") {
    Entry opts;
    opts.Set("path", List{Value(path.empty() ? std::string("/") : path)});
    if (!host_q.empty()) opts.Set("host", List{Value(host_q)});
    opts.Set("headers", structure::Map{});
    entry.Set("h2-opts", opts.Value());
  } else if (network == "grpc") {
    entry.Set("grpc-opts", Entry().Set("grpc-service-name", q.Get("serviceName")).Value());
  } else if (network == "xhttp") {
    Entry opts;
    if (!path.empty()) opts.Set("path", path);
    if (!host_q.empty()) opts.Set("host", host_q);
    if (auto m = q.Get("mode"); !m.empty()) opts.Set("mode", m);
    if (auto extra = q.Get("extra"); !extra.empty() && !JsonTooDeep(extra)) {
      // With exceptions off, bad JSON comes back as a discarded value. It is then ignored, like
      // text nested too deep, and the link still converts.
      auto j = nlohmann::json::parse(extra, nullptr, false);
      if (!j.is_discarded() && j.is_object()) parseXHTTPExtra(j, opts);
    }
    entry.Set("xhttp-opts", opts.Value());
  } else if (network == "ws" || network == "httpupgrade") {
    Entry opts;
    opts.Set("headers", Entry().Set("User-Agent", utils::RandUserAgent()).Set("Host", host_q).Value());
    opts.Set("path", path);
    if (auto ed = q.Get("ed"); !ed.empty()) {
      // "ed" must parse for both transports, but only ws uses the number: ed=2048 sets
      // max-early-data to 2048, while httpupgrade just turns its fast-open flag on.
      int64_t n = 0;
      if (!ParseDecimal(ed, n)) {
        return Fail(fmt::format("bad WebSocket max early data size: parsing \"{}\": invalid syntax", ed));
      }
      if (network == "ws") {
        opts.Set("max-early-data", n);
        opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        opts.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    // Runs after the "ed" step so that an explicit name replaces the default header name; Set()
    // overwrites an existing key.
    if (auto eh = q.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
    entry.Set("ws-opts", opts.Value());
  }
  return {};
}

}  // namespace common::convert
