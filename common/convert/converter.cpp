/*
 * Turns the text of a subscription into a list of proxy entries, one link per line. ConvertsV2Ray
 * decodes the content, cuts it into lines and hands each link to ConvertLine, which picks a
 * converter by the lowercased scheme. A converter reads the link's parts, fills an Entry and
 * appends it to the shared output list, so entries follow the order of the lines. All converters
 * draw on one NameRegistry for the whole run, which numbers repeated names. A converter that
 * returns false drops its own link and the run goes on; the conversion as a whole fails when the
 * list ends up empty.
 */
#include "common/convert/converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/convert/base64.h"
#include "common/convert/entry.h"
#include "common/convert/url.h"
#include "common/convert/vshare.h"
#include "common/utils/http.h"
#include "log/log.h"

namespace common::convert {

using structure::List;
using structure::Value;

// std::from_chars takes no leading plus sign, so one is removed first. The whole text must be
// consumed: "80" and "+80" give 80, while "80x" returns false even though out has already received
// 80. Read out only after a true result.
bool ParseDecimal(std::string_view text, int64_t& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The registry counts repeats per requested name. The first "HK" stays "HK" and stores 0; the next
// two raise the counter to 1 and 2 and become "HK-01" and "HK-02". Each call changes the registry,
// so call it once per entry.
std::string uniqueName(NameRegistry& names, const std::string& name) {
  auto [it, fresh] = names.try_emplace(name, 0);
  if (fresh) return name;
  ++it->second;
  return fmt::format("{}-{:02}", name, it->second);
}

namespace {

// Cipher and password pairs the Shadowsocks client takes: the known methods, and for the 2022
// methods a password made of base64 keys of the method's key size, joined by ":".
bool ShadowsocksAccepts(std::string_view method, std::string_view password) {
  static constexpr std::string_view kClassic[] = {"aes-128-gcm",
                                                  "aes-192-gcm",
                                                  "aes-256-gcm",
                                                  "chacha20-ietf-poly1305",
                                                  "xchacha20-ietf-poly1305",
                                                  "chacha20-poly1305",
                                                  "xchacha20-poly1305",
                                                  "aes-128-ctr",
                                                  "aes-192-ctr",
                                                  "aes-256-ctr",
                                                  "aes-128-cfb",
                                                  "aes-192-cfb",
                                                  "aes-256-cfb",
                                                  "rc4-md5",
                                                  "chacha20-ietf",
                                                  "xchacha20",
                                                  "chacha20",
                                                  "none",
                                                  "plain",
                                                  "dummy",
                                                  "aead_aes_128_gcm",
                                                  "aead_aes_192_gcm",
                                                  "aead_aes_256_gcm",
                                                  "aead_chacha20_poly1305",
                                                  "aead_xchacha20_poly1305"};
  const std::string m = Lower(method);
  // These methods are matched by name alone; the password is not looked at, and an empty one
  // passes.
  if (std::find(std::begin(kClassic), std::end(kClassic), m) != std::end(kClassic)) return true;
  size_t key_size = 0;
  if (m == "2022-blake3-aes-128-gcm") key_size = 16;
  if (m == "2022-blake3-aes-256-gcm" || m == "2022-blake3-chacha20-poly1305") key_size = 32;
  if (key_size == 0 || password.empty()) return false;
  // Each turn checks the piece before the next colon and then cuts it off. For a 16-byte method
  // "k1:k2" passes when both pieces decode to 16 bytes, while "k1:" fails because the empty last
  // piece has no key in it. Without a colon, substr takes the whole rest and the loop ends there.
  while (true) {
    size_t colon = password.find(':');
    auto key = DecodeBase64As(password.substr(0, colon), Base64Alphabet::Std);
    if (!key || key->size() != key_size) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

// Cuts at the first colon, so later colons stay in the second half: "m:k1:k2" gives "m" and
// "k1:k2", which keeps joined keys together. Without a colon the second half is empty.
std::pair<std::string, std::string> CutColon(const std::string& s) {
  size_t c = s.find(':');
  if (c == std::string::npos) return {s, ""};
  return {s.substr(0, c), s.substr(c + 1)};
}

bool ConvertSS(NameRegistry& names, std::string_view line, List& out) {
  auto u = Url::Parse(line);
  if (!u) return false;
  // The name has to be taken before u may be replaced below, because the fragment belongs to the
  // outer link and not to the decoded text. A link rejected further down has therefore already
  // been counted in the registry.
  const std::string name = uniqueName(names, u->fragment);
  // With no port in sight, the host is taken as base64 of the whole "user@host:port" part. The
  // decoded text is parsed as a link of its own and takes the place of u, so the server, the
  // credentials and the query are all read from it.
  if (u->Port().empty()) {
    auto decoded = DecodeBase64As(u->Hostname(), Base64Alphabet::RawStd);
    if (!decoded) return false;
    auto inner = Url::Parse("ss://" + *decoded);
    if (!inner) return false;
    u = std::move(inner);
  }
  std::string cipher, password;
  // Credentials come in two forms: a plain "cipher:password", which the parser has already split,
  // or one base64 text holding both, which has to be decoded here.
  if (u->has_password) {
    cipher = u->user;
    password = u->password;
  } else {
    auto d = DecodeBase64As(u->user, Base64Alphabet::RawURL);
    if (!d) d = DecodeBase64As(u->user, Base64Alphabet::Std);
    std::string text = d.value_or("");
    if (text.find(':') == std::string::npos) return false;
    std::tie(cipher, password) = CutColon(text);
    // A pair the client would not take does not reject the link. The user part is decoded once
    // more in the unpadded standard alphabet, and that result replaces the pair.
    if (!ShadowsocksAccepts(cipher, password)) {
      std::tie(cipher, password) = CutColon(DecodeBase64As(u->user, Base64Alphabet::RawStd).value_or(""));
    }
  }
  const Query q = u->QueryValues();
  Entry e;
  e.Set("name", name).Set("type", "ss").Set("server", u->Hostname()).Set("port", u->Port());
  e.Set("cipher", cipher).Set("password", password).Set("udp", true);
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") e.Set("udp-over-tcp", true);
  const std::string plugin = q.Get("plugin");
  // A plugin is considered only when its name is followed by options. Semicolons become "&" so
  // that the query parser can split them: "obfs-local;obfs=http;obfs-host=a.com" is read as
  // pluginName=obfs-local, obfs=http and obfs-host=a.com, giving mode "http" and host "a.com". A
  // plugin of another name adds no keys, but the entry is still made.
  if (plugin.find(';') != std::string::npos) {
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    const Query p = Query::Parse(text);
    const std::string plugin_name = p.Get("pluginName");
    if (plugin_name.find("obfs") != std::string::npos) {
      e.Set("plugin", "obfs");
      e.Set("plugin-opts", Entry().Set("mode", p.Get("obfs")).Set("host", p.Get("obfs-host")).Value());
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      e.Set("plugin", "v2ray-plugin");
      // The tls value comes from a search of the raw plugin text, so a bare "tls" option without a
      // value is enough to turn it on.
      e.Set("plugin-opts", Entry()
                               .Set("mode", p.Get("mode"))
                               .Set("host", p.Get("host"))
                               .Set("path", p.Get("path"))
                               .Set("tls", plugin.find("tls") != std::string::npos)
                               .Value());
    }
  }
  out.push_back(e.Value());
  return true;
}

// Folds a failed decode into the empty string, so a malformed optional parameter is handled like a
// missing one.
std::string DecodeRawURLOrEmpty(const std::string& s) {
  return DecodeBase64As(s, Base64Alphabet::RawURL).value_or("");
}

// The decoded body has the shape "server:port:protocol:cipher:obfs:password/?query", with the
// password and several query values encoded a second time. All checks come before uniqueName, so a
// rejected link does not use up a name.
bool ConvertSSR(NameRegistry& names, std::string_view body, List& out) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return false;
  size_t cut = decoded->find("/?");
  if (cut == std::string::npos) return false;
  std::string front = decoded->substr(0, cut);
  std::vector<std::string> parts;
  // Splits at each colon and keeps empty pieces. On the last piece at is npos and the count at -
  // start is very large, which substr limits to the end of the string.
  for (size_t start = 0;;) {
    size_t at = front.find(':', start);
    parts.push_back(front.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // The fields are found by position, so the count must be exact. A server address that contains
  // colons itself gives more than six pieces and is rejected.
  if (parts.size() != 6) return false;
  bool ok = true;
  const Query q = Query::Parse(urlSafe(decoded->substr(cut + 2)), &ok);
  if (!ok) return false;
  Entry e;
  e.Set("name", uniqueName(names, DecodeRawURLOrEmpty(q.Get("remarks"))));
  e.Set("type", "ssr").Set("server", parts[0]).Set("port", parts[1]).Set("cipher", parts[3]);
  e.Set("password", DecodeRawURLOrEmpty(urlSafe(parts[5]))).Set("obfs", parts[4]).Set("protocol", parts[2]);
  e.Set("udp", true);
  if (auto s = DecodeRawURLOrEmpty(q.Get("obfsparam")); !s.empty()) e.Set("obfs-param", s);
  if (auto s = DecodeRawURLOrEmpty(q.Get("protoparam")); !s.empty()) e.Set("protocol-param", s);
  out.push_back(e.Value());
  return true;
}

// Leaves the key out of the entry altogether for an empty value, so a missing query parameter and
// an empty one give the same result.
void SetIfNotEmpty(Entry& e, std::string_view key, const std::string& v) {
  if (!v.empty()) e.Set(key, v);
}
void SetListIfNotEmpty(Entry& e, std::string_view key, const std::string& v) {
  if (!v.empty()) e.Set(key, SplitList(v, ','));
}

// "1", "t", "T", "TRUE", "true", "True".
bool ParseBool(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

bool ConvertTuic(NameRegistry& names, const Url& u, List& out) {
  const Query q = u.QueryValues();
  Entry e;
  e.Set("name", uniqueName(names, u.fragment)).Set("type", "tuic").Set("server", u.Hostname());
  e.Set("port", u.Port()).Set("udp", true);
  // A user and password pair is written as uuid and password; a user part standing alone is
  // written as a token. An entry never carries both forms.
  if (u.has_password) {
    e.Set("uuid", u.user).Set("password", u.password);
  } else {
    e.Set("token", u.user);
  }
  SetIfNotEmpty(e, "congestion-controller", q.Get("congestion_control"));
  SetListIfNotEmpty(e, "alpn", q.Get("alpn"));
  SetIfNotEmpty(e, "sni", q.Get("sni"));
  if (q.Get("disable_sni") == "1") e.Set("disable-sni", true);
  SetIfNotEmpty(e, "udp-relay-mode", q.Get("udp_relay_mode"));
  out.push_back(e.Value());
  return true;
}

bool ConvertTrojan(NameRegistry& names, const Url& u, List& out) {
  const Query q = u.QueryValues();
  Entry e;
  e.Set("name", uniqueName(names, u.fragment)).Set("type", "trojan").Set("server", u.Hostname());
  // The secret stands in the user position of the link, so it is u.user and not u.password that
  // becomes the password.
  e.Set("port", u.Port()).Set("password", u.user).Set("udp", true);
  e.Set("skip-cert-verify", ParseBool(q.Get("allowInsecure")));
  SetIfNotEmpty(e, "sni", q.Get("sni"));
  SetListIfNotEmpty(e, "alpn", q.Get("alpn"));
  const std::string network = Lower(q.Get("type"));
  if (!network.empty()) {
    e.Set("network", network);
    if (network == "ws") {
      // The User-Agent is drawn at conversion time, so converting the same link twice may give
      // entries that differ in this header.
      e.Set("ws-opts", Entry()
                           .Set("path", q.Get("path"))
                           .Set("headers", Entry().Set("User-Agent", utils::RandUserAgent()).Value())
                           .Value());
    } else if (network == "grpc") {
      e.Set("grpc-opts", Entry().Set("grpc-service-name", q.Get("serviceName")).Value());
    }
  }
  std::string fp = q.Get("fp");
  // This key is written in every trojan entry, with "chrome" standing in when the link names no
  // fingerprint.
  e.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
  SetIfNotEmpty(e, "fingerprint", q.Get("pcs"));
  out.push_back(e.Value());
  return true;
}

bool ConvertAnyTLS(NameRegistry& names, const Url& u, List& out) {
  const std::string host = u.Hostname(), port = u.Port();
  if (host.empty() || port.empty()) return false;
  const Query q = u.QueryValues();
  // An unnamed link is called after its address, for example "a.com:443". Host and port are
  // checked first, so neither half of that name can be empty.
  std::string name = u.fragment.empty() ? fmt::format("{}:{}", host, port) : u.fragment;
  Entry e;
  e.Set("name", uniqueName(names, name)).Set("type", "anytls").Set("server", host).Set("port", port);
  // A link with a single credential uses it for both fields: "pw@host" gives username "pw" and
  // password "pw".
  e.Set("username", u.user).Set("password", u.has_password ? u.password : u.user);
  e.Set("sni", q.Get("sni")).Set("fingerprint", q.Get("hpkp"));
  e.Set("skip-cert-verify", q.Get("insecure") == "1").Set("udp", true);
  out.push_back(e.Value());
  return true;
}

// One link can produce several entries, one per port and protocol pair, which share the host, the
// credentials and the options. The result is true as soon as one pair has been converted.
bool ConvertMieru(NameRegistry& names, const Url& u, List& out) {
  const std::string host = u.Hostname();
  if (host.empty()) return false;
  const Query q = u.QueryValues();
  std::string base = u.fragment;
  if (base.empty()) base = q.Get("profile");
  if (base.empty()) base = host;
  const auto ports = q.All("port");
  const auto protocols = q.All("protocol");
  // Ports and protocols are matched by position, so the two lists must have equal length. With
  // base "b", port=1000&port=2000-2010&protocol=TCP&protocol=UDP gives "b:1000/TCP" and
  // "b:2000-2010/UDP".
  if (ports.empty() || ports.size() != protocols.size()) return false;
  bool any = false;
  for (size_t i = 0; i < ports.size(); ++i) {
    Entry e;
    e.Set("name", uniqueName(names, fmt::format("{}:{}/{}", base, ports[i], protocols[i])));
    e.Set("type", "mieru").Set("server", host).Set("transport", protocols[i]).Set("udp", true);
    e.Set("username", u.user).Set("password", u.password);
    // A hyphen marks a range, which is kept as text under its own key; a single port is stored as
    // a number.
    if (ports[i].find('-') != std::string::npos) {
      e.Set("port-range", ports[i]);
    } else {
      int64_t port = 0;
      // Skips this pair alone. Its name has been registered by then, but nothing has been added to
      // out.
      if (!ParseDecimal(ports[i], port)) continue;
      e.Set("port", port);
    }
    SetIfNotEmpty(e, "multiplexing", q.Get("multiplexing"));
    SetIfNotEmpty(e, "handshake-mode", q.Get("handshake-mode"));
    SetIfNotEmpty(e, "traffic-pattern", q.Get("traffic-pattern"));
    out.push_back(e.Value());
    any = true;
  }
  return any;
}

bool ConvertHTTPOrSocks(NameRegistry& names, const std::string& scheme, const Url& u, List& out) {
  const std::string host = u.Hostname(), port = u.Port();
  if (host.empty() || port.empty()) return false;
  std::string name = u.fragment.empty() ? fmt::format("{}:{}", host, port) : u.fragment;
  std::string username, password;
  // The user info is decoded as one text before it is split, since the colon between user and
  // password may be inside the encoded part.
  if (std::string info = u.EscapedUserInfo(); !info.empty()) {
    std::string creds = DecodeBase64(info);
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
      size_t at = creds.find(':', start);
      pieces.push_back(creds.substr(start, at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    username = pieces[0];
    // A password is taken only when there is exactly one colon: "u:p" gives both values, while "u"
    // leaves the password empty. pieces has at least one element even for an empty text, so
    // pieces[0] above exists.
    if (pieces.size() == 2) password = pieces[1];
  }
  // Every scheme that reaches this method other than http and https is a socks variant and becomes
  // type "socks5".
  const bool http = scheme == "http" || scheme == "https";
  Entry e;
  e.Set("name", uniqueName(names, name)).Set("type", http ? "http" : "socks5").Set("server", host);
  e.Set("port", port).Set("username", username).Set("password", password);
  if (scheme == "https") e.Set("tls", true);
  out.push_back(e.Value());
  return true;
}

bool ConvertHysteria(NameRegistry& names, const Url& u, List& out) {
  const Query q = u.QueryValues();
  Entry e;
  e.Set("name", uniqueName(names, u.fragment)).Set("type", "hysteria").Set("server", u.Hostname());
  e.Set("port", u.Port()).Set("sni", q.Get("peer")).Set("obfs", q.Get("obfs"));
  SetListIfNotEmpty(e, "alpn", q.Get("alpn"));
  e.Set("auth_str", q.Get("auth")).Set("protocol", q.Get("protocol"));
  std::string up = q.Get("up"), down = q.Get("down");
  // The parameters up and down take precedence; upmbps and downmbps are read when the former are
  // empty. Each direction is decided on its own, so a link may mix the two spellings.
  e.Set("up", up.empty() ? q.Get("upmbps") : up).Set("down", down.empty() ? q.Get("downmbps") : down);
  e.Set("skip-cert-verify", ParseBool(q.Get("insecure")));
  out.push_back(e.Value());
  return true;
}

bool ConvertHysteria2(NameRegistry& names, const Url& u, List& out) {
  const Query q = u.QueryValues();
  std::string port = u.Port();
  Entry e;
  e.Set("name", uniqueName(names, u.fragment)).Set("type", "hysteria2").Set("server", u.Hostname());
  // The port is optional in this scheme, and 443 fills in. The other URL converters pass on what
  // the link holds or reject a link without a port.
  e.Set("port", port.empty() ? std::string("443") : port);
  e.Set("obfs", q.Get("obfs")).Set("obfs-password", q.Get("obfs-password")).Set("sni", q.Get("sni"));
  e.Set("skip-cert-verify", ParseBool(q.Get("insecure")));
  SetListIfNotEmpty(e, "alpn", q.Get("alpn"));
  SetIfNotEmpty(e, "password", u.EscapedUserInfo());
  e.Set("fingerprint", q.Get("pinSHA256")).Set("down", q.Get("down")).Set("up", q.Get("up"));
  out.push_back(e.Value());
  return true;
}

// Serves the two converters that go through handleVShareLink, which reports a reason when it
// refuses a link. The other converters return false without a log line.
void WarnRejected(const Error& err, std::string_view line) {
  logging::Warnln("error:{} line:{}", err.Text(), line);
}

bool ConvertVless(NameRegistry& names, std::string_view line, List& out) {
  auto u = Url::Parse(line);
  if (!u) return false;
  // The host may be base64 text. It has to be replaced before handleVShareLink, which is given the
  // changed u; a host that does not decode stays as it is.
  if (auto decoded = tryDecodeBase64(u->host)) u->host = std::move(*decoded);
  Entry e;
  // handleVShareLink takes the registry and fills e with the fields the vless and vmess links
  // share. On failure e may be partly filled and is discarded, since it is appended to out only at
  // the end.
  if (auto r = handleVShareLink(names, *u, "vless", e); !r) {
    WarnRejected(r.error(), line);
    return false;
  }
  const Query q = u->QueryValues();
  SetIfNotEmpty(e, "flow", Lower(q.Get("flow")));
  SetIfNotEmpty(e, "encryption", q.Get("encryption"));
  out.push_back(e.Value());
  return true;
}

// A missing member and one that does not convert both become a null Value, so the caller's key is
// still written, holding null.
Value FromJsonOrNull(const nlohmann::json* j) {
  if (j == nullptr) return Value();
  auto v = structure::FromJson(*j);
  return v ? *v : Value();
}

// Returns a pointer into j, valid as long as j lives and is not changed; null means the key is
// absent.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A member of another type, such as a number, counts as missing here. Use FromJsonOrNull where the
// JSON type must be kept.
std::string TextMember(const nlohmann::json& j, const char* key) {
  const auto* m = Member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// "ed" in the query of a WebSocket path: the early-data size, taken out of the path.
std::string TreatWsPath(const std::string& network, const std::string& path, Entry& opts) {
  auto u = Url::Parse(path);
  if (!u) return path;
  Query q = u->QueryValues();
  std::string result = path;
  int64_t ed = 0;
  // For "/ws?ed=2048&x=1" on ws, max-early-data becomes 2048 and the returned path keeps just x=1
  // in its query. If ed is missing or is not a number, the path is returned exactly as it came in,
  // without being re-encoded.
  if (std::string e = q.Get("ed"); !e.empty() && ParseDecimal(e, ed)) {
    if (network == "ws") {
      opts.Set("max-early-data", ed);
      opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
    } else {
      opts.Set("v2ray-http-upgrade-fast-open", true);
    }
    q.Del("ed");
    u->raw_query = q.Encode();
    result = u->String();
  }
  // Must follow the block above, because an explicit eh is meant to replace the default header
  // name set there. Unlike ed, it is not removed from the path.
  if (std::string eh = q.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
  return result;
}

bool ConvertVmessJson(NameRegistry& names, const std::string& body, List& out) {
  // Nesting is checked on the raw text, before a tree of that depth is built and walked.
  if (JsonTooDeep(body)) return false;
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into a plain rejection.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto* ps = Member(j, "ps");
  if (ps == nullptr || !ps->is_string()) return false;
  Entry e;
  e.Set("name", uniqueName(names, ps->get<std::string>())).Set("type", "vmess");
  // These members are converted as they are and not read as text, because links write the port
  // both as a number and as a string.
  e.Set("server", FromJsonOrNull(Member(j, "add"))).Set("port", FromJsonOrNull(Member(j, "port")));
  e.Set("uuid", FromJsonOrNull(Member(j, "id")));
  const auto* aid = Member(j, "aid");
  // A missing aid gives 0, while one that is present but null is passed on as null.
  e.Set("alterId", aid ? FromJsonOrNull(aid) : Value(0));
  // The tls default has to come before the tls member is read below, which sets the key again to
  // switch it on.
  e.Set("udp", true).Set("xudp", true).Set("tls", false).Set("skip-cert-verify", false);
  std::string scy = TextMember(j, "scy");
  e.Set("cipher", scy.empty() ? std::string("auto") : scy);
  SetIfNotEmpty(e, "servername", TextMember(j, "sni"));

  if (const auto* tls = Member(j, "tls"); tls && tls->is_string()) {
    // Matches by ending, so "tls", "TLS" and "xtls" switch TLS on, while "none" and an empty text
    // leave it off.
    if (Lower(tls->get<std::string>()).ends_with("tls")) e.Set("tls", true);
    // alpn is looked at only inside this block: without a string tls member it is ignored, but the
    // text of that member does not matter.
    if (const auto* alpn = Member(j, "alpn"); alpn && alpn->is_string())
      e.Set("alpn", SplitList(alpn->get<std::string>(), ','));
  }

  const auto* net = Member(j, "net");
  if (net && net->is_string()) {
    std::string network = Lower(net->get<std::string>());
    // The header type is tested first and wins: net "tcp" with type "http" means HTTP/1 style
    // requests and becomes "http". A net of "http" without that type stands for HTTP/2 and becomes
    // "h2". Reversing the tests would send both to the same branch.
    if (const auto* t = Member(j, "type"); t && t->is_string() && t->get<std::string>() == "http") {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    e.Set("network", network);
    const std::string host = TextMember(j, "host");
    const auto* path_member = Member(j, "path");
    const std::string path = TextMember(j, "path");
    if (network == "h2") {
      Entry headers;
      // For h2 and http the Host header is a list of values, while for ws and httpupgrade it is a
      // single string.
      if (!host.empty()) headers.Set("Host", List{Value(host)});
      e.Set("h2-opts",
            Entry().Set("path", FromJsonOrNull(path_member)).Set("headers", headers.Value()).Value());
    } else if (network == "ws" || network == "httpupgrade") {
      Entry opts;
      // The default path stays when the link has none. Otherwise TreatWsPath may add early-data
      // keys to opts, and the path it returns replaces the default.
      opts.Set("path", "/");
      Entry headers;
      if (!host.empty()) headers.Set("Host", host);
      opts.Set("headers", headers.Value());
      if (!path.empty()) opts.Set("path", TreatWsPath(network, path, opts));
      e.Set("ws-opts", opts.Value());
    } else if (network == "grpc") {
      e.Set("grpc-opts", Entry().Set("grpc-service-name", FromJsonOrNull(path_member)).Value());
    } else if (network == "http") {
      Entry headers;
      if (!host.empty()) headers.Set("Host", List{Value(host)});
      e.Set("http-opts", Entry()
                             .Set("path", List{Value(path.empty() ? std::string("/") : path)})
                             .Set("headers", headers.Value())
                             .Value());
    }
  }
  out.push_back(e.Value());
  return true;
}

bool ConvertVmess(NameRegistry& names, std::string_view line, std::string_view body, List& out) {
  // A body that decodes as base64 is treated as the JSON form for good: if the JSON is then
  // rejected, the link is dropped and the URL form is not tried.
  if (auto decoded = tryDecodeBase64(body)) return ConvertVmessJson(names, *decoded, out);
  auto u = Url::Parse(line);
  if (!u) return false;
  Entry e;
  if (auto r = handleVShareLink(names, *u, "vmess", e); !r) {
    WarnRejected(r.error(), line);
    return false;
  }
  e.Set("alterId", 0);
  std::string enc = u->Q("encryption");
  e.Set("cipher", enc.empty() ? std::string("auto") : enc);
  out.push_back(e.Value());
  return true;
}

// The results of the converters are ignored here on purpose of continuing: a link that fails
// leaves out unchanged and the next line is read.
void ConvertLine(NameRegistry& names, std::string_view line, List& out) {
  size_t sep = line.find("://");
  if (sep == std::string_view::npos) return;
  const std::string scheme = Lower(line.substr(0, sep));
  const std::string_view body = line.substr(sep + 3);
  // These four schemes get the raw text, since their content may be base64 that has to be decoded
  // before or instead of URL parsing. The schemes below are parsed once here and share that Url.
  if (scheme == "ss") {
    ConvertSS(names, line, out);
    return;
  }
  if (scheme == "ssr") {
    ConvertSSR(names, body, out);
    return;
  }
  if (scheme == "vless") {
    ConvertVless(names, line, out);
    return;
  }
  if (scheme == "vmess") {
    ConvertVmess(names, line, body, out);
    return;
  }
  // Keep this list in step with the chain below. A scheme missing here is dropped before it is
  // parsed, and one listed without a branch of its own ends up in ConvertHTTPOrSocks.
  static constexpr std::string_view kUrlSchemes[] = {"tuic",     "trojan",    "anytls", "mierus",
                                                     "hysteria", "hysteria2", "hy2",    "http",
                                                     "https",    "socks",     "socks5", "socks5h"};
  if (std::find(std::begin(kUrlSchemes), std::end(kUrlSchemes), scheme) == std::end(kUrlSchemes)) return;
  auto u = Url::Parse(line);
  if (!u) return;
  if (scheme == "tuic") {
    ConvertTuic(names, *u, out);
  } else if (scheme == "trojan") {
    ConvertTrojan(names, *u, out);
  } else if (scheme == "anytls") {
    ConvertAnyTLS(names, *u, out);
  } else if (scheme == "mierus") {
    ConvertMieru(names, *u, out);
  } else if (scheme == "hysteria") {
    ConvertHysteria(names, *u, out);
  } else if (scheme == "hysteria2" || scheme == "hy2") {
    ConvertHysteria2(names, *u, out);
  } else {
    ConvertHTTPOrSocks(names, scheme, *u, out);
  }
}

}  // namespace

Result<List> ConvertsV2Ray(std::string_view content) {
  // The line views below point into this string, so it must stay alive and unchanged until the
  // loop is done.
  const std::string text = DecodeBase64(content);
  NameRegistry names;
  List out;
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty() && line.find("://") != std::string_view::npos) ConvertLine(names, line, out);
    // Tested after the line has been converted, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (out.empty()) return Fail(kFormatInvalid);
  return out;
}

}  // namespace common::convert
