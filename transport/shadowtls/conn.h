// The streams that run after a ShadowTLS handshake: TLS application-data records carrying the data,
// tagged by a challenge on the first record (version 2) or framed under running HMACs (version 3).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn_wrappers.h"
#include "transport/shadowtls/codec.h"

namespace transport::shadowtls {

// "shadow-tls: bad record mac": a version 3 frame whose tag does not match.
extern const common::Error ErrBadRecordMac;

// Reads whole TLS records from a connection; bytes read past the last record stay buffered.
class RecordReader {
 public:
  explicit RecordReader(common::net::ConnPtr conn, std::vector<uint8_t> buffered = {})
      : conn_(std::move(conn)), buf_(std::move(buffered)) {}
  // The next record, header included.
  common::net::Task<common::Result<std::vector<uint8_t>>> Next();
  // The bytes read but not yet returned.
  std::vector<uint8_t> TakeBuffered();
  const common::net::ConnPtr& Conn() const { return conn_; }

 private:
  common::net::ConnPtr conn_;
  std::vector<uint8_t> buf_;
};

// Base of both record streams: a plaintext queue fed by records from the inner connection.
class RecordConn : public common::net::ForwardingConn {
 public:
  RecordConn(common::net::ConnPtr inner, std::vector<uint8_t> raw, std::vector<uint8_t> pending)
      : common::net::ForwardingConn(inner),
        reader_(std::move(inner), std::move(raw)),
        pending_(std::move(pending)) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 protected:
  // The data of one record; empty to skip it.
  virtual common::Result<std::vector<uint8_t>> Open(const Record& record) = 0;
  // Appends the records for `data` (at most kMaxFrameData bytes).
  virtual void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) = 0;
  common::net::Task<void> SendAlert();

 private:
  RecordReader reader_;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
  bool writing_ = false;
};

// Version 2: data in plain application-data records. Each side's first record starts with the
// challenge; a client drops the cover server's leftover records until the server's first one.
class V2Conn final : public RecordConn {
 public:
  V2Conn(common::net::ConnPtr inner, std::array<uint8_t, kChallengeSize> challenge, bool wait_for_challenge,
         std::vector<uint8_t> raw = {}, std::vector<uint8_t> pending = {})
      : RecordConn(std::move(inner), std::move(raw), std::move(pending)),
        challenge_(challenge),
        waiting_(wait_for_challenge) {}

 protected:
  common::Result<std::vector<uint8_t>> Open(const Record& record) override;
  void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) override;

 private:
  std::array<uint8_t, kChallengeSize> challenge_;
  bool waiting_;
  bool sent_ = false;
};

// Version 3: frames under the client's and the server's running HMACs. A client also drops the
// cover server's leftover records, tagged under the server-random HMAC, until the server's first frame.
class V3Conn final : public RecordConn {
 public:
  V3Conn(common::net::ConnPtr inner, SessionKeys keys, bool client, std::vector<uint8_t> raw = {},
         std::vector<uint8_t> pending = {})
      : RecordConn(std::move(inner), std::move(raw), std::move(pending)),
        keys_(std::move(keys)),
        client_(client) {}

 protected:
  common::Result<std::vector<uint8_t>> Open(const Record& record) override;
  void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) override;

 private:
  SessionKeys keys_;
  bool client_;
  bool leftovers_ = true;
};

}  // namespace transport::shadowtls
