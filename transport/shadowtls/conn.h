// The streams that run after a ShadowTLS handshake: TLS application-data records carrying the data,
// tagged by a challenge on the first record (version 2) or framed under running HMACs (version 3).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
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

// Version 2: data in plain application-data records. Each side's first record starts with the
// challenge; a client (`wait_for_challenge`) drops the cover server's leftover records until the
// server's first one. `raw` was read from `inner` past the handshake; `pending` is data already opened.
common::net::ConnPtr NewV2Conn(common::net::ConnPtr inner, std::array<uint8_t, kChallengeSize> challenge,
                               bool wait_for_challenge, std::vector<uint8_t> raw = {},
                               std::vector<uint8_t> pending = {});

// Version 3: frames under the client's and the server's running HMACs. A client also drops the cover
// server's leftover records, tagged under the server-random HMAC, until the server's first frame.
common::net::ConnPtr NewV3Conn(common::net::ConnPtr inner, SessionKeys keys, bool client,
                               std::vector<uint8_t> raw = {}, std::vector<uint8_t> pending = {});

}  // namespace transport::shadowtls
