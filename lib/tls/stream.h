// The engine's TLS as a stream over any inner stream: runs the handshake of a Session and then
// reads and writes records. The inner stream is read one record's worth at a time as plaintext is
// asked for, so a caller that leaves TLS mid-stream can take the opened plaintext not yet read and
// the raw bytes not yet opened.
//
// One reader and one writer may run at once. The handshake runs before the first read or write if
// the caller did not run it; a second caller meanwhile waits for it and shares its outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "lib/tls/handshake.h"

namespace lib::tls {

class Session;

// What a TLS stream still held for reading when a caller took it over: plaintext opened but not yet
// read, then raw bytes of the inner stream not yet opened.
struct ReadAhead {
  std::vector<uint8_t> plaintext;
  std::vector<uint8_t> raw;
};

// A takeover refused: a read of the inner stream was in flight, whose bytes would come after the
// ones handed over.
extern const common::Error ErrTakeoverDuringRead;
// A read of a stream whose reading was taken over.
extern const common::Error ErrReadTakenOver;

class Stream final : public common::net::Conn {
 public:
  static common::Result<std::shared_ptr<Stream>> Client(common::net::ConnPtr inner, ClientConfig config);
  static common::Result<std::shared_ptr<Stream>> Server(common::net::ConnPtr inner, ServerConfig config);
  ~Stream() override;

  // Runs the handshake once; later and concurrent calls share its outcome. When `ctx` ends first the
  // inner stream is closed and the context's error returned (a waiting caller's `ctx` only ends its
  // own wait).
  common::net::Task<common::Result<void>> Handshake(common::Context ctx = common::Context::Background());
  // What the handshake settled (complete once Handshake succeeded).
  ConnectionInfo Info() const;
  // TLS 1.3: sends a KeyUpdate now, asking the peer to update too when `request_peer`.
  common::net::Task<common::Result<void>> KeyUpdate(bool request_peer);
  // Caps the plaintext of each record sent.
  void SetMaxFragment(size_t n);

  // Takeover: the opened plaintext not yet read and the raw bytes not yet opened, each handed over
  // as it is at that moment.
  std::vector<uint8_t> TakePendingPlaintext();
  std::vector<uint8_t> TakeUnreadRaw();
  size_t PendingPlaintextSize() const;
  size_t UnreadRawSize() const;
  // Both of the above at once, for a caller that leaves TLS for NetConn(): refused while a read of
  // the inner stream is in flight; later reads fail with ErrReadTakenOver.
  common::Result<ReadAhead> TakeReadAhead();
  const common::net::ConnPtr& NetConn() const;

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;
  // Sends close_notify; the inner stream stays open.
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::net::Conn* Upstream() override;

  struct Impl;

 private:
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lib::tls
