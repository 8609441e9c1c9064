// Test-only: a Restls server written from the protocol's public description, for the client's tests.
// It relays the handshake to a cover TLS server, masks the cover server's first encrypted record for a
// client whose session id carries the tag, and hands that client's stream to a handler once its first
// record authenticates over the held Finished. Anyone else is relayed to the cover server untouched.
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
  bool switched = false;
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

// Cover server to client, masking the first encrypted record after its ChangeCipherSpec.
inline common::net::Task<void> CoverToClient(common::net::ConnPtr cover, common::net::ConnPtr client,
                                             Secret secret, std::shared_ptr<Shared> sh) {
  RecordReader reader(cover);
  bool ccs = false, masked = false;
  for (;;) {
    auto rec = co_await reader.Next();
    if (!rec || sh->switched) break;
    auto& r = *rec;
    auto payload = std::span(r).subspan(kHeaderSize);
    if (r[0] == kHandshake && !sh->server_random && payload.size() > 4 && payload[0] == 2) {
      auto hello = lib::tls::ParseServerHello(payload.subspan(4));
      if (hello) sh->server_random = hello->random;
    } else if (r[0] == kChangeCipherSpec) {
      ccs = true;
    } else if (r[0] == kApplicationData && ccs && !masked && sh->server_random) {
      masked = true;
      const Tag mask = ServerAuthMask(secret, *sh->server_random);
      for (size_t i = 0; i < kTagSize && i < payload.size(); ++i) payload[i] ^= mask[i];
    }
    if (!co_await client->Write(r)) break;
  }
  if (!sh->switched) (void)client->Close();
}

inline bool Authenticated(const Secret& secret, std::span<const uint8_t> record) {
  auto payload = record.subspan(kHeaderSize);
  if (record[0] != kHandshake || payload.size() < 4 || payload[0] != 1) return false;
  auto hello = lib::tls::ParseClientHello(payload.subspan(4));
  if (!hello || hello->session_id.size() != kSessionIdSize) return false;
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
  return CRYPTO_memcmp(tag.data(), hello->session_id.data(), kTagSize) == 0;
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
  const bool authed = detail::Authenticated(config.secret, *first);
  auto sh = std::make_shared<detail::Shared>();
  if (!authed) {
    auto rest = reader.TakeBuffered();
    if (!rest.empty() && !co_await c->Write(rest)) {
      (void)client->Close();
      co_return;
    }
    boost::asio::co_spawn(ex, detail::Pipe(c, client), boost::asio::detached);
    co_await detail::Pipe(client, c);
    co_return;
  }
  boost::asio::co_spawn(ex, detail::CoverToClient(c, client, config.secret, sh), boost::asio::detached);
  std::vector<uint8_t> held;
  for (;;) {
    auto rec = co_await reader.Next();
    if (!rec) break;
    if ((*rec)[0] == kApplicationData && sh->server_random) {
      if (held.empty()) {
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
