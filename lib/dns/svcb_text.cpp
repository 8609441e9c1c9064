/*
 * Writes SVCB and HTTPS record data as presentation text. SVCBString prints priority and target
 * and passes each parameter to SvcParamString, which decodes the value with the parser for its key
 * and formats it. A value that does not decode falls back to the generic "keyN" form, so malformed
 * data is still shown and causes no error.
 */
#include "lib/dns/svcb_text.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "common/convert/base64.h"

namespace lib::dns {

namespace {

// A character string in quotes: '"' and '\' escaped, bytes outside printable ASCII as \DDD.
std::string Quoted(std::string_view bytes) {
  std::string out = "\"";
  // Unsigned, so that byte 0xFF prints as \255 and not as a negative number.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The family must match the array behind addr, since inet_ntop reads 4 or 16 bytes accordingly.
// The buffer fits the longer IPv6 form and starts zeroed, so a failed conversion gives an empty
// string.
std::string Address(int family, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

// Serves unknown keys and known keys with a bad value alike, so it uses the number, not the
// mnemonic: a port holding the single byte 1 becomes key3="\001".
std::string Unknown(const SvcParam& p) {
  auto key = fmt::format("key{}", p.key);
  if (p.value.empty()) return key;
  return key + "=" + Quoted(std::string_view(reinterpret_cast<const char*>(p.value.data()), p.value.size()));
}

}  // namespace

std::string SvcParamKeyString(uint16_t key) {
  switch (key) {
    case SvcMandatory:
      return "mandatory";
    case SvcAlpn:
      return "alpn";
    case SvcNoDefaultAlpn:
      return "no-default-alpn";
    case SvcPort:
      return "port";
    case SvcIPv4Hint:
      return "ipv4hint";
    case SvcECH:
      return "ech";
    case SvcIPv6Hint:
      return "ipv6hint";
    default:
      return fmt::format("key{}", key);
  }
}

// Each known key returns from its case only if the value decodes; otherwise break leads to the
// generic form at the end.
std::string SvcParamString(const SvcParam& p) {
  const std::string name = SvcParamKeyString(p.key);
  switch (p.key) {
    case SvcMandatory:
      if (auto keys = ParseMandatory(p)) {
        std::string list;
        // The comma goes before each entry but the first: keys 1 and 3 give mandatory=alpn,port.
        for (auto k : *keys) list += (list.empty() ? "" : ",") + SvcParamKeyString(k);
        return name + "=" + list;
      }
      break;
    case SvcAlpn:
      if (auto ids = ParseAlpn(p)) {
        // The value list escapes "," and "\" inside an id; the character string escapes again.
        std::string list;
        for (const auto& id : *ids) {
          if (!list.empty()) list.push_back(',');
          for (char c : id) {
            if (c == ',' || c == '\\') list.push_back('\\');
            list.push_back(c);
          }
        }
        // Two rounds of escaping: the id a,b becomes a\,b in the list and is printed as
        // alpn="a\\,b".
        return name + "=" + Quoted(list);
      }
      break;
    case SvcNoDefaultAlpn:
      // This key is a bare flag; if it carries bytes, the generic form shows them.
      if (p.value.empty()) return name;
      break;
    case SvcPort:
      if (auto port = ParsePort(p)) return fmt::format("{}={}", name, *port);
      break;
    case SvcIPv4Hint:
      if (auto addrs = ParseIPv4Hint(p)) {
        std::string list;
        for (const auto& a : *addrs) list += (list.empty() ? "" : ",") + Address(AF_INET, a.data());
        return name + "=" + list;
      }
      break;
    case SvcECH:
      // An empty value is printed as key5, not as "ech=" with nothing behind it.
      if (!p.value.empty()) {
        return name + "=" +
               common::convert::EncodeBase64(
                   std::string_view(reinterpret_cast<const char*>(p.value.data()), p.value.size()));
      }
      break;
    case SvcIPv6Hint:
      if (auto addrs = ParseIPv6Hint(p)) {
        std::string list;
        for (const auto& a : *addrs) list += (list.empty() ? "" : ",") + Address(AF_INET6, a.data());
        return name + "=" + list;
      }
      break;
    default:
      break;
  }
  return Unknown(p);
}

std::string SVCBString(const SVCB& svcb) {
  // An empty target is printed as the root, so the field is never missing. A full line looks like:
  // 1 . alpn="h2,h3" port=443
  std::string out = fmt::format("{} {}", svcb.priority, svcb.target.empty() ? "." : svcb.target);
  for (const auto& p : svcb.params) out += " " + SvcParamString(p);
  return out;
}

}  // namespace lib::dns
