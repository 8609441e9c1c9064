/*
 * Learns a destination name from a client's first bytes and writes it into the flow's metadata. On
 * TCP, a connection passes the address and host rules, a port match and the failure count before
 * sniffDomain peeks at its data; the name found must then pass domainCanReplace before
 * replaceDomain stores it. On UDP the same address and host rules apply, but a sniffer that needs
 * several packets gets a wrapper around the sender, which applies the name later through a
 * callback. The skip list ties TCP attempts together: failures raise a destination's count and an
 * applied name removes it.
 */
#include "component/sniffer/dispatcher.h"

#include <algorithm>
#include <string_view>

#include "component/sniffer/byte_sniffers.h"
#include "component/sniffer/quic.h"
#include "log/log.h"

namespace component::sniffer {

namespace {

using common::Result;

PortRanges DefaultPorts(const PortRanges& configured, uint16_t port) {
  if (!configured.empty()) return configured;
  return PortRanges{{port, port}};
}

// Tells a connection that stayed silent or broke from other peek failures; sniffDomain counts and
// closes the connection just for the errors accepted here.
bool IsNetworkError(const common::Error& err) {
  return err.Timeout() || err.As<common::SystemErrno>() != nullptr || err.Is(common::errors::ErrClosed);
}

void logNotEnough(const std::string& dst, const Sniffer& sniffer, const common::Error& err) {
  logging::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", dst, sniffer.Protocol(), err);
}

void logSkipSni(const std::string& name) { logging::Debugln("[Sniffer] Skip sni[{}]", name); }

bool IsIP(const std::string& s) { return common::IP::Parse(s).has_value(); }

bool SupportsTCP(const Sniffer& s) {
  return s.SupportNetwork() == constant::NetWork::TCP || s.SupportNetwork() == constant::NetWork::ALLNet;
}
bool SupportsUDP(const Sniffer& s) {
  return s.SupportNetwork() == constant::NetWork::UDP || s.SupportNetwork() == constant::NetWork::ALLNet;
}

}  // namespace

std::string_view String(Type t) {
  switch (t) {
    case Type::TLS:
      return "TLS";
    case Type::HTTP:
      return "HTTP";
    case Type::QUIC:
      return "QUIC";
  }
  // Reached by a value cast from outside the enumerators, such as 7, which NewDispatcher logs when
  // it refuses the type.
  return "Unknown";
}

Result<SnifferPtr> NewSniffer(Type type, const SnifferConfig& config) {
  switch (type) {
    case Type::TLS:
      return std::make_shared<TLSSniffer>(DefaultPorts(config.Ports, 443));
    case Type::HTTP:
      return std::make_shared<HTTPSniffer>(DefaultPorts(config.Ports, 80));
    case Type::QUIC:
      return std::make_shared<QuicSniffer>(DefaultPorts(config.Ports, 443));
  }
  return common::Fail(ErrUnsupported);
}

// The port is shifted up by eight bits so that a bit length below 256 does not overlap it.
size_t AddrPortHash::operator()(const common::AddrPort& a) const {
  const auto& raw = a.Addr().Raw16();
  std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  return std::hash<std::string_view>{}(bytes) ^ (static_cast<size_t>(a.Port()) << 8 | a.Addr().BitLen());
}

Result<DispatcherPtr> NewDispatcher(const Config& config, std::function<int64_t()> clock) {
  auto d = std::make_shared<Dispatcher>();
  std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers;
  // The map is walked in Type order and holds one entry per type, so this fixes the order in which
  // sniffers are tried. One unsupported type fails the whole construction.
  for (const auto& [type, sc] : config.Sniffers) {
    auto s = NewSniffer(type, sc);
    if (!s) {
      logging::Errorln("Sniffer name[{}] is error", String(type));
      d->skipList_ = SkipList::New(common::lru::WithSize{kSkipListSize}, common::lru::WithAge{kSkipListAge});
      return common::Fail(s.error());
    }
    sniffers.emplace_back(std::move(*s), sc);
  }
  if (clock) {
    d->skipList_ = SkipList::New(common::lru::WithSize{kSkipListSize}, common::lru::WithAge{kSkipListAge},
                                 common::lru::WithClock{std::move(clock)});
  } else {
    d->skipList_ = SkipList::New(common::lru::WithSize{kSkipListSize}, common::lru::WithAge{kSkipListAge});
  }
  d->enable_ = config.Enable;
  d->sniffers_ = std::move(sniffers);
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = config.SkipDomain;
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  return d;
}

bool Dispatcher::forceSniff(const std::string& host) const {
  return std::any_of(forceDomain_.begin(), forceDomain_.end(),
                     [&](const auto& m) { return m->MatchDomain(host); });
}

// The skip lists come first and therefore beat a forced domain. After them, an empty host with
// ParsePureIp or a RedirHost mapping with ForceDnsMapping is enough; otherwise the host must match
// ForceDomain.
bool Dispatcher::shouldOverride(const constant::Metadata& metadata) const {
  for (const auto& m : skipDstAddress_) {
    if (m->MatchIp(metadata.DstIP)) return false;
  }
  for (const auto& m : skipSrcAddress_) {
    if (m->MatchIp(metadata.SrcIP)) return false;
  }
  if (metadata.Host.empty() && parsePureIp_) return true;
  if (metadata.DNSMode == constant::DNSMode::RedirHost && forceDnsMapping_) return true;
  return forceSniff(metadata.Host);
}

// One pass, with `label` counting the characters since the last dot. In "a..b" the second dot
// finds it at 0 and the name fails; "1.2.3" gets through the loop but is refused at the end,
// because dots leave `only_digits` set.
bool IsDomainName(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool only_digits = true;
  size_t label = 0;
  char last = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || last == '-') return false;
      label = 0;
    } else {
      bool digit = c >= '0' && c <= '9';
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      if (c == '-' && label == 0) return false;
      if (!digit) only_digits = false;
      if (++label > 63) return false;
    }
    last = c;
  }
  // The dot branch checks the end of each label that a dot closes; the last label needs its own
  // check.
  if (last == '-') return false;
  return !only_digits;
}

// The skip matchers are given the name as sniffed, with its letter case and any final dot kept.
bool Dispatcher::domainCanReplace(const std::string& name) const {
  if (name == "." || !IsDomainName(name)) return false;
  return std::none_of(skipDomain_.begin(), skipDomain_.end(),
                      [&](const auto& m) { return m->MatchDomain(name); });
}

void replaceDomain(constant::Metadata& metadata, const std::string& name, bool override_dest) {
  metadata.SniffHost = name;
  if (override_dest) {
    // Logged before the assignments, so that the message still shows the old destination.
    logging::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]",
                     constant::String(metadata.NetWork), metadata.SourceDetail(), metadata.RemoteAddress(),
                     metadata.Host, name);
    metadata.Host = name;
    // An empty address leaves the sniffed name as the destination.
    metadata.DstIP = common::IP();
  }
  metadata.DNSMode = constant::DNSMode::Normal;
}

// The count stops at 6, one above kSkipAbove, so further failures keep the destination skipped
// without wrapping the small integer.
void Dispatcher::cacheSniffFailed(const common::AddrPort& key) {
  skipList_->Compute(key, [](uint8_t old, bool) {
    return std::pair<uint8_t, bool>{old < kMaxSniffFailures ? static_cast<uint8_t>(old + 1) : old, false};
  });
}

uint8_t Dispatcher::SkipCount(const common::AddrPort& key) const {
  // Exist does not refresh the entry's place in the order; Get would, which a diagnostic must not do.
  if (!skipList_->Exist(key)) return 0;
  return skipList_->Get(key).first;
}

// Tries the matching sniffers in order and returns the first name that is not an IP address. A
// failure to get the first byte ends the search, while a later failure just passes to the next
// sniffer.
constant::Task<Result<std::string>> Dispatcher::sniffDomain(common::net::BufferedConn& conn,
                                                            constant::Metadata& metadata,
                                                            common::AddrPort key) {
  const std::string dst = metadata.DstIP.String();
  for (const auto& [sniffer, sc] : sniffers_) {
    if (sniffer->SupportNetwork() != constant::NetWork::TCP || !sniffer->SupportPort(metadata.DstPort))
      continue;

    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + kSniffPeekWait);
    // Peeking one byte waits for the client to speak. The deadline is lifted straight afterwards
    // so that it cannot cut off later reads by the relay.
    auto first = co_await conn.Peek(1);
    (void)conn.SetReadDeadline({});
    if (first.err) {
      if (IsNetworkError(*first.err)) {
        // TCPSniff counts the same failure again unless the host is forced, so a silent connection
        // adds 2, or 1 when forced.
        cacheSniffFailed(key);
        logging::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip", dst,
                         sniffer->Protocol());
        (void)conn.Close();
      }
      co_return common::Fail(*first.err);
    }

    // Asks for exactly what is already buffered, so this peek has no need to wait for more data.
    auto held = co_await conn.Peek(static_cast<int>(conn.Buffered()));
    if (held.err) {
      logNotEnough(dst, *sniffer, *held.err);
      continue;
    }
    auto name = sniffer->SniffData(held.data);
    if (!name) {
      // A sniffer may answer that the record is longer than the bytes it saw. It gets one more
      // peek, with a fresh deadline, and one more try.
      if (auto need = NeedAtLeastLength(name.error())) {
        (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + kSniffPeekWait);
        auto more = co_await conn.Peek(static_cast<int>(std::min<size_t>(*need, INT32_MAX)));
        (void)conn.SetReadDeadline({});
        if (more.err) {
          logNotEnough(dst, *sniffer, *more.err);
          continue;
        }
        name = sniffer->SniffData(more.data);
      }
    }
    if (!name || IsIP(*name)) continue;
    co_return std::move(*name);
  }
  co_return common::Fail(ErrAllSnifferFailed);
}

constant::Task<bool> Dispatcher::TCPSniff(common::net::BufferedConnPtr conn, constant::MetadataPtr metadata) {
  if (!shouldOverride(*metadata)) co_return false;
  // The first entry that fits the port decides OverrideDest, even if a later sniffer in
  // sniffDomain supplies the name.
  const SnifferConfig* chosen = nullptr;
  for (const auto& [sniffer, sc] : sniffers_) {
    if (SupportsTCP(*sniffer) && sniffer->SupportPort(metadata->DstPort)) {
      chosen = &sc;
      break;
    }
  }
  if (chosen == nullptr) co_return false;
  const bool override_dest = chosen->OverrideDest;

  const bool forced = forceSniff(metadata->Host);
  // Taken before replaceDomain can clear DstIP, so that the later Delete hits the same entry as
  // the lookup.
  const common::AddrPort key = metadata->AddrPort();
  if (!forced) {
    auto [count, found] = skipList_->Get(key);
    // Silent attempts give counts of 2, 4 and 6, so the fourth connection is the first to be let
    // through unsniffed.
    if (found && count > kSkipAbove) {
      logging::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key.String());
      co_return false;
    }
  }

  auto name = co_await sniffDomain(*conn, *metadata, key);
  if (!name) {
    if (!forced) cacheSniffFailed(key);
    logging::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]",
                     metadata->SrcIP.String(), metadata->SrcPort, metadata->String(), metadata->DstPort);
    co_return false;
  }
  // A name turned down here neither raises nor clears the count.
  if (!domainCanReplace(*name)) {
    logSkipSni(*name);
    co_return false;
  }
  skipList_->Delete(key);
  replaceDomain(*metadata, *name, override_dest);
  co_return true;
}

constant::PacketSenderPtr Dispatcher::UDPSniff(constant::PacketAdapter& packet,
                                               constant::PacketSenderPtr sender) {
  const constant::MetadataPtr metadata = packet.Metadata();
  if (!shouldOverride(*metadata)) return sender;
  for (const auto& [sniffer, sc] : sniffers_) {
    if (!SupportsUDP(*sniffer) || !sniffer->SupportPort(metadata->DstPort)) continue;
    const bool override_dest = sc.OverrideDest;
    // Holding `self` keeps the dispatcher alive for as long as a wrapped sender keeps the
    // callback.
    ReplaceDomain replace = [self = shared_from_this(), override_dest](constant::Metadata& m,
                                                                       const std::string& host) {
      if (self->domainCanReplace(host)) {
        replaceDomain(m, host, override_dest);
      } else {
        logSkipSni(host);
      }
    };
    // `sender` is moved into the wrapper, so this branch has to return at once. Other sniffers are
    // judged on this single packet below, and the first name they give ends the search, accepted
    // or not.
    if (const auto* multi = dynamic_cast<const MultiPacketSniffer*>(sniffer.get())) {
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    auto name = sniffer->SniffData(packet.Data());
    if (!name) continue;
    replace(*metadata, *name);
    return sender;
  }
  return sender;
}

}  // namespace component::sniffer
