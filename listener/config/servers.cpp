/*
 * Turns the settings record of a protocol server into one compact JSON text. A String method fills
 * an Object key by key, with Put and Omit converting the values through the ToJ overloads, and
 * Done hands the finished value to Text. Dump then walks that value in its stored order, passing
 * keys and strings to AppendText and the other scalars to common::DumpJSON. The order of the Put
 * and Omit calls is therefore part of the result: moving or renaming a key changes the text of an
 * unchanged record.
 */
#include "listener/config/servers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json_dump.h"

namespace listener::config {

namespace {

using J = nlohmann::ordered_json;

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // The lead byte fixes the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. 0xC0 and 0xC1 could
  // only begin overlong forms of ASCII, and 0xF5 upward lies past U+10FFFF, so these get 0, as
  // does a stray continuation byte.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // Must stand before the loop: a sequence cut off by the end of the text is refused here, before
  // at() could read past it.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = at(i + 1);
  // The second byte settles what the lead byte leaves open. A low one after 0xE0 or 0xF0 is an
  // overlong form, a high one after 0xED is a surrogate, and a high one after 0xF4 is past
  // U+10FFFF. ED A0 80 fails here although its bit patterns fit.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return n;
}

// Valid UTF-8 stays as it is; a byte outside it is written as \u00XX, which such text never holds
// (those code points would stand as raw UTF-8), so different byte strings keep different texts.
void AppendText(std::string& out, std::string_view s) {
  out += '"';
  // The loop header has no step because an iteration consumes from one to four bytes.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = c < 0x20 ? 0 : Utf8Length(s, i);
    if (n == 0) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

// Recursive writer used in place of the library's dump, which by default throws on a string that
// is not valid UTF-8.
void Dump(std::string& out, const J& j) {
  switch (j.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      // ordered_json iterates in insertion order, which is what carries the call order of Put and
      // Omit into the text.
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        AppendText(out, k);
        out += ':';
        Dump(out, v);
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        Dump(out, j[i]);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      AppendText(out, j.get_ref<const std::string&>());
      return;
    // Null, booleans and numbers end up here; they hold no text that would need escaping.
    default:
      out += common::DumpJSON(j);
  }
}

std::string Text(const J& j) {
  std::string out;
  Dump(out, j);
  return out;
}

// Decides what Omit leaves out: false, zero, or an empty string, list or map. The branches are
// constexpr because v.empty() would not compile for a number, nor v == 0 for a string.
template <typename T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

// For an optional only absence counts as empty; a present 0 or false is still written.
template <typename T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}

// Put and Omit below find these through ordinary name lookup, so they must be declared ahead of
// Object. A record type left out of this list would fall to the generic ToJ, which knows nothing
// of its fields.
J ToJ(const MuxOption& m);
J ToJ(const reality::Config& r);
J ToJ(const ShadowTLS& s);
J ToJ(const KcpTun& k);

// Takes what the JSON library converts by itself: scalars, strings, lists, string maps and values
// that are already J. A map keeps its sorted order on the way.
template <typename T>
J ToJ(const T& v) {
  return v;
}

// An absent value becomes null under Put; under Omit it never gets this far.
template <typename T>
J ToJ(const std::optional<T>& v) {
  return v ? ToJ(*v) : J();
}

// Writes the keys in call order; Omit leaves out an empty value.
class Object {
 public:
  template <typename T>
  Object& Put(const char* key, const T& v) {
    j_[key] = ToJ(v);
    return *this;
  }
  template <typename T>
  Object& Omit(const char* key, const T& v) {
    // Leaving a key out loses nothing, because its absence stands for exactly one value, the empty
    // one.
    if (!Empty(v)) j_[key] = ToJ(v);
    return *this;
  }
  // Moves the value out, so it has to be the last call on an Object.
  J Done() { return std::move(j_); }

 private:
  // Starts as an object rather than null, so a record whose keys were all omitted still prints as
  // {}.
  J j_ = J::object();
};

// A default record gives {"padding":false,"brutal":{"enabled":false}}: the two bandwidth texts are
// empty and drop out, the flags stay.
J ToJ(const MuxOption& m) {
  J brutal =
      Object().Put("enabled", m.Brutal.Enabled).Omit("up", m.Brutal.Up).Omit("down", m.Brutal.Down).Done();
  return Object().Put("padding", m.Padding).Put("brutal", brutal).Done();
}

// Not declared ahead of Object, so the reality overload calls it by name and passes Put a finished
// J. It has to stay above that function.
J ToJ(const reality::RealityLimitFallback& l) {
  return Object()
      .Put("AfterBytes", l.AfterBytes)
      .Put("BytesPerSec", l.BytesPerSec)
      .Put("BurstBytesPerSec", l.BurstBytesPerSec)
      .Done();
}

J ToJ(const reality::Config& r) {
  return Object()
      .Put("Dest", r.Dest)
      .Put("PrivateKey", r.PrivateKey)
      .Put("ShortID", r.ShortID)
      .Put("ServerNames", r.ServerNames)
      .Put("MaxTimeDifference", r.MaxTimeDifference)
      .Put("Proxy", r.Proxy)
      .Put("LimitFallbackUpload", ToJ(r.LimitFallbackUpload))
      .Put("LimitFallbackDownload", ToJ(r.LimitFallbackDownload))
      .Done();
}

J ToJ(const ShadowTLSHandshakeOptions& h) {
  return Object().Put("Dest", h.Dest).Put("Proxy", h.Proxy).Done();
}

J ToJ(const ShadowTLS& s) {
  // The users form an array in their configured order, so swapping two of them changes the text.
  J users = J::array();
  for (const auto& u : s.Users)
    users.push_back(Object().Put("Name", u.Name).Put("Password", u.Password).Done());
  // Created as an object so that an empty map prints as {} and not null; the std::map walk below
  // appends the names in byte order.
  J by_name = J::object();
  for (const auto& [name, h] : s.HandshakeForServerName) by_name[name] = ToJ(h);
  return Object()
      .Put("Enable", s.Enable)
      .Put("Version", s.Version)
      .Put("Password", s.Password)
      .Put("Users", users)
      .Put("Handshake", ToJ(s.Handshake))
      .Put("HandshakeForServerName", by_name)
      .Put("StrictMode", s.StrictMode)
      .Put("WildcardSNI", s.WildcardSNI)
      .Done();
}

// Flattens the nested Config next to the enable flag. Zeros are written as zeros, with no defaults
// filled in, so an unset value and a default spelled out give different texts.
J ToJ(const KcpTun& k) {
  const KcptunConfig& c = k.Config;
  return Object()
      .Put("enable", k.Enable)
      .Put("key", c.Key)
      .Put("crypt", c.Crypt)
      .Put("mode", c.Mode)
      .Put("conn", c.Conn)
      .Put("autoexpire", c.AutoExpire)
      .Put("scavengettl", c.ScavengeTTL)
      .Put("mtu", c.MTU)
      .Put("ratelimit", c.RateLimit)
      .Put("sndwnd", c.SndWnd)
      .Put("rcvwnd", c.RcvWnd)
      .Put("datashard", c.DataShard)
      .Put("parityshard", c.ParityShard)
      .Put("dscp", c.DSCP)
      .Put("nocomp", c.NoComp)
      .Put("acknodelay", c.AckNodelay)
      .Put("nodelay", c.NoDelay)
      .Put("interval", c.Interval)
      .Put("resend", c.Resend)
      .Put("nc", c.NoCongestion)
      .Put("sockbuf", c.SockBuf)
      .Put("smuxver", c.SmuxVer)
      .Put("smuxbuf", c.SmuxBuf)
      .Put("framesize", c.FrameSize)
      .Put("streambuf", c.StreamBuf)
      .Put("keepalive", c.KeepAlive)
      .Done();
}

// The fields the VMess, VLESS and Trojan records share after their users and paths, under field names.
template <typename S>
Object& TLSFields(Object& o, const S& s) {
  // Works for any record with these six member names. It appends to the caller's Object and
  // returns it, so the caller can chain the keys that follow.
  return o.Put("Certificate", s.Certificate)
      .Put("PrivateKey", s.PrivateKey)
      .Put("ClientAuthType", s.ClientAuthType)
      .Put("ClientAuthCert", s.ClientAuthCert)
      .Put("EchKey", s.EchKey)
      .Put("RealityConfig", s.RealityConfig);
}

// The same fields of the records with YAML and JSON keys; the optional ones left out when empty.
template <typename S>
Object& KeyedTLS(Object& o, const S& s, bool omit_ech_key = false) {
  o.Put("certificate", s.Certificate).Put("private-key", s.PrivateKey);
  o.Omit("client-auth-type", s.ClientAuthType).Omit("client-auth-cert", s.ClientAuthCert);
  // Both branches handle the same key and differ only for an empty EchKey: Put writes "ech-key":""
  // and Omit writes nothing. Hysteria2Server asks for the second form.
  return omit_ech_key ? o.Omit("ech-key", s.EchKey) : o.Put("ech-key", s.EchKey);
}

}  // namespace

// Field names and dashed keys are mixed here; the spelling matters as much as the value, since the
// text is compared whole.
std::string ShadowsocksServer::String() const {
  return Text(Object()
                  .Put("Enable", Enable)
                  .Put("Listen", Listen)
                  .Put("Password", Password)
                  .Put("Cipher", Cipher)
                  .Put("Udp", Udp)
                  .Put("mux-option", MuxOption)
                  .Put("shadow-tls", ShadowTLS)
                  .Put("kcp-tun", KcpTun)
                  .Done());
}

std::string VmessServer::String() const {
  // VmessUser has no ToJ overload, so its list is built by hand and then passed to Put as a
  // finished array.
  J users = J::array();
  for (const auto& u : Users) {
    users.push_back(
        Object().Put("Username", u.Username).Put("UUID", u.UUID).Put("AlterID", u.AlterID).Done());
  }
  Object o;
  o.Put("Enable", Enable).Put("Listen", Listen).Put("Users", users).Put("WsPath", WsPath);
  o.Put("GrpcServiceName", GrpcServiceName);
  return Text(TLSFields(o, *this).Put("mux-option", MuxOption).Done());
}

std::string VlessServer::String() const {
  J users = J::array();
  for (const auto& u : Users) {
    users.push_back(Object().Put("Username", u.Username).Put("UUID", u.UUID).Put("Flow", u.Flow).Done());
  }
  // The XHTTP settings go in as a nested object with empty values kept, so its six keys are
  // present even when the feature is not configured.
  const auto& x = XHTTPConfig;
  J xhttp = Object()
                .Put("Path", x.Path)
                .Put("Host", x.Host)
                .Put("Mode", x.Mode)
                .Put("NoSSEHeader", x.NoSSEHeader)
                .Put("ScStreamUpServerSecs", x.ScStreamUpServerSecs)
                .Put("ScMaxEachPostBytes", x.ScMaxEachPostBytes)
                .Done();
  Object o;
  o.Put("Enable", Enable).Put("Listen", Listen).Put("Users", users).Put("Decryption", Decryption);
  o.Put("WsPath", WsPath).Put("XHTTPConfig", xhttp).Put("GrpcServiceName", GrpcServiceName);
  return Text(TLSFields(o, *this).Put("mux-option", MuxOption).Done());
}

std::string TrojanServer::String() const {
  J users = J::array();
  for (const auto& u : Users)
    users.push_back(Object().Put("Username", u.Username).Put("Password", u.Password).Done());
  const auto& ss = TrojanSSOption;
  J trojan_ss =
      Object().Put("Enabled", ss.Enabled).Put("Method", ss.Method).Put("Password", ss.Password).Done();
  Object o;
  o.Put("Enable", Enable).Put("Listen", Listen).Put("Users", users).Put("WsPath", WsPath);
  o.Put("GrpcServiceName", GrpcServiceName);
  // The multiplex settings stand under MuxOption here, not under mux-option as in the other
  // records that carry them.
  return Text(TLSFields(o, *this).Put("MuxOption", MuxOption).Put("TrojanSSOption", trojan_ss).Done());
}

std::string TuicServer::String() const {
  Object o;
  // Token is a list and keeps its order, while Users is a sorted map, so the order in which users
  // were added does not show.
  o.Put("enable", Enable).Put("listen", Listen).Omit("token", Token).Omit("users", Users);
  return Text(KeyedTLS(o, *this)
                  .Omit("congestion-controller", CongestionController)
                  .Omit("max-idle-time", MaxIdleTime)
                  .Omit("authentication-timeout", AuthenticationTimeout)
                  .Omit("alpn", ALPN)
                  .Omit("max-udp-relay-packet-size", MaxUdpRelayPacketSize)
                  .Omit("max-datagram-frame-size", MaxDatagramFrameSize)
                  .Omit("cwnd", CWND)
                  .Put("mux-option", MuxOption)
                  .Done());
}

// Apart from the flag, the address, the certificate pair and mux-option, a key appears only when
// it is set. A CWND of 0 leaves no cwnd key, 32 gives "cwnd":32.
std::string Hysteria2Server::String() const {
  Object o;
  o.Put("enable", Enable).Put("listen", Listen).Omit("users", Users);
  o.Omit("obfs", Obfs).Omit("obfs-password", ObfsPassword);
  return Text(KeyedTLS(o, *this, true)
                  .Omit("max-idle-time", MaxIdleTime)
                  .Omit("alpn", ALPN)
                  .Omit("up", Up)
                  .Omit("down", Down)
                  .Omit("ignore-client-bandwidth", IgnoreClientBandwidth)
                  .Omit("masquerade", Masquerade)
                  .Omit("cwnd", CWND)
                  .Omit("udp-mtu", UdpMTU)
                  .Put("mux-option", MuxOption)
                  .Omit("initial-stream-receive-window", InitialStreamReceiveWindow)
                  .Omit("max-stream-receive-window", MaxStreamReceiveWindow)
                  .Omit("initial-connection-receive-window", InitialConnectionReceiveWindow)
                  .Omit("max-connection-receive-window", MaxConnectionReceiveWindow)
                  .Done());
}

// Has no mux-option key, as the record holds no multiplex settings.
std::string AnyTLSServer::String() const {
  Object o;
  o.Put("enable", Enable).Put("listen", Listen).Omit("users", Users);
  return Text(KeyedTLS(o, *this).Omit("padding-scheme", PaddingScheme).Done());
}

std::string TrustTunnelServer::String() const {
  Object o;
  o.Put("enable", Enable).Put("listen", Listen).Omit("users", Users);
  // Network is written in its given order, so the same networks listed differently give another
  // text.
  return Text(KeyedTLS(o, *this)
                  .Omit("network", Network)
                  .Omit("congestion-controller", CongestionController)
                  .Omit("cwnd", CWND)
                  .Done());
}

// The optional fields show the difference Omit makes: PaddingMin set to 0 writes "padding-min":0,
// an unset one writes nothing. In the same way EnablePureDownlink set to false is written, but
// DisableHTTPMask set to false is not.
std::string SudokuServer::String() const {
  return Text(Object()
                  .Put("enable", Enable)
                  .Put("listen", Listen)
                  .Put("key", Key)
                  .Omit("aead-method", AEADMethod)
                  .Omit("padding-min", PaddingMin)
                  .Omit("padding-max", PaddingMax)
                  .Omit("table-type", TableType)
                  .Omit("handshake-timeout", HandshakeTimeoutSecond)
                  .Omit("enable-pure-downlink", EnablePureDownlink)
                  .Omit("custom-table", CustomTable)
                  .Omit("custom-tables", CustomTables)
                  .Omit("disable-http-mask", DisableHTTPMask)
                  .Omit("http-mask-mode", HTTPMaskMode)
                  .Omit("path-root", PathRoot)
                  .Omit("fallback", Fallback)
                  .Put("mux-option", MuxOption)
                  .Done());
}

}  // namespace listener::config
