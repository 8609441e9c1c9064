/*
 * Serves classic Shadowsocks by plugging a cipher into the socket code of detail::Listen through
 * hooks. A TCP connection passes HandleConn, which checks the salt, decrypts the target address
 * and gives the rest of the stream to the common inbound handler. A datagram is decrypted by the
 * read face, split into target and payload by ClassicReceiver and sent to the tunnel, and answers
 * return through ClassicPacket. The cipher and the salt filter are shared by the connections of
 * one server.
 */
#include "listener/shadowsocks/classic.h"

#include <chrono>
#include <vector>

#include "common/convert/url.h"
#include "common/net/conn_wrappers.h"
#include "common/runtime.h"
#include "listener/inbound_handler/handler.h"
#include "listener/metadata/builders.h"
#include "listener/serve/packet.h"
#include "listener/shadowsocks/multi.h"
#include "listener/shadowsocks/service.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/method/salt_filter.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/stream.h"

namespace listener::shadowsocks {

namespace {

using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Task;

// Reads and drops what a client whose request did not decode sends, until the deadline.
Task<void> Ignore(common::net::Conn& conn) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // The data is never looked at; the loop ends when a read fails. HandleConn leaves the
    // handshake deadline on the raw connection, which bounds this wait.
    auto n = co_await conn.Read(buf);
    if (!n) co_return;
  }
}

using SaltFilterPtr = std::shared_ptr<transport::shadowsocks::method::SaltFilter>;

// The salt size of an AEAD cipher, whose streams must not repeat one; 0 for the others.
size_t StreamSalt(const transport::shadowsocks::core::Cipher& cipher) {
  const auto* aead = dynamic_cast<const transport::shadowsocks::core::AeadCipher*>(&cipher);
  return aead ? aead->Aead()->SaltSize() : 0;
}

// A replayed AEAD salt is refused before the stream is opened; a salt is remembered once its
// request has decrypted.
Task<void> HandleConn(transport::shadowsocks::core::CipherPtr cipher, SaltFilterPtr salts,
                      inbound_handler::ListenerHandlerPtr handler, ConnPtr raw,
                      listener::metadata::Additions additions) {
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  (void)raw->SetReadDeadline(deadline);
  // With a salt size of 0 the vector stays empty, and both the early read and the salt filter are
  // skipped.
  std::vector<uint8_t> salt(StreamSalt(*cipher));
  bool replayed = false;
  ConnPtr in = raw;
  if (!salt.empty()) {
    auto got = co_await transport::socks5::ReadFull(*raw, salt);
    // A salt that could not be read in full is treated like a repeated one: no decryption is tried
    // and the connection goes to the drain below. The bytes already read are put back in front of
    // the stream, since the cipher has to read the salt itself.
    replayed = !got || salts->Seen(salt);
    in = common::net::NewCachedConn(raw, salt);
  }
  ConnPtr conn = common::net::NewDeadlineConn(cipher->StreamConn(in));
  (void)conn->SetReadDeadline(deadline);
  std::optional<common::net::Socksaddr> target;
  if (!replayed) {
    auto addr = co_await transport::socks5::ReadAddr0(*conn);
    if (addr) target = transport::socks5::DecodeAddr(*addr);
    // Seen ran before the address was decrypted, so two connections with the same salt can both
    // have passed it. Add decides between them: the one for which it returns false loses its
    // target. Adding this late also keeps the salts of undecodable requests out of the filter.
    if (target && !salt.empty() && !salts->Add(salt)) target.reset();
  }
  if (!target) {
    // Reading goes on from the raw connection, because the cipher stream may have failed already.
    // Nothing is sent back, so a repeated salt and an unreadable address end the same way.
    co_await Ignore(*raw);
    (void)conn->Close();
    co_return;
  }
  (void)raw->SetReadDeadline({});
  (void)conn->SetReadDeadline({});
  // Both deadlines were lifted just before, otherwise the handshake limit would cut off the
  // relayed stream.
  co_await handler->HandleSocket(std::move(*target), std::move(conn), std::move(additions));
}

// Replies go out through the encrypting packet connection, led by the address they come from.
class ClassicPacket final : public serve::SocketPacket {
 public:
  using SocketPacket::SocketPacket;
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr& from) override {
    auto addr = transport::socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return common::Fail(inbound_handler::ErrAddressInvalid);
    // The datagram is the SOCKS address followed by the payload. For an IPv4 source the address
    // takes 1 + 4 + 2 = 7 bytes, so 100 bytes of data make 107 bytes before encryption.
    std::vector<uint8_t> framed(addr->Bytes().begin(), addr->Bytes().end());
    framed.insert(framed.end(), data.begin(), data.end());
    co_return co_await Reply(framed);
  }
};

class ClassicReceiver final : public detail::Receiver {
 public:
  ClassicReceiver(PacketConnPtr face, constant::Tunnel* tunnel, listener::metadata::Additions additions)
      : face_(std::move(face)), tunnel_(tunnel), additions_(std::move(additions)) {}

  void Packet(common::net::PacketConn::WaitReadResult r) override {
    auto target = transport::socks5::SplitAddr(r.data);
    // A datagram without a readable address is dropped. Its buffer has to be released here, since
    // no packet object takes over the release callback.
    if (!target) {
      if (r.release) r.release();
      return;
    }
    // The payload is a view into the received buffer, not a copy: with an IPv4 target it starts at
    // offset 7. The packet therefore takes the release callback along with it.
    std::span<uint8_t> payload = r.data.subspan(target->size());
    auto packet = std::make_shared<ClassicPacket>(face_, r.from, payload, std::move(r.release));
    auto [p, metadata] =
        listener::metadata::NewPacket(*target, packet, constant::Type::ShadowSocks, additions_);
    tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
  }
  // Nothing to do: this receiver keeps no sessions, and the sockets are closed by the listener.
  void Close() override {}

 private:
  PacketConnPtr face_;
  constant::Tunnel* tunnel_;
  listener::metadata::Additions additions_;
};

}  // namespace

// The tunnel is kept as a plain pointer in the handler config and in the receivers, so it must
// outlive the listener. An unknown cipher or bad handler settings are reported before a socket is
// opened.
Task<Result<ListenerPtr>> NewClassic(config::ShadowsocksServer cfg, constant::Tunnel& tunnel,
                                     listener::metadata::Additions additions) {
  auto cipher = transport::shadowsocks::core::PickCipher(cfg.Cipher, {}, cfg.Password);
  if (!cipher) co_return common::Fail(cipher.error());
  inbound_handler::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::ShadowSocks;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;
  auto handler = inbound_handler::NewListenerHandler(std::move(hc));
  if (!handler) co_return common::Fail(handler.error());

  detail::Hooks hooks;
  hooks.config = cfg.String();
  hooks.udp = cfg.Udp;
  // One filter for the whole server, so a salt used on one connection is recognised on another.
  auto salts = std::make_shared<transport::shadowsocks::method::SaltFilter>();
  hooks.conn = [c = *cipher, salts, h = *handler, additions](ConnPtr conn) {
    return HandleConn(c, salts, h, std::move(conn), additions);
  };
  // The receiver gets this same face, so reads are decrypted and replies encrypted by one packet
  // connection.
  hooks.read_face = [c = *cipher](PacketConnPtr socket) { return c->PacketConn(std::move(socket)); };
  constant::Tunnel* t = &tunnel;
  hooks.receiver = [t, additions](PacketConnPtr, PacketConnPtr face, const boost::asio::any_io_executor&) {
    return std::make_shared<ClassicReceiver>(std::move(face), t, additions);
  };
  auto l = co_await detail::Listen(cfg.Listen, std::move(hooks));
  co_return l;
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = common::convert::Url::Parse(text);
  if (!u) return common::Fail(u.error());
  SSURL out;
  out.Listen = u->host;
  // Without user information Cipher and Password stay empty, which the caller has to expect.
  if (u->has_user) {
    out.Cipher = u->user;
    out.Password = u->password;
  }
  return out;
}

}  // namespace listener::shadowsocks
