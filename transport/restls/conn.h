// The stream after a Restls handshake: the caller's data in authenticated application records, the
// leading records shaped by a script, and the response records a peer's command asks for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/restls/codec.h"

namespace transport::restls {

// Reads whole TLS records from a connection; bytes read past the last record stay buffered.
class RecordReader {
 public:
  explicit RecordReader(common::net::ConnPtr conn, std::vector<uint8_t> buffered = {})
      : conn_(std::move(conn)), buf_(std::move(buffered)) {}
  // The next record, header included.
  common::net::Task<common::Result<std::vector<uint8_t>>> Next();
  std::vector<uint8_t> TakeBuffered() { return std::exchange(buf_, {}); }
  const common::net::ConnPtr& Conn() const { return conn_; }

 private:
  common::net::ConnPtr conn_;
  std::vector<uint8_t> buf_;
};

struct ConnParams {
  Direction send;
  Direction receive;
  std::vector<ScriptLine> script;       // shapes the first records sent
  std::vector<uint8_t> first_prefix;    // covered by the first record sent (the client's Finished)
  std::vector<uint8_t> raw;             // read from `inner` past the handshake
  std::vector<uint8_t> pending;         // data already opened
  uint8_t owed_responses = 0;           // records the peer's last command still asks for
  std::vector<uint8_t> receive_prefix;  // covered by the first record received (a server's view)
};

// Response records a peer asks for are sent as soon as its record is read.
common::net::ConnPtr NewConn(common::net::ConnPtr inner, ConnParams params);

}  // namespace transport::restls
