/*
 * Watches the kernel's network state and derives the default outgoing interface from it. The
 * netlink notices serve only as a wake-up: their content is thrown away, and `Update` lists the
 * routes afresh. `OnChange` and `RegisterCallback` belong before the matching `Start`, so that the
 * first result is not missed. Callbacks are copied under a mutex and called after it is released,
 * so they may call back into the monitor.
 */
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "listener/tun/loop.h"
#include "listener/tun/monitor.h"
#include "listener/tun/netlink.h"

namespace listener::tun {

namespace asio = boost::asio;

struct NetworkUpdateMonitor::Impl {
  asio::any_io_executor ex;
  std::unique_ptr<Netlink> nl;
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  std::mutex mu;  // callbacks
  std::vector<std::function<void()>> callbacks;
  bool closed = false;

  static asio::awaitable<void> Loop(std::shared_ptr<Impl> self) {
    std::vector<uint8_t> buf(1 << 16);
    while (!self->closed) {
      boost::system::error_code ec;
      co_await self->sd->async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      // `Close` may have run during the wait, and the descriptor must not be used after that.
      if (ec || self->closed) co_return;
      bool any = false;
      while (::recv(self->sd->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) any = true;
      // A wake-up with nothing to read is not a change. Otherwise the whole queue has been
      // drained, so ten notices in a burst cause one round of callbacks.
      if (!any) continue;
      std::vector<std::function<void()>> cbs;
      {
        std::lock_guard l(self->mu);
        cbs = self->callbacks;
      }
      for (auto& cb : cbs) cb();
    }
  }
};

NetworkUpdateMonitor::NetworkUpdateMonitor(asio::any_io_executor ex) : impl_(std::make_shared<Impl>()) {
  impl_->ex = std::move(ex);
}
NetworkUpdateMonitor::~NetworkUpdateMonitor() { (void)Close(); }

void NetworkUpdateMonitor::OnChange(std::function<void()> callback) {
  impl_->callbacks.push_back(std::move(callback));
}

common::Result<void> NetworkUpdateMonitor::Start() {
  auto nl = Netlink::Open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                          RTMGRP_IPV6_ROUTE);
  if (!nl) return common::Unexpected(nl.error());
  impl_->nl = std::move(*nl);
  // The stream descriptor closes what it is given, and `Netlink` keeps its own, so each needs a
  // separate descriptor.
  impl_->sd = std::make_unique<asio::posix::stream_descriptor>(impl_->ex, ::dup(impl_->nl->Fd()));
  asio::co_spawn(impl_->ex, Impl::Loop(impl_), asio::detached);
  return {};
}

common::Result<void> NetworkUpdateMonitor::Close() {
  // The local copy keeps the state alive until the loop has run `shut`.
  auto im = impl_;
  if (im->closed || !im->sd) return {};
  im->closed = true;
  // Closed on its loop and waited for, so that no callback runs once Close has returned.
  auto shut = [im] {
    boost::system::error_code ec;
    im->sd->close(ec);
    std::lock_guard l(im->mu);
    im->callbacks.clear();
    im->nl.reset();
  };
  RunOnLoop(im->ex, shut);
  return {};
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitor& network, uint32_t tun_table,
                                                 std::string tun_name)
    : network_(network), tun_table_(tun_table), tun_name_(std::move(tun_name)) {}

void DefaultInterfaceMonitor::RegisterCallback(Callback cb) {
  std::lock_guard l(mu_);
  callbacks_.push_back(std::move(cb));
}

common::Result<void> DefaultInterfaceMonitor::Start() {
  {
    std::lock_guard l(mu_);
    if (started_) return {};
    started_ = true;
  }
  // Only a bare `this` is captured, so the network monitor must be closed before this object is
  // destroyed.
  network_.OnChange([this] { Update(); });
  Update();
  return {};
}

common::Result<void> DefaultInterfaceMonitor::Close() {
  std::lock_guard l(mu_);
  callbacks_.clear();
  return {};
}

component::iface::InterfacePtr DefaultInterfaceMonitor::DefaultInterface() const {
  std::lock_guard l(mu_);
  return current_;
}

void DefaultInterfaceMonitor::Update() {
  component::iface::InterfacePtr found;
  // IPv4 comes first, and IPv6 is consulted only when IPv4 gives no usable interface.
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    auto routes = ListRoutes(family);
    if (!routes) continue;
    const rtnl::Route* best = nullptr;
    for (const auto& r : *routes) {
      if (r.table == tun_table_ || r.destination.Bits() != 0 || r.type != rtnl::kRouteUnicast || r.oif == 0)
        continue;
      // The lowest metric wins, as in the kernel: of 100 and 600 it is 100. On a tie the route
      // listed first stays.
      if (!best || r.priority < best->priority) best = &r;
    }
    if (!best) continue;
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(best->oif), name) || tun_name_ == name) continue;
    // The interface may have appeared just now, so the cached table cannot be relied on here.
    component::iface::ResetCache();
    if (auto i = component::iface::ResolveInterface(name)) found = *i;
    if (found) break;
  }
  std::vector<Callback> cbs;
  {
    std::lock_guard l(mu_);
    // Compared by name, since every rebuild makes new objects. Two nulls count as equal, so a
    // lasting loss is reported once.
    const bool same = (found && current_) ? found->Name == current_->Name : found == current_;
    current_ = found;
    if (same || !started_) return;
    cbs = callbacks_;
  }
  for (auto& cb : cbs) cb(found);
}

}  // namespace listener::tun
