// The kinds of DNS upstream, in one table: how a name-server URL of each scheme is read into a
// `NameServer`, and which client serves the network it names. A new kind is one line of the table in
// upstream_kind.cpp.
#pragma once

#include <span>
#include <string_view>

#include "dns/client_factory.h"

namespace dns {

// What follows "scheme://" in a name-server URL.
enum class UpstreamAddress {
  kHostPort,   // host, with the kind's default port when none is given
  kUrl,        // the whole URL, with the default port filled in
  kInterface,  // an interface name; "system" stands for the system's servers
  kNone,       // nothing
  kRcode,      // the name of a response code
};

using UpstreamMaker = dnsClientPtr (*)(const NameServer& server, const component::resolver::ResolverPtr& r);

struct UpstreamKind {
  std::string_view scheme;  // of the name-server URL, lower case
  std::string_view net;     // `NameServer::Net`
  UpstreamAddress address;
  std::string_view default_port;
  UpstreamMaker make;  // null: the transport is not built yet
};

std::span<const UpstreamKind> UpstreamKinds();
const UpstreamKind* UpstreamKindOfScheme(std::string_view scheme);
// The first kind of `net`; none for a network the table does not name, which a plain client serves
// over that network ("udp" spelled out, say).
const UpstreamKind* UpstreamKindOfNet(std::string_view net);

}  // namespace dns
