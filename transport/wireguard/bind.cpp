/*
 * Carries WireGuard datagrams over one packet connection that the first Send opens through
 * options_.listen; until then Receive fails with ErrNotOpen. The mutex guards the connection, the
 * connect address and the closed flag, which are copied out so that no lock is held across a
 * co_await. Close is final.
 */
#include "transport/wireguard/bind.h"

#include <cstring>

namespace transport::wireguard {

DialerBind::DialerBind(DialerBindOptions options) : options_(std::move(options)) {}

void DialerBind::SetConnectAddr(common::AddrPort addr) {
  std::lock_guard lock(mu_);
  connect_addr_ = addr;
}

std::optional<common::AddrPort> DialerBind::ConnectAddr() const {
  std::lock_guard lock(mu_);
  return connect_addr_;
}

void DialerBind::SetReserved(const common::AddrPort& endpoint, Reserved bytes) {
  reserved_.Store(endpoint, bytes);
}

void DialerBind::ClearReserved() { reserved_.Clear(); }

// Bytes set for the endpoint win over the default, and zeros are the last resort.
Reserved DialerBind::ReservedFor(const common::AddrPort& endpoint) const {
  auto [r, ok] = reserved_.Load(endpoint);
  if (ok) return r;
  return options_.default_reserved.value_or(Reserved{0, 0, 0});
}

Task<Result<Bind::Received>> DialerBind::Receive(std::span<uint8_t> buf) {
  common::net::PacketConnPtr conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    conn = conn_;
  }
  if (!conn) co_return common::Fail(ErrNotOpen());
  auto r = co_await conn->ReadFrom(buf);
  if (!r) {
    // The socket is gone; the next send opens another.
    std::lock_guard lock(mu_);
    // Another connection may have been stored during the read; only the one that failed is
    // dropped.
    if (conn_ == conn) conn_.reset();
    co_return common::Fail(r.error());
  }
  // Undoes what Send does on the peer's side, restoring the zeros WireGuard has after the type
  // byte.
  if (options_.rewrite_reserved && r->n > 3) std::memset(buf.data() + 1, 0, 3);
  co_return Received{r->n, common::AddrPort(r->from.addr.Unmap(), r->from.port)};
}

Task<Result<void>> DialerBind::Send(std::vector<uint8_t> msg, common::AddrPort to) {
  common::net::PacketConnPtr conn;
  std::optional<common::AddrPort> connect;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    conn = conn_;
    connect = connect_addr_;
  }
  if (options_.connect_mode && connect) to = *connect;
  if (!conn) {
    auto opened = co_await options_.listen(to);
    if (!opened) co_return common::Fail(opened.error());
    // Close or another Send may have run during the await, so both are checked again and a surplus
    // socket is closed.
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)(*opened)->Close();
      co_return common::Fail(common::errors::ErrClosed);
    }
    if (!conn_)
      conn_ = *opened;
    else
      (void)(*opened)->Close();
    conn = conn_;
  }
  if (options_.rewrite_reserved && msg.size() > 3) {
    const Reserved r = ReservedFor(to);
    std::memcpy(msg.data() + 1, r.data(), 3);
  }
  const auto destination = common::net::Socksaddr::From(to);
  auto w = co_await conn->WriteTo(msg, destination);
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

void DialerBind::Close() {
  common::net::PacketConnPtr conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = std::move(conn_);
  }
  if (conn) (void)conn->Close();
}

}  // namespace transport::wireguard
