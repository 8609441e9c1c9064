// Test-only: a Restls server written from the protocol's public description, for the client's tests.
// It relays the handshake to a cover TLS server and masks the cover server's first encrypted record
// for a client that proved itself: with TLS 1.3 by the tag over its key shares in the session id, with
// TLS 1.2 by the tag over the point of its ClientKeyExchange and over its offered ticket (the ticket
// alone when the cover server resumes the session). That client's stream goes to a handler once its
// first record authenticates, over its held Finished with TLS 1.3 and on a resumed session. Anyone else is
// relayed to the cover server untouched.
#pragma once

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "lib/tls/consts.h"
#include "lib/tls/messages.h"
#include "transport/restls/codec.h"
#include "transport/restls/conn.h"

namespace transport::restls::testutil {

struct TestServerConfig {
  Secret secret{};
  std::function<common::net::Task<common::Result<common::net::ConnPtr>>()> dial_cover;
  std::function<common::net::Task<void>(common::net::ConnPtr)> handler;
};

namespace detail {

struct Shared {
  std::optional<std::array<uint8_t, 32>> server_random;
  std::optional<bool> tls12;  // known from the cover server's ServerHello
  bool tag13 = false;         // the session id carries the TLS 1.3 tag
  std::vector<uint8_t> session_id;
  bool ticket_offered = false;  // TLS 1.2
  bool ticket_ok = false;       // TLS 1.2: no ticket offered, or its tag holds
  bool resumed = false;         // TLS 1.2: the cover server took the ticket
  Tag kx_tag{};                 // TLS 1.2: the tag the ClientKeyExchange must match
  bool kx_ok = false;
  bool switched = false;
  bool ClientOk() const {
    if (!tls12) return false;
    if (!*tls12) return tag13;
    return ticket_ok && (resumed ? ticket_offered : kx_ok);
  }
};

inline common::net::Task<void> Pipe(common::net::ConnPtr from, common::net::ConnPtr to) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    std::span<const uint8_t> chunk(buf.data(), *n);
    if (!co_await to->Write(chunk)) break;
  }
  (void)to->Close();
  (void)from->Close();
}

// Cover server to client, masking the first encrypted record after its ChangeCipherSpec
// (EncryptedExtensions with TLS 1.3, Finished with TLS 1.2).
inline common::net::Task<void> CoverToClient(common::net::ConnPtr cover, common::net::ConnPtr client,
                                             Secret secret, std::shared_ptr<Shared> sh) {
  RecordReader reader(cover);
  HandshakeReader messages;
  bool ccs = false, masked = false;
  for (;;) {
    auto rec = co_await reader.Next();
    if (!rec || sh->switched) break;
    auto& r = *rec;
    auto payload = std::span(r).subspan(kHeaderSize);
    if (r[0] == kHandshake && !sh->server_random) {
      messages.Feed(payload);
      auto m = messages.Next();
      if (m && *m && (*m)->type == uint8_t(lib::tls::HandshakeType::kServerHello)) {
        auto hello = lib::tls::ParseServerHello((*m)->body);
        if (hello) {
          sh->server_random = hello->random;
          sh->tls12 = hello->Find(lib::tls::ext::kSupportedVersions) == nullptr;
          sh->resumed = *sh->tls12 && !sh->session_id.empty() && hello->session_id == sh->session_id;
        }
      }
    } else if (r[0] == kChangeCipherSpec) {
      ccs = true;
    } else if (ccs && !masked && sh->ClientOk() && r[0] == (*sh->tls12 ? kHandshake : kApplicationData)) {
      masked = true;
      const Tag mask = ServerAuthMask(secret, *sh->server_random);
      for (size_t i = 0; i < kTagSize && i < payload.size(); ++i) payload[i] ^= mask[i];
    }
    if (!co_await client->Write(r)) break;
  }
  if (!sh->switched) (void)client->Close();
}

// Reads the session id of the client's hello for both forms.
inline void CheckHello(const Secret& secret, std::span<const uint8_t> record, Shared& sh) {
  auto payload = record.subspan(kHeaderSize);
  if (record[0] != kHandshake || payload.size() < 4 || payload[0] != 1) return;
  auto hello = lib::tls::ParseClientHello(payload.subspan(4));
  if (!hello || hello->session_id.size() != kSessionIdSize) return;
  std::vector<lib::tls::KeyShareEntry> entries;
  if (const auto* ks = hello->Find(lib::tls::ext::kKeyShare)) {
    auto parsed = lib::tls::read::KeyShares(ks->data);
    if (parsed) entries = std::move(*parsed);
  }
  std::vector<KeyShare> shares;
  for (const auto& e : entries) shares.push_back({e.group, e.key_exchange});
  std::vector<std::span<const uint8_t>> ids;
  if (const auto* psk = hello->Find(lib::tls::ext::kPreSharedKey); psk && psk->data.size() >= 2) {
    auto list = std::span<const uint8_t>(psk->data).subspan(2);
    while (list.size() >= 2) {
      const size_t n = size_t{list[0]} << 8 | list[1];
      if (list.size() < 2 + n + 4) break;
      ids.push_back(list.subspan(2, n));
      list = list.subspan(2 + n + 4);
    }
  }
  const Tag tag = SessionIdTag(secret, shares, ids);
  sh.tag13 = CRYPTO_memcmp(tag.data(), hello->session_id.data(), kTagSize) == 0;
  std::copy_n(hello->session_id.begin(), kTagSize, sh.kx_tag.begin());
  sh.session_id = hello->session_id;
  const auto* ticket = hello->Find(lib::tls::ext::kSessionTicket);
  if (!ticket || ticket->data.empty()) {
    sh.ticket_ok = true;
  } else {
    sh.ticket_offered = true;
    const Tag t = TicketTag(secret, ticket->data);
    sh.ticket_ok = CRYPTO_memcmp(t.data(), hello->session_id.data() + kTagSize, kTagSize) == 0;
  }
}

}  // namespace detail

// Serves one client connection.
inline common::net::Task<void> ServeRestls(common::net::ConnPtr client, TestServerConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  RecordReader reader(client);
  auto first = co_await reader.Next();
  if (!first) {
    (void)client->Close();
    co_return;
  }
  auto cover = co_await config.dial_cover();
  if (!cover) {
    (void)client->Close();
    co_return;
  }
  common::net::ConnPtr c = *cover;
  if (!co_await c->Write(*first)) {
    (void)client->Close();
    co_return;
  }
  auto sh = std::make_shared<detail::Shared>();
  detail::CheckHello(config.secret, *first, *sh);
  boost::asio::co_spawn(ex, detail::CoverToClient(c, client, config.secret, sh), boost::asio::detached);
  HandshakeReader messages;
  bool client_ccs = false;
  std::vector<uint8_t> held;
  for (;;) {
    auto rec = co_await reader.Next();
    if (!rec) break;
    const uint8_t type = (*rec)[0];
    if (type == kChangeCipherSpec) client_ccs = true;
    if (type == kHandshake && !client_ccs) {
      messages.Feed(std::span<const uint8_t>(*rec).subspan(kHeaderSize));
      for (;;) {
        auto m = messages.Next();
        if (!m || !*m) break;
        if ((*m)->type != uint8_t(lib::tls::HandshakeType::kClientKeyExchange)) continue;
        auto point = ClientKeyExchangePoint((*m)->body);
        if (!point) continue;
        const Tag t = KeyExchangeTag(config.secret, *point);
        sh->kx_ok = CRYPTO_memcmp(t.data(), sh->kx_tag.data(), kTagSize) == 0;
      }
    }
    // A resumed TLS 1.2 session: the client's Finished is held, as with TLS 1.3.
    if (type == kHandshake && client_ccs && held.empty() && sh->resumed && sh->ClientOk()) {
      held = std::move(*rec);
      continue;
    }
    if (type == kApplicationData && !sh->ClientOk()) {
      // Not ours: a plain relay from here on.
      if (!co_await c->Write(*rec)) break;
      auto rest = reader.TakeBuffered();
      if (!rest.empty() && !co_await c->Write(rest)) break;
      co_await detail::Pipe(client, c);
      co_return;
    }
    if (type == kApplicationData) {
      // TLS 1.3: the client's Finished is held, and the next record must authenticate over it.
      if (!*sh->tls12 && held.empty()) {
        held = std::move(*rec);
        continue;
      }
      Direction receive(config.secret, *sh->server_random, true);
      auto opened = receive.Open(std::span<const uint8_t>(*rec).subspan(kHeaderSize), held);
      if (opened) {
        sh->switched = true;
        (void)c->Close();
        ConnParams p{Direction(config.secret, *sh->server_random, false),
                     std::move(receive),
                     {},
                     {},
                     reader.TakeBuffered(),
                     std::move(opened->data),
                     opened->command.responses,
                     {}};
        common::net::ConnPtr conn = NewConn(client, std::move(p));
        co_await config.handler(std::move(conn));
        co_return;
      }
      // Not ours after all: the cover server gets everything from here on.
      rec->insert(rec->begin(), held.begin(), held.end());
      if (!co_await c->Write(*rec)) break;
      auto rest = reader.TakeBuffered();
      if (!rest.empty() && !co_await c->Write(rest)) break;
      co_await detail::Pipe(client, c);
      co_return;
    }
    if (!co_await c->Write(*rec)) break;
  }
  (void)client->Close();
  (void)c->Close();
}

}  // namespace transport::restls::testutil
