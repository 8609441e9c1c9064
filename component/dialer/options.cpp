/*
 * Each builder captures its argument in a closure that writes one field, or the whole record, when
 * ApplyOptions runs it, so for the same field the last option in the list wins.
 */
#include "component/dialer/options.h"

namespace component::dialer {

Option WithInterface(std::string name) {
  // Copies rather than moves out of the capture, so the same Option can be applied to many dials.
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool fallback) {
  return [fallback](option& o) { o.fallbackBind = fallback; };
}
Option WithBroadcast(bool broadcast) {
  return [broadcast](option& o) { o.broadcast = broadcast; };
}

Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mptcp) {
  return [mptcp](option& o) { o.mpTcp = mptcp; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
// Overwrites the whole record, so it belongs first: {WithTFO(true), WithOption(option{})} ends
// with tfo false.
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}

option ApplyOptions(const Options& options) {
  option o;
  for (const auto& f : options) {
    // Calling an empty std::function would throw std::bad_function_call, so empty entries are
    // skipped.
    if (f) f(o);
  }
  return o;
}

}  // namespace component::dialer
