// The engine's TLS stream (TLS 1.2 and 1.3, client and server) over any engine stream. The TLS library
// only sees memory buffers; every socket read and write goes through the inner connection, fed one
// whole record at a time, so that the bytes not yet decrypted and the plaintext not yet read can be
// handed to a caller that stops using TLS mid-stream.
//
// Reads and writes may run concurrently from two tasks (one reader, one writer). A handshake runs
// before the first read or write if the caller did not run one; a second caller meanwhile waits for
// it and shares its outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/config.h"

struct ssl_session_st;

namespace lib::tls {
struct ReadAhead;
}

namespace component::tls {

// "tls: protocol is shutdown": a write after CloseWrite.
extern const common::Error ErrShutdown;
// Returned by the dial of a client configured with an ECH list, which this stream cannot offer.
extern const common::Error ErrECHUnsupported;
// Returned for a server configured with ECH keys: this stream cannot decrypt ECH and will not
// serve without it.
extern const common::Error ErrECHServerUnsupported;

// Resumable client sessions, keyed by server name (the peer address when there is none), least
// recently used evicted first.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64);
  ~ClientSessionCache();
  ClientSessionCache(const ClientSessionCache&) = delete;
  ClientSessionCache& operator=(const ClientSessionCache&) = delete;

  size_t Size() const;

  using Session = std::shared_ptr<ssl_session_st>;
  // The session stored for `key` (now the most recently used), or null.
  Session Get(const std::string& key);
  void Put(const std::string& key, Session session);
  void Remove(const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity = 64);

class TlsConn final : public common::net::Conn {
 public:
  // The settings are copied. Fails on settings that cannot work (no name and no skip-verify for a
  // client, an ECH list or ECH keys, no certificate source for a server).
  static common::Result<std::shared_ptr<TlsConn>> Client(common::net::ConnPtr inner, const Config& config);
  static common::Result<std::shared_ptr<TlsConn>> Server(common::net::ConnPtr inner, const Config& config);
  ~TlsConn() override;

  // Runs the handshake once; later and concurrent calls return its outcome. When `ctx` ends first,
  // the inner connection is closed and the context's error returned (a waiting caller's own `ctx`
  // only ends its wait).
  common::net::Task<common::Result<void>> Handshake(common::Context ctx);

  ConnectionState State() const;
  std::string NegotiatedProtocol() const;
  uint16_t Version() const;
  // RFC 5705 / RFC 8446 exporter. `context` absent and empty differ in TLS 1.2.
  common::Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                            std::optional<std::span<const uint8_t>> context,
                                                            size_t length) const;

  // Takeover: the plaintext decrypted but not yet read, and the raw bytes read from the inner
  // connection but not yet decrypted. Each call hands over what is buffered at that moment; a caller
  // that takes both stops using this stream for reading and goes on with NetConn().
  std::vector<uint8_t> TakeBufferedPlaintext();
  std::vector<uint8_t> TakeRawInput();
  // Sizes of the same, without taking.
  size_t BufferedPlaintextSize() const;
  size_t RawInputSize() const;
  // Both of the above at once, for a caller that leaves TLS for NetConn(): refused while a read of
  // the inner connection is in flight (lib::tls::ErrTakeoverDuringRead); later reads fail with
  // lib::tls::ErrReadTakenOver.
  common::Result<lib::tls::ReadAhead> TakeReadAhead();
  // A read returns the plaintext of every record already held, up to the buffer's size; a caller
  // that may take the stream over (the records after some point are not this session's) asks for
  // one record per read instead, so that nothing past the point is decrypted; so does one that
  // judges what the peer's first record holds.
  void SetOneRecordPerRead(bool on = true);

  const common::net::ConnPtr& NetConn() const;

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;
  // Sends close_notify; the inner connection stays open in both directions.
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::net::Conn* Upstream() override;

  struct Impl;

 private:
  explicit TlsConn(std::shared_ptr<Impl> impl);
  static common::Result<std::shared_ptr<TlsConn>> New(common::net::ConnPtr inner, const Config& config,
                                                      bool is_client);
  // Shared with every pending operation, which holds it until it ends.
  std::shared_ptr<Impl> impl_;
};

using TlsConnPtr = std::shared_ptr<TlsConn>;

}  // namespace component::tls
