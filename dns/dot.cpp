/*
 * Sends each DNS query over a TLS stream, either an idle one from the pool or a freshly dialled
 * one. ExchangeContext starts exchangeTask on its own and waits for the task's single result or
 * for the end of the context, whichever comes first. The task shares ownership of State, so it can
 * finish and hand its connection back after the caller has left or the client is gone. Drain
 * empties the pool for both ResetConnection and Close, but after Close a connection that comes
 * back late is closed instead of pooled.
 */
#include "dns/dot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "common/context_asio.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "component/ca/config.h"
#include "component/tls/tls_conn.h"

namespace dns {

namespace asio = boost::asio;
using common::net::ConnPtr;

namespace {

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Msg>)>;

// The connection goes in as a coroutine parameter, not a capture: parameters move into the
// coroutine's frame, while captures would die with the temporary lambda.
void CloseInTask(ConnPtr c) {
  common::Spawn([](ConnPtr c) -> Task<void> {
    (void)c->Close();
    co_return;
  }(std::move(c)));
}

}  // namespace

// `access` guards `connections` and `closed`; the other fields are set by the constructor and only
// read afterwards.
struct dnsOverTLS::State {
  State(std::string h, std::string p, tunnel::DNSDialer d, bool skip, bool no_reuse)
      : host(std::move(h)),
        port(std::move(p)),
        dialer(std::move(d)),
        skipCertVerify(skip),
        disableReuse(no_reuse) {}

  std::string host, port;
  tunnel::DNSDialer dialer;
  bool skipCertVerify = false;
  bool disableReuse = false;
  mutable std::mutex access;
  // Oldest at the front, most recently returned at the back.
  std::deque<ConnPtr> connections;
  bool closed = false;

  // Takes the connection out of the pool, so only one exchange uses it at a time. Null when the
  // pool is empty.
  ConnPtr TakeBack() {
    std::lock_guard lock(access);
    if (connections.empty()) return nullptr;
    ConnPtr c = std::move(connections.back());
    connections.pop_back();
    return c;
  }

  void PutBack(ConnPtr c) {
    // Picked under the lock but closed after it is released.
    ConnPtr evicted;
    {
      std::lock_guard lock(access);
      if (closed) {
        evicted = std::move(c);
      } else {
        // With 8 pooled, 8 > 7 drops the oldest and the push makes it 8 again; with 7 the pool
        // just grows to 8.
        if (connections.size() > kMaxIdle - 1) {
          evicted = std::move(connections.front());
          connections.pop_front();
        }
        connections.push_back(std::move(c));
      }
    }
    if (evicted) CloseInTask(std::move(evicted));
  }

  // Reaches idle connections only. One in use by an exchange is settled later by PutBack, which
  // looks at `closed`.
  void Drain(bool close) {
    std::deque<ConnPtr> taken;
    {
      std::lock_guard lock(access);
      taken.swap(connections);
      if (close) closed = true;
    }
    for (auto& c : taken) CloseInTask(std::move(c));
  }

  Task<Result<ConnPtr>> dialContext(Context ctx) const {
    std::string address = common::JoinHostPort(host, port);
    auto tcp = co_await dialer.DialContext(ctx, "tcp", std::move(address));
    if (!tcp) co_return common::Fail(tcp.error());
    auto settings = std::make_shared<component::tls::Config>();
    // The certificate is checked against the configured host, whatever address the dialer reached.
    settings->server_name = host;
    settings->insecure_skip_verify = skipCertVerify;
    auto cfg = component::ca::GetTLSConfig({.TLSConfig = settings});
    if (!cfg) {
      (void)(*tcp)->Close();
      co_return common::Fail(cfg.error());
    }
    auto tls = component::tls::TlsConn::Client(*tcp, **cfg);
    if (!tls) {
      (void)(*tcp)->Close();
      co_return common::Fail(tls.error());
    }
    auto hs = co_await (*tls)->Handshake(ctx);
    // From here on the TLS connection is the one to close, not the TCP connection under it.
    if (!hs) {
      (void)(*tls)->Close();
      co_return common::Fail(hs.error());
    }
    co_return ConnPtr(*tls);
  }

  // Takes everything by value because it may outlive the call that spawned it.
  static Task<void> exchangeTask(std::shared_ptr<State> st, std::shared_ptr<ResultChannel> ch, Context ctx,
                                 Msg query) {
    Result<Msg> result = common::Fail(common::errors::ErrClosed);
    // Ends because each failed pooled connection leaves the pool. With three dead ones and none
    // returned meanwhile, the fourth round dials, and its outcome is final.
    for (;;) {
      if (auto err = ctx.Err()) {
        result = common::Fail(*err);
        break;
      }
      ConnPtr conn = st->disableReuse ? nullptr : st->TakeBack();
      const bool pooled = conn != nullptr;
      if (!conn) {
        auto dialed = co_await st->dialContext(ctx);
        if (!dialed) {
          result = common::Fail(dialed.error());
          break;
        }
        conn = std::move(*dialed);
      }
      // The query is not moved, since another round may have to send it again.
      auto r = co_await ExchangeConn(conn, query, false);
      if (r) {
        if (st->disableReuse) {
          (void)conn->Close();
        } else {
          (void)conn->SetDeadline({});
          // The deadline is cleared first, so none left from this query can hit the next one.
          st->PutBack(std::move(conn));
        }
        result = std::move(r);
        break;
      }
      (void)conn->Close();
      if (!pooled) {
        result = std::move(r);
        break;
      }
      // A pooled connection the server has closed meanwhile: the next one, or a fresh dial.
    }
    // The channel has room for one result and this is the only send, so it succeeds without a
    // waiting receiver.
    ch->try_send(boost::system::error_code(), std::move(result));
  }
};

dnsOverTLS::dnsOverTLS(std::string host, std::string port, tunnel::DNSDialer dialer, bool skip_cert_verify,
                       bool disable_reuse)
    : st_(std::make_shared<State>(std::move(host), std::move(port), std::move(dialer), skip_cert_verify,
                                  disable_reuse)) {}

dnsOverTLS::~dnsOverTLS() { (void)Close(); }

std::string dnsOverTLS::Address() const { return "tls://" + common::JoinHostPort(st_->host, st_->port); }

size_t dnsOverTLS::PoolSize() const {
  std::lock_guard lock(st_->access);
  return st_->connections.size();
}

void dnsOverTLS::ResetConnection() {
  // With reuse disabled nothing is ever pooled, so there is nothing to drain.
  if (!st_->disableReuse) st_->Drain(false);
}

// May be called again, as the destructor does: a second drain finds an empty pool.
Result<void> dnsOverTLS::Close() {
  st_->Drain(true);
  return {};
}

Task<Result<Msg>> dnsOverTLS::ExchangeContext(Context ctx, Msg query) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<ResultChannel>(ex, 1);
  common::Spawn(State::exchangeTask(st_, ch, ctx, std::move(query)));
  auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  auto done = common::Wait(ctx);
  std::variant<std::tuple<boost::system::error_code, Result<Msg>>, common::Error> first =
      co_await (std::move(receive) || std::move(done));
  // Index 1 means the context ended before a result arrived; the spawned task still runs to its
  // own end.
  if (first.index() == 1) co_return common::Fail(std::get<1>(first));
  auto& [ec, r] = std::get<0>(first);
  if (ec) co_return common::Fail(common::errors::ErrClosed);
  co_return std::move(r);
}

std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& addr, component::resolver::ResolverPtr r,
                                         const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                         const std::string& proxy_name) {
  auto [host, port] = SplitServerAddress(addr);
  return std::make_shared<dnsOverTLS>(
      std::move(host), std::move(port),
      tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name),
      ParamIsTrue(params, "skip-cert-verify"), ParamIsTrue(params, "disable-reuse"));
}

}  // namespace dns
