/*
 * Turns an address string into a listening TCP socket with the transparent option set. The text is
 * resolved, split and checked half by half, then joined again for ListenTCP, which gets the option
 * as a callback on the raw descriptor.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include "common/netip.h"
#include "common/system_error.h"
#include "listener/serve/listen_config.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tproxy/transparent.h"

namespace listener::tproxy {

using common::net::Task;

Task<common::Result<common::net::ListenerPtr>> ListenTransparent(std::string addr) {
  auto resolved = listener::serve::PreResolve("tcp", addr);
  if (!resolved) co_return common::Fail(resolved.error());
  auto split = common::SplitHostPort(*resolved);
  if (!split) co_return common::Fail(split.error());
  common::IP ip = common::IP::V4(0, 0, 0, 0);
  if (!split->first.empty()) {
    auto parsed = common::IP::Parse(split->first);
    if (!parsed) co_return common::Fail(parsed.error());
    ip = parsed->Unmap();
  }
  uint16_t port = 0;
  const auto& ptext = split->second;
  auto [end, perr] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), port);
  // from_chars stops at the first non-digit, so the end pointer must be checked as well as the
  // error: "80x" parses as 80 but leaves end short, while "70000" overflows uint16_t and sets
  // perr.
  if (ptext.empty() || perr != std::errc() || end != ptext.data() + ptext.size())
    co_return common::Fail(common::Errorf("invalid port: {}", addr));
  // The socket stays plain: a transparent port takes no fast open, multipath or keep-alive settings.
  listener::serve::ListenOptions options;
  options.configured = false;
  options.control = [](int fd, bool ipv4) -> common::Result<void> {
    const int one = 1;
    const int rc = ipv4 ? ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one)
                        : ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one);
    if (rc == 0) return {};
    // errno is read before any further call can overwrite it.
    auto cause = common::FromSystemError({errno, boost::system::system_category()}, "set IP_TRANSPARENT");
    return common::Fail(common::Error::Wrap(ErrNotSupported.Text() + ": " + cause.Text(), ErrNotSupported));
  };
  auto address = common::JoinHostPort(ip.String(), std::to_string(port));
  auto background = common::Context::Background();
  co_return co_await listener::serve::ListenTCP(std::move(background), "tcp", std::move(address),
                                                std::move(options));
}

}  // namespace listener::tproxy
