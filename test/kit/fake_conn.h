// Connections that do nothing but record what was done to them: reads end at once (EOF), writes
// succeed (or fail with `write_error`), closes are counted. The outbound forms add the chain
// operations of the engine's outbound connections.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/net/conn.h"
#include "constant/interfaces.h"

namespace testkit {

template <typename Base>
class BasicFakeConn : public Base {
 public:
  using Addr = common::net::Addr;
  using Deadline = common::net::Deadline;
  template <typename T>
  using Result = common::Result<T>;

  BasicFakeConn() = default;
  explicit BasicFakeConn(Addr local, Addr remote = {})
      : local_(std::move(local)), remote_(std::move(remote)) {}

  common::net::Task<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return common::Fail(common::errors::ErrEOF);
  }
  common::net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (write_error) co_return common::Fail(*write_error);
    co_return b.size();
  }
  // The first close succeeds; later ones fail with ErrClosed, as a socket's do.
  Result<void> Close() override {
    if (++closes > 1) return common::Fail(common::errors::ErrClosed);
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

  bool Closed() const { return closes > 0; }

  std::optional<common::Error> write_error;
  int closes = 0;

 private:
  Addr local_;
  Addr remote_;
};

using FakeConn = BasicFakeConn<common::net::Conn>;

// A datagram connection whose reads deliver `datagram` from `from` (EOF when `datagram` is unset)
// and whose writes record their destination.
template <typename Base>
class BasicFakePacketConn : public Base {
 public:
  using Addr = common::net::Addr;
  using Deadline = common::net::Deadline;
  using Socksaddr = common::net::Socksaddr;
  using ReadResult = common::net::PacketConn::ReadResult;
  template <typename T>
  using Result = common::Result<T>;

  BasicFakePacketConn() = default;
  explicit BasicFakePacketConn(Addr local) : local_(std::move(local)) {}

  common::net::Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    if (!datagram) co_return common::Fail(common::errors::ErrEOF);
    size_t n = std::min(buf.size(), datagram->size());
    std::copy_n(datagram->begin(), n, buf.begin());
    co_return ReadResult{n, from};
  }
  common::net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) override {
    sent_to = to;
    co_return buf.size();
  }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

  std::optional<std::string> datagram;
  Socksaddr from;
  Socksaddr sent_to;
  int closes = 0;

 private:
  Addr local_;
};

using FakePacketConn = BasicFakePacketConn<common::net::PacketConn>;

// The outbound forms: a fixed chain, provider chain and remote destination.
template <typename Base>
class FakeOutbound : public Base {
 public:
  using Base::Base;
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chains; }
  constant::Chain ProviderChains() const override { return provider_chains; }
  std::string RemoteDestination() const override { return remote_destination; }

  constant::Chain chains;
  constant::Chain provider_chains;
  std::string remote_destination;
};

using FakeOutboundConn = FakeOutbound<BasicFakeConn<constant::Conn>>;

class FakeOutboundPacketConn : public FakeOutbound<BasicFakePacketConn<constant::PacketConn>> {
 public:
  using FakeOutbound::FakeOutbound;
  common::net::Task<common::Result<void>> ResolveUDP(common::Context, constant::Metadata&) override {
    co_return common::Result<void>{};
  }
};

}  // namespace testkit
