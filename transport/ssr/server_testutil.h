// Test only: a ShadowsocksR server put together from the mirrors of the obfs and protocol plug-ins,
// for running the outbound end to end. TCP: obfs mirror, stream cipher (or none), protocol mirror, the
// destination's SOCKS address, then a relay to the destination. UDP on the same port number: cipher
// and protocol mirror per datagram, each carrying the SOCKS address of its peer.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/relay.h"
#include "common/net/udp_conn.h"
#include "test/kit/loop_server.h"
#include "test/kit/ports.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowstream/codec.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/socks5/addr.h"
#include "transport/ssr/obfs/mirror_testutil.h"
#include "transport/ssr/protocol/mirror_testutil.h"

namespace transport::ssr::testutil {

struct ServerOptions {
  std::string cipher = "aes-256-cfb";  // "none" for no cipher
  std::string password = "ssr-password";
  std::string obfs = "plain";
  std::string obfs_param;
  std::string protocol = "origin";
  std::string host = "127.0.0.1";  // the server name the client's obfs was given
  // The key the server knows the user by; empty: the cipher key (a client without protocol-param).
  std::vector<uint8_t> user_key;
};

namespace detail {

// The protocol mirror's face as a stream: reads decode client chunks, writes encode server chunks.
class MirrorStream final : public common::net::ForwardingConn {
 public:
  MirrorStream(common::net::ConnPtr inner, std::unique_ptr<protocol::Mirror> mirror)
      : common::net::ForwardingConn(std::move(inner)), mirror_(std::move(mirror)) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> out) override {
    while (ready_.empty()) {
      std::vector<uint8_t> buf(16384);
      auto r = co_await conn_->Read(buf);
      if (!r) co_return common::Fail(r.error());
      src_.insert(src_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      if (auto d = mirror_->DecodeClient(ready_, src_); !d) co_return common::Fail(d.error());
    }
    const size_t n = std::min(out.size(), ready_.size());
    std::copy_n(ready_.begin(), n, out.begin());
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::vector<uint8_t> out;
    mirror_->EncodeServer(out, b);
    auto w = co_await conn_->Write(out);
    if (!w) co_return common::Fail(w.error());
    co_return b.size();
  }
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& b) override {
    return Conn::ReadBuffer(b);
  }
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& b) override {
    return Conn::WriteBuffer(b);
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  const protocol::Mirror& Seen() const { return *mirror_; }

 private:
  std::unique_ptr<protocol::Mirror> mirror_;
  std::vector<uint8_t> src_, ready_;
};

// The length of the SOCKS address at the front of `b`, or 0 while it is incomplete; SIZE_MAX when
// the type is unknown.
inline size_t SocksAddrLength(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case socks5::AtypIPv4:
      return b.size() >= 7 ? 7 : 0;
    case socks5::AtypIPv6:
      return b.size() >= 19 ? 19 : 0;
    case socks5::AtypDomainName:
      return b.size() >= 2 && b.size() >= size_t(4) + b[1] ? size_t(4) + b[1] : 0;
    default:
      return SIZE_MAX;
  }
}

}  // namespace detail

class Server {
 public:
  explicit Server(ServerOptions o) : o_(std::move(o)) {
    const std::string cipher_name = o_.cipher == "none" ? "dummy" : o_.cipher;
    auto cipher = shadowsocks::core::PickCipher(cipher_name, {}, o_.password);
    if (!cipher) return;
    cipher_ = *cipher;
    stream_ = std::dynamic_pointer_cast<const shadowsocks::core::StreamCipher>(cipher_);
    const auto key = stream_ ? stream_->Key() : shadowsocks::core::Kdf(o_.password, 16);
    const size_t iv_size = stream_ ? stream_->IVSize() : 0;
    port_ = testkit::FreeLoopbackPort();
    obfs_base_ = obfs::Base{o_.host, port_, key, iv_size, o_.obfs_param, nullptr, {}};
    const auto picked = obfs::PickObfs(o_.obfs, obfs_base_);
    if (!picked) return;
    proto_base_ = protocol::Base{key, picked->overhead, "", nullptr, {}};
    if (!protocol::PickProtocol(o_.protocol, proto_base_)) return;  // adds the protocol's overhead
    user_key_ = o_.user_key.empty() ? key : o_.user_key;
    tcp_ =
        std::make_unique<testkit::LoopServer>([this](common::net::ConnPtr c) { return Session(c); }, port_);
    auto udp =
        common::net::UDPConn::Listen(tcp_->Executor(), common::AddrPort(common::IP::V4(127, 0, 0, 1), port_));
    if (udp) {
      udp_ = *udp;
      boost::asio::co_spawn(tcp_->Executor(), Datagrams(), boost::asio::detached);
    }
  }
  // The sockets go before the loop they were opened on.
  ~Server() {
    if (!tcp_) return;
    tcp_->Stop();
    relays_.clear();
    udp_.reset();
    tcp_.reset();
  }

  // False for settings the plug-ins refuse, or a port that could not be had.
  bool Ready() const { return tcp_ && tcp_->Listening() && udp_ != nullptr; }
  uint16_t Port() const { return port_; }
  int Accepted() const { return tcp_ ? tcp_->Accepted() : 0; }
  // The user id the last first chunk (or datagram) carried, where the protocol sends one.
  uint32_t SeenUserId() const { return seen_user_id_.load(); }
  // A session that ended on a refused chunk, with the mirror's reason.
  std::string LastError() const {
    std::lock_guard lock(mu_);
    return last_error_;
  }

 private:
  void Fail(const common::Error& e) {
    std::lock_guard lock(mu_);
    last_error_ = e.Text();
  }

  common::net::Task<void> Session(common::net::ConnPtr raw) {
    common::net::ConnPtr c = std::make_shared<obfs::MirrorConn>(raw, o_.obfs, obfs_base_);
    std::vector<uint8_t> iv;
    if (stream_) {
      auto sc = std::make_shared<shadowsocks::shadowstream::Conn>(c, stream_->Stream());
      auto got = co_await sc->ObtainReadIV();
      if (!got) co_return;
      iv = *got;
      c = sc;
    }
    auto ps = std::make_shared<detail::MirrorStream>(
        c, protocol::NewMirror(o_.protocol, proto_base_, iv, user_key_));
    std::vector<uint8_t> head, buf(4096);
    size_t len = 0;
    while ((len = detail::SocksAddrLength(head)) == 0) {
      auto r = co_await ps->Read(buf);
      if (!r) {
        Fail(r.error());
        (void)raw->Close();
        co_return;
      }
      head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    seen_user_id_ = ps->Seen().seen_user_id;
    auto to = len == SIZE_MAX ? std::nullopt : socks5::DecodeAddr(std::span(head).first(len));
    if (!to) {
      (void)raw->Close();
      co_return;
    }
    auto target = co_await testkit::DialTcp(*to);
    if (!target) {
      (void)raw->Close();
      co_return;
    }
    if (head.size() > len) {
      auto w = co_await (*target)->Write(std::span(head).subspan(len));
      if (!w) co_return;
    }
    co_await common::net::Relay(ps, *target);
  }

  common::net::Task<void> Datagrams() {
    auto mirror = protocol::NewMirror(o_.protocol, proto_base_, {}, user_key_);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await udp_->ReadFrom(buf);
      if (!r) co_return;
      std::span<uint8_t> d(buf.data(), r->n);
      if (stream_) {
        auto plain = shadowsocks::shadowstream::UnpackInplace(d, *stream_->Stream());
        if (!plain) continue;
        d = *plain;
      }
      auto payload = mirror->DecodeClientPacket(d);
      if (!payload) continue;
      seen_user_id_ = mirror->seen_user_id;
      const size_t len = detail::SocksAddrLength(*payload);
      if (len == 0 || len == SIZE_MAX) continue;
      auto to = socks5::DecodeAddr(std::span(*payload).first(len));
      if (!to || !to->IsIP()) continue;
      const common::AddrPort client = r->from.ToAddrPort();
      auto& relay = relays_[client];
      if (!relay) {
        auto opened =
            common::net::UDPConn::Listen(tcp_->Executor(), common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
        if (!opened) continue;
        relay = *opened;
        boost::asio::co_spawn(tcp_->Executor(), Replies(relay, client, mirror.get()), boost::asio::detached);
      }
      auto w = co_await relay->WriteTo(std::span(*payload).subspan(len), *to);
      (void)w;
    }
  }

  common::net::Task<void> Replies(common::net::PacketConnPtr relay, common::AddrPort client,
                                  protocol::Mirror* mirror) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await relay->ReadFrom(buf);
      if (!r) co_return;
      const auto from = socks5::AddrFromStdAddrPort(r->from.addr.Unmap(), r->from.port);
      std::vector<uint8_t> framed(from.Bytes().begin(), from.Bytes().end());
      framed.insert(framed.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n));
      const auto sealed = mirror->EncodeServerPacket(framed);
      std::vector<uint8_t> out(sealed.size() + 64);
      std::span<const uint8_t> packet = sealed;
      if (stream_) {
        auto packed = shadowsocks::shadowstream::Pack(out, sealed, *stream_->Stream());
        if (!packed) continue;
        packet = *packed;
      }
      const auto to = common::net::Socksaddr::From(client);
      auto w = co_await udp_->WriteTo(packet, to);
      (void)w;
    }
  }

  ServerOptions o_;
  shadowsocks::core::CipherPtr cipher_;
  std::shared_ptr<const shadowsocks::core::StreamCipher> stream_;
  uint16_t port_ = 0;
  obfs::Base obfs_base_;
  protocol::Base proto_base_;
  std::vector<uint8_t> user_key_;
  std::atomic<uint32_t> seen_user_id_{0};
  mutable std::mutex mu_;
  std::string last_error_;
  std::map<common::AddrPort, common::net::PacketConnPtr> relays_;  // touched on the server's loop only
  std::shared_ptr<common::net::UDPConn> udp_;
  std::unique_ptr<testkit::LoopServer> tcp_;
};

}  // namespace transport::ssr::testutil
