/*
 * Answers queries through servers learnt by DHCP. ExchangeContext first calls resolve, which
 * checks under the lock whether a lookup is due, starts it as a separate task and waits only if
 * there is neither a result nor an error yet; the query then goes to all learnt servers as one
 * batch. The lookup task publishes its outcome in the shared State and wakes the waiters.
 */
#include "dns/dhcp.h"

#include <fmt/format.h>

#include <mutex>

#include "common/runtime.h"
#include "common/sync/event.h"
#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "dns/client_factory.h"
#include "dns/util.h"

namespace dns {

struct dhcpClient::State {
  std::string ifaceName;
  common::SteadyClock now;
  LookupFunc lookup;
  AddrFunc addr;

  mutable std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> ifaceInvalidate, dnsInvalidate;
  std::optional<common::Prefix> ifaceAddr;
  // Set while a lookup runs, null otherwise; this is what keeps a second lookup from starting
  // beside the first.
  std::shared_ptr<common::sync::Event> done;
  std::optional<std::vector<dnsClientPtr>> clients;
  std::optional<common::Error> err;

  // Holding State by shared pointer lets the task finish after the client is gone. Its context is
  // its own, so a caller that gives up doesn't end a lookup others wait for.
  static Task<void> lookupTask(std::shared_ptr<State> st, std::shared_ptr<common::sync::Event> done) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLookupTimeout);
    auto ips = co_await st->lookup(ctx, st->ifaceName);
    cancel();
    std::optional<std::vector<dnsClientPtr>> made;
    std::optional<common::Error> failed;
    if (ips) {
      std::vector<NameServer> servers;
      for (const auto& ip : *ips)
        servers.push_back({"", common::JoinHostPort(ip.String(), "53"), nullptr, st->ifaceName, {}, false});
      made = transform(servers, nullptr);
    } else {
      failed = ips.error();
    }
    {
      // One locked step swaps in the whole outcome, so after a lookup either the clients or the
      // error is set, not both.
      std::lock_guard l(st->lock);
      st->done.reset();
      st->clients = std::move(made);
      st->err = std::move(failed);
    }
    // Set only after the outcome is stored: a woken waiter reads State again at once and must find
    // it there.
    done->Set();
  }
};

dhcpClient::dhcpClient(std::string ifaceName, common::SteadyClock now, LookupFunc lookup, AddrFunc addr)
    : st_(std::make_shared<State>()) {
  st_->ifaceName = std::move(ifaceName);
  st_->now = now ? std::move(now) : common::SteadyClock([] { return std::chrono::steady_clock::now(); });
  st_->lookup = lookup ? std::move(lookup) : LookupFunc([](Context ctx, std::string name) {
    return component::dhcp::ResolveDNSFromDHCP(std::move(ctx), std::move(name));
  });
  st_->addr = addr ? std::move(addr) : AddrFunc([](const std::string& name) -> Result<common::Prefix> {
    auto itf = component::iface::ResolveInterface(name);
    if (!itf) return common::Fail(itf.error());
    return (*itf)->PickIPv4Addr(common::IP());
  });
}

// Returns a copy, so callers can work through the clients without holding the lock.
std::vector<dnsClientPtr> dhcpClient::learnt() const {
  std::lock_guard l(st_->lock);
  return st_->clients ? *st_->clients : std::vector<dnsClientPtr>{};
}

std::string dhcpClient::Address() const {
  std::string out;
  for (const auto& c : learnt()) {
    if (!out.empty()) out += ',';
    out += c->Address();
  }
  return out;
}

void dhcpClient::ResetConnection() {
  for (const auto& c : learnt()) c->ResetConnection();
}

Task<Result<std::vector<dnsClientPtr>>> dhcpClient::resolve(Context ctx) {
  std::shared_ptr<common::sync::Event> start;
  {
    std::lock_guard l(st_->lock);
    const auto now = st_->now();
    if (!st_->ifaceInvalidate || now >= *st_->ifaceInvalidate) {
      // Moved on before the address is read, so a failed read also counts as a check and isn't
      // repeated for 20 s.
      st_->ifaceInvalidate = now + kIfaceInterval;
      auto picked = st_->addr(st_->ifaceName);
      if (!picked) {
        st_->err = picked.error();
      } else if (!st_->dnsInvalidate || now >= *st_->dnsInvalidate || st_->ifaceAddr != *picked) {
        st_->dnsInvalidate = now + kDNSInterval;
        st_->ifaceAddr = *picked;
        if (!st_->done) {
          st_->done = std::make_shared<common::sync::Event>();
          start = st_->done;
        }
      }
    }
  }
  // Started outside the lock: the task may run at once and take it.
  if (start) common::Spawn(State::lookupTask(st_, std::move(start)));
  for (;;) {
    std::shared_ptr<common::sync::Event> done;
    {
      std::lock_guard l(st_->lock);
      if (st_->err) co_return common::Fail(*st_->err);
      // Known clients are returned even while a renewal runs; only queries that find none wait
      // below.
      if (st_->clients) co_return *st_->clients;
      done = st_->done;
    }
    if (!done) co_return std::vector<dnsClientPtr>{};
    auto waited = co_await done->Wait(ctx);
    if (!waited) co_return common::Fail(waited.error());
  }
}

Task<Result<Msg>> dhcpClient::ExchangeContext(Context ctx, Msg query) {
  // The same context covers the wait and the exchange, so time spent learning is taken from the
  // query's own limit.
  auto clients = co_await resolve(ctx);
  if (!clients) co_return common::Fail(clients.error());
  BatchResult r = co_await batchExchange(std::move(ctx), std::move(*clients), std::move(query));
  co_return std::move(r.msg);
}

}  // namespace dns
