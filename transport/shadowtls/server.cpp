/*
 * Relays a client's TLS handshake to a real TLS server and watches the records for the point where
 * the client switches to its own data. NewConnection reads the first record, picks the handshake
 * server from it and then forwards client records, while Session::Pump runs beside it and forwards
 * the server's. Both work on one shared Session: Pump leaves there the tags or keys by which
 * NewConnection recognises the switch. The client connection goes to the handler after Pump has
 * ended, so the two never write to it at once.
 */
#include "transport/shadowtls/server.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <optional>

#include "common/net/conn_wrappers.h"
#include "common/net/relay.h"
#include "common/sync/event.h"
#include "transport/shadowtls/codec.h"
#include "transport/shadowtls/conn.h"

namespace transport::shadowtls {

namespace {

using common::net::ConnPtr;
using common::net::Task;

const common::Error ErrVersion("shadow-tls: version must be 1, 2 or 3");
const common::Error ErrNoHandshakeServer("shadow-tls: no handshake server");
const common::Error ErrNoHandler("shadow-tls: no handler");
const common::Error ErrHandshakeEnded("shadow-tls: the handshake ended before the client switched");

// Version 2 keeps the challenge after each record the handshake server sent, since the client
// stops counting wherever its handshake ended.
constexpr size_t kMaxChallenges = 64;

struct Secret {
  std::string user;
  std::string password;
};

}  // namespace

struct Service::Session {
  ConnPtr conn;
  ConnPtr hs;
  RecordReader client;
  RecordReader server;
  int version = 3;
  std::vector<Secret> secrets;
  // Set by Switch before it closes hs, so that Pump can tell this end from a failure of the
  // handshake server.
  bool switched = false;
  // Set on Pump's way out, whatever ended it; after that Pump writes nothing more to the client.
  common::sync::Event pump_done;
  // v1
  bool server_ccs = false;
  bool server_done = false;
  // v2: one running challenge per secret, and the tags it had after each record
  std::vector<RunningHmac> challenges;
  // Each entry pairs an index into secrets with the tag that secret's challenge had after one
  // record.
  std::deque<std::pair<size_t, std::array<uint8_t, kChallengeSize>>> tags;
  // v3
  std::string password;
  // Empty until Pump has seen an acceptable ServerHello; until then no client record can count as
  // a frame.
  std::optional<SessionKeys> keys;
  bool strict = false;
  bool first_record = true;

  Session(ConnPtr c, ConnPtr h, std::vector<uint8_t> buffered)
      : conn(c), hs(h), client(c, std::move(buffered)), server(h) {}

  // The handshake server's records towards the client, until the switch.
  static Task<void> Pump(std::shared_ptr<Session> s) {
    for (;;) {
      auto rec = co_await s->server.Next();
      // A record that arrives after the switch is dropped. If the handshake server ends first,
      // closing the client also wakes NewConnection from its read.
      if (!rec || s->switched) {
        if (!s->switched && !s->server_done) (void)s->conn->Close();
        break;
      }
      auto parsed = NextRecord(*rec);
      if (!parsed || !*parsed) break;
      const Record& r = **parsed;
      std::vector<uint8_t> out;
      if (s->version == 3) {
        // Just the first handshake record is tried as a ServerHello. In strict mode a TLS 1.2
        // answer leaves keys empty, so the session stays a plain relay.
        if (s->first_record && r.type == kHandshake) {
          s->first_record = false;
          auto sh = ReadServerHello(r.payload);
          if (sh && (!s->strict || sh->tls13)) s->keys = NewSessionKeys(s->password, sh->random);
        }
        if (r.type == kApplicationData && s->keys) EncodeRewritten(*s->keys, r.payload, out);
      }
      // Records that were not rewritten go out unchanged. The move may hand the payload's storage
      // to out, so from here on just r.type is used.
      if (out.empty()) out = std::move(*rec);
      auto w = co_await s->conn->Write(out);
      if (!w) {
        (void)s->hs->Close();
        break;
      }
      if (s->version == 1) {
        // In TLS 1.2 the first handshake record after ChangeCipherSpec is Finished. Pump stops
        // there, and NewConnection takes over the connection.
        if (r.type == kChangeCipherSpec) {
          s->server_ccs = true;
        } else if (r.type == kHandshake && s->server_ccs) {
          s->server_done = true;
          break;
        }
      } else if (s->version == 2) {
        for (size_t i = 0; i < s->challenges.size(); ++i) {
          // Hashes the whole record as sent, header included. The digest is taken after each one,
          // so a tag covers all records up to that point.
          s->challenges[i].Update(out);
          auto d = s->challenges[i].Digest();
          std::array<uint8_t, kChallengeSize> tag{};
          std::copy_n(d.begin(), kChallengeSize, tag.begin());
          s->tags.emplace_back(i, tag);
          // With 3 secrets the queue holds up to 192 tags, those of the last 64 records. One tag
          // is added at a time, so removing one is enough.
          if (s->tags.size() > kMaxChallenges * s->challenges.size()) s->tags.pop_front();
        }
      }
    }
    s->pump_done.Set();
  }

  // Stops the handshake server's side; once its last record is out, the client is ours alone.
  Task<void> Switch() {
    // Has to precede the close: Pump's read then fails with switched set, and Pump leaves the
    // client connection open.
    switched = true;
    (void)hs->Close();
    (void)co_await pump_done.Wait();
  }

  Task<void> End() {
    (void)hs->Close();
    (void)conn->Close();
    (void)co_await pump_done.Wait();
  }
};

common::Result<std::shared_ptr<Service>> Service::New(ServiceConfig config) {
  if (config.version < 1 || config.version > 3) return common::Fail(ErrVersion);
  // Needed even when each name has its own entry: input that is not TLS goes to this server, and
  // entries without a dialer borrow this one.
  if (!config.handshake.dialer || config.handshake.host.empty()) return common::Fail(ErrNoHandshakeServer);
  if (!config.handler) return common::Fail(ErrNoHandler);
  return std::shared_ptr<Service>(new Service(std::move(config)));
}

Task<common::Result<void>> Service::NewConnection(common::Context ctx, ConnPtr conn) {
  RecordReader first_reader(conn);
  auto first = co_await first_reader.Next();
  if (!first && first.error().Is(ErrBadRecord)) {
    // Not TLS at all: the handshake server answers it as it would.
    auto hs = co_await config_.handshake.dialer(ctx, config_.handshake.host, config_.handshake.port);
    if (!hs) {
      (void)conn->Close();
      co_return common::Fail(hs.error());
    }
    // The bytes already read are put back in front of the connection, so the handshake server sees
    // the input from its first byte.
    auto cached = common::net::NewCachedConn(conn, first_reader.TakeBuffered());
    co_await common::net::Relay(cached, *hs);
    co_return common::Result<void>();
  }
  if (!first) {
    (void)conn->Close();
    co_return common::Fail(first.error());
  }
  // A first record that is no ClientHello is not an error here: it gives an empty name and no
  // authentication.
  auto hello = ReadClientHello(*first);
  const std::string sni = hello ? hello->server_name : std::string();

  std::vector<Secret> secrets;
  // The order matters, because the challenges and tags refer to secrets by index.
  if (!config_.password.empty()) secrets.push_back({"", config_.password});
  for (const User& u : config_.users) secrets.push_back({u.name, u.password});

  std::optional<Secret> authed;
  // Version 3 is decided by the hello alone, and the first matching secret wins. Version 2 has to
  // wait for a tag in the client's data.
  if (config_.version == 3 && hello) {
    for (const Secret& s : secrets) {
      if (VerifySessionId(hello->message, s.password)) {
        authed = s;
        break;
      }
    }
  }

  // target may point at wildcard, so wildcard is declared at this level to outlive the dial.
  const HandshakeOptions* target = &config_.handshake;
  HandshakeOptions wildcard;
  // The table comes before the wildcard, and the default is what remains. With All, a name outside
  // the table such as a.example gives {a.example, 443} with the default dialer.
  if (auto it = config_.handshake_for_server_name.find(sni);
      !sni.empty() && it != config_.handshake_for_server_name.end()) {
    target = &it->second;
  } else if (!sni.empty() && (config_.wildcard_sni == WildcardSNI::All ||
                              (config_.wildcard_sni == WildcardSNI::Authed && authed))) {
    wildcard = {sni, 443, config_.handshake.dialer};
    target = &wildcard;
  }
  HandshakeDialer dialer = target->dialer ? target->dialer : config_.handshake.dialer;
  auto hs = co_await dialer(ctx, target->host, target->port);
  if (!hs) {
    (void)conn->Close();
    co_return common::Fail(hs.error());
  }
  ConnPtr hs_conn = *hs;
  if (auto w = co_await hs_conn->Write(*first); !w) {
    (void)conn->Close();
    (void)hs_conn->Close();
    co_return common::Fail(w.error());
  }
  if (config_.version == 3 && !authed) {
    // Not one of ours: the handshake server serves it, byte for byte.
    auto cached = common::net::NewCachedConn(conn, first_reader.TakeBuffered());
    co_await common::net::Relay(cached, hs_conn);
    co_return common::Result<void>();
  }

  // Bytes read past the first record move into the session's reader; without them the client's
  // next record would be cut.
  auto s = std::make_shared<Session>(conn, hs_conn, first_reader.TakeBuffered());
  s->version = config_.version;
  s->secrets = secrets;
  s->strict = config_.strict_mode;
  if (authed) s->password = authed->password;
  if (config_.version == 2) {
    for (const Secret& sec : secrets) s->challenges.emplace_back(sec.password);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The coroutine holds its own reference to the session. The exits below that stop the relay wait
  // for pump_done before they go on.
  boost::asio::co_spawn(ex, Session::Pump(s), boost::asio::detached);

  bool client_ccs = false;
  for (;;) {
    auto rec = co_await s->client.Next();
    if (!rec) {
      co_await s->End();
      co_return common::Result<void>();
    }
    // Next returned exactly one complete record, so parsing it again succeeds.
    auto parsed = NextRecord(*rec);
    const Record& r = **parsed;
    if (config_.version == 2 && r.type == kApplicationData && r.payload.size() >= kChallengeSize) {
      std::optional<size_t> match;
      // Compares with all kept tags, since the client may have stopped counting some records ago.
      // If two secrets share a password, the later one is chosen.
      for (const auto& [i, tag] : s->tags) {
        if (CRYPTO_memcmp(tag.data(), r.payload.data(), kChallengeSize) == 0) match = i;
      }
      if (match) {
        std::array<uint8_t, kChallengeSize> mine{};
        std::copy_n(r.payload.begin(), kChallengeSize, mine.begin());
        std::vector<uint8_t> pending(r.payload.begin() + kChallengeSize, r.payload.end());
        // Waits for Pump first, or a late handshake record could land among the data records.
        co_await s->Switch();
        // The client's own tag is passed on to open the server's first record. Waiting is off, as
        // the client's challenge was already removed here.
        auto data = NewV2Conn(conn, mine, false, s->client.TakeBuffered(), std::move(pending));
        co_await config_.handler(ctx, data, s->secrets[*match].user);
        (void)data->Close();
        co_return common::Result<void>();
      }
    }
    if (config_.version == 3 && r.type == kApplicationData && s->keys) {
      // A match advances the client HMAC, so the stream built below expects the second frame. A
      // mismatch leaves it alone, and the record is forwarded like any other.
      if (VerifyFrame(s->keys->client, r.payload)) {
        std::vector<uint8_t> pending(r.payload.begin() + kHmacSize, r.payload.end());
        co_await s->Switch();
        // Moved out after Switch because Pump also uses s->keys.
        SessionKeys keys = std::move(*s->keys);
        auto data = NewV3Conn(conn, std::move(keys), false, s->client.TakeBuffered(), std::move(pending));
        // authed is set here: version 3 clients without it were relayed above and never reach this
        // loop.
        co_await config_.handler(ctx, data, authed->user);
        (void)data->Close();
        co_return common::Result<void>();
      }
    }
    if (auto w = co_await hs_conn->Write(*rec); !w) {
      co_await s->End();
      co_return common::Result<void>();
    }
    if (config_.version == 1) {
      // Mirrors Pump's test on the client's side: the handshake record after ChangeCipherSpec is
      // forwarded, then the loop ends.
      if (r.type == kChangeCipherSpec) {
        client_ccs = true;
      } else if (r.type == kHandshake && client_ccs) {
        break;
      }
    }
  }
  // Version 1: the client has finished; the data follows once the server has too.
  (void)co_await s->pump_done.Wait();
  // Pump also ends on errors, so its end alone does not prove that the server finished.
  if (!s->server_done) {
    co_await s->End();
    co_return common::Fail(ErrHandshakeEnded);
  }
  (void)hs_conn->Close();
  // Version 1 data has no record framing, so the buffered bytes and the connection are handed over
  // as they are.
  auto data = common::net::NewCachedConn(conn, s->client.TakeBuffered());
  co_await config_.handler(ctx, data, "");
  (void)data->Close();
  co_return common::Result<void>();
}

}  // namespace transport::shadowtls
