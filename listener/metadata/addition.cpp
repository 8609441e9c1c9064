/*
 * Each factory moves its argument into a closure that writes it to a record when called, so one
 * Addition can serve several records. ApplyAdditions runs the closures in vector order, and a
 * later one overwrites an earlier one that sets the same field. The source and inbound setters
 * share ReadAddr, which parses through a scratch record's destination fields.
 */
#include "listener/metadata/addition.h"

#include <utility>

namespace listener::metadata {

void ApplyAdditions(constant::Metadata& metadata, const Additions& additions) {
  for (const auto& addition : additions) {
    // Calling an empty std::function throws, so empty entries are skipped.
    if (addition) addition(metadata);
  }
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}

Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}

Addition WithDstAddr(common::net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}

namespace {

// The IP (unmapped) and port of an address read as a destination; nothing when it cannot be read.
std::optional<std::pair<common::IP, uint16_t>> ReadAddr(const common::net::Addr& addr) {
  if (addr.IsEmpty()) return std::nullopt;
  constant::Metadata tmp;
  if (!tmp.SetRemoteAddr(addr)) return std::nullopt;
  // A domain address gives its port with an empty IP, so the setters below clear the old IP:
  // client.example:4000 leaves SrcIP invalid and SrcPort 4000.
  return std::pair{tmp.DstIP.IsValid() ? tmp.DstIP.Unmap() : common::IP{}, tmp.DstPort};
}

}  // namespace

Addition WithSrcAddr(common::net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    if (auto r = ReadAddr(addr)) {
      m.SrcIP = r->first;
      m.SrcPort = r->second;
    }
  };
}

Addition WithInAddr(common::net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    if (auto r = ReadAddr(addr)) {
      m.InIP = r->first;
      m.InPort = r->second;
    }
  };
}

Addition Placeholder() {
  return [](constant::Metadata&) {};
}

}  // namespace listener::metadata
