// Test doubles of the dispatcher's neighbours: outbounds (a direct one over the socket dialer and a
// scripted one), chain-carrying connection wrappers and simple rules.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/net/conn_wrappers.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "constant/inbound_iface.h"
#include "constant/interfaces.h"
#include "constant/rule_iface.h"

namespace tunnel::testutil {

using common::Result;
using common::net::Task;

// Runs `task` on the engine's runtime and waits for it.
template <typename T>
T RunTask(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The coroutine starts on the loop's executor and passes its value or its exception to the
  // future, so a throw inside the task surfaces in the caller at get().
  auto fut =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), std::move(task), boost::asio::use_future);
  // The calling thread blocks here while the loop works, so a call from the loop's sole thread
  // would run into the limit. The throw does not cancel the task.
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return fut.get();
}

// Reads and writes are left to ForwardingStream; this class adds the list of outbound names,
// starting with its own. A connection from NewDirect() begins as {"DIRECT"}, and AppendToChains
// with an outbound named "G" makes it {"DIRECT", "G"}.
class ChainConn final : public common::net::ForwardingStream<constant::Conn, common::net::ConnPtr> {
 public:
  ChainConn(common::net::ConnPtr conn, std::string name) : ForwardingStream(std::move(conn)) {
    chain_.push_back(std::move(name));
  }
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  // Gives as many default-made entries as chain_ has, so an index valid in one list is valid in
  // the other.
  constant::Chain ProviderChains() const override { return constant::Chain(chain_.size()); }
  std::string RemoteDestination() const override { return "127.0.0.1"; }
  bool NeedHandshake() const override { return need_handshake; }
  bool need_handshake = false;

 private:
  constant::Chain chain_;
};

// Forwards the datagram calls to conn_ by hand and answers the chain questions itself, by the same
// rule as ChainConn.
class ChainPacketConn final : public constant::PacketConn {
 public:
  ChainPacketConn(common::net::PacketConnPtr conn, std::string name) : conn_(std::move(conn)) {
    chain_.push_back(std::move(name));
  }
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> b) override { return conn_->ReadFrom(b); }
  Task<Result<WaitReadResult>> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const common::net::Socksaddr& to) override {
    return conn_->WriteTo(b, to);
  }
  Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  // Fails in every case, so a datagram that still carries a host name when the sender handles it
  // is not sent; tests over this connection need a destination address.
  Task<Result<void>> ResolveUDP(common::Context, constant::Metadata&) override {
    co_return common::Fail("no resolver in the test outbound");
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return constant::Chain(chain_.size()); }
  std::string RemoteDestination() const override { return "127.0.0.1"; }

 private:
  common::net::PacketConnPtr conn_;
  constant::Chain chain_;
};

// An outbound whose dials are test functions.
class FakeProxy : public constant::Proxy {
 public:
  using DialFn = std::function<Task<Result<constant::ConnPtr>>(common::Context, constant::MetadataPtr)>;
  using ListenFn =
      std::function<Task<Result<constant::PacketConnPtr>>(common::Context, constant::MetadataPtr)>;

  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Direct)
      : name_(std::move(name)), type_(type) {}

  // Both functions are set after construction. An empty one turns the call into an error result
  // instead of a std::bad_function_call.
  DialFn dial;
  ListenFn listen;
  bool udp = true;
  constant::ProxyPtr unwrap_to;

  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(common::Context ctx, constant::MetadataPtr m) override {
    if (!dial) co_return common::Fail("no dial");
    // A lambda coroutine reads its captures from the stored function, so the proxy must outlive
    // the dial and the function must not be replaced while one runs.
    co_return co_await dial(ctx, m);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(common::Context ctx,
                                                            constant::MetadataPtr m) override {
    if (!listen) co_return common::Fail("no listen");
    co_return co_await listen(ctx, m);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return unwrap_to; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  Task<Result<uint16_t>> URLTest(common::Context, std::string,
                                 const common::utils::IntRanges<uint16_t>&) override {
    co_return common::Fail("unsupported");
  }

 private:
  std::string name_;
  constant::AdapterType type_;
};

// A direct outbound over the engine's socket dialer.
inline std::shared_ptr<FakeProxy> NewDirect(std::string name = "DIRECT") {
  auto p = std::make_shared<FakeProxy>(name);
  // The name is captured by value, since the functions live on in the proxy after this call
  // returns.
  p->dial = [name](common::Context ctx, constant::MetadataPtr m) -> Task<Result<constant::ConnPtr>> {
    std::string address = m->RemoteAddress();
    auto c = co_await component::dialer::DialContext(ctx, "tcp", std::move(address));
    if (!c) co_return common::Fail(c.error());
    co_return std::make_shared<ChainConn>(*c, name);
  };
  p->listen = [name](common::Context ctx, constant::MetadataPtr m) -> Task<Result<constant::PacketConnPtr>> {
    const common::AddrPort to = m->AddrPort();
    auto c = co_await component::dialer::ListenPacket(ctx, "udp", "", to);
    if (!c) co_return common::Fail(c.error());
    co_return std::make_shared<ChainPacketConn>(*c, name);
  };
  return p;
}

// A rule matching by predicate.
class FuncRule final : public constant::Rule {
 public:
  using Fn = std::function<bool(constant::Metadata&, const constant::RuleMatchHelper&)>;
  FuncRule(Fn fn, std::string target, std::string payload = "test")
      : fn_(std::move(fn)), target_(std::move(target)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return target_; }
  // The target comes back even when the predicate says no, so a caller must test the first member
  // before it uses the name.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    return {fn_(m, h), target_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  Fn fn_;
  std::string target_, payload_;
};

// A loopback TCP listener that hands every accepted connection to a tunnel with the record `make`
// builds for it.
class TestListener {
 public:
  using MetaFn = std::function<constant::MetadataPtr(const common::net::Conn&)>;
  // Listening has begun when the constructor returns, so a client may connect to Port() at once
  // and wait in the backlog until the accept coroutine runs. The tunnel is kept by plain pointer
  // and must outlive the listener and the connections handed to it.
  TestListener(constant::Tunnel& tunnel, MetaFn make) : state_(std::make_shared<State>()) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    state_->acceptor.open(tcp::v4());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, which keeps parallel tests from colliding;
    // local_endpoint() below reads the choice back.
    state_->acceptor.bind({asio::ip::address_v4::loopback(), 0});
    state_->acceptor.listen(1024);
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, Accept(state_, &tunnel, std::move(make)), asio::detached);
  }
  ~TestListener() {
    auto st = state_;
    std::promise<void> done;
    // The close runs on the executor of the accept coroutine instead of touching the acceptor from
    // this thread. It ends the pending accept with an error, on which Accept returns.
    boost::asio::post(st->strand, [st, &done] {
      boost::system::error_code ec;
      st->acceptor.close(ec);
      done.set_value();
    });
    // The handler refers to done on this stack, so the wait keeps that reference valid. The loop
    // must still be running, or the wait does not end. Connections already handed over are not
    // closed.
    done.get_future().wait();
  }
  uint16_t Port() const { return port_; }

 private:
  // Held jointly by the listener, the accept coroutine and the closing handler, so the acceptor
  // lives until the last of them is finished.
  struct State {
    boost::asio::io_context::executor_type strand = common::CurrentLoop().get_executor();
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor> acceptor{strand};
  };
  static Task<void> Accept(std::shared_ptr<State> st, constant::Tunnel* tunnel, MetaFn make) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop for good, not just the close from the destructor.
      if (ec) co_return;
      boost::system::error_code opt_ec;
      sock.set_option(asio::ip::tcp::no_delay(true), opt_ec);
      auto conn = common::net::TcpConn::New(common::net::TcpSocket(std::move(sock)));
      auto md = make(*conn);
      // Spawned, not awaited, so a long connection does not hold up the next accept.
      common::Spawn(tunnel->HandleTCPConn(conn, md));
    }
  }
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// The record of a connection accepted for a fixed destination.
inline constant::MetadataPtr FixedDestination(const common::net::Conn& conn, common::AddrPort dst) {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::TCP;
  md->Type = constant::Type::Tunnel;
  // Without a source that converts to an address and port, the two source fields keep their
  // defaults.
  if (auto src = conn.RemoteAddr().ToAddrPort()) {
    md->SrcIP = src->Addr();
    md->SrcPort = src->Port();
  }
  md->DstIP = dst.Addr();
  md->DstPort = dst.Port();
  return md;
}

}  // namespace tunnel::testutil
