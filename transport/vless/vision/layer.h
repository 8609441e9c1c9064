// What the Vision flow needs of the secure layer it rides on (a TLS stream of either kind, or the
// VLESS encryption stream): the stream below it, its handshake state, and its two read-ahead stores,
// which Vision takes over when it leaves the layer for the raw stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace transport::vless::vision {

// What a layer still held for reading when Vision left it: `plaintext` decrypted but not yet read,
// then `raw` read from the stream below but not yet decrypted. Both come before any later byte of
// the stream below.
struct ReadAhead {
  std::vector<uint8_t> plaintext;
  std::vector<uint8_t> raw;
};

class OuterLayer {
 public:
  virtual ~OuterLayer() = default;

  // The stream under the layer, which Vision reads and writes directly after the switch.
  virtual common::net::ConnPtr NetConn() const = 0;

  struct TlsState {
    bool handshake_complete = false;
    uint16_t version = 0;  // negotiated; 0 before the handshake is complete
  };
  // A TLS layer's state; none for a layer that needs no check (the encryption stream).
  virtual std::optional<TlsState> Tls() const = 0;

  // Hands over both read-ahead stores at once and ends reading through the layer: its later reads
  // fail instead of consuming bytes of the stream below. Refused while a read of the layer is in
  // flight, since that read's bytes would come after the ones handed over.
  virtual common::Result<ReadAhead> TakeReadAhead() = 0;

  // Completes once every record written through the layer so far is on NetConn(), so that raw
  // writes after it cannot overtake them.
  virtual common::net::Task<common::Result<void>> Flush() = 0;
};

// The layer `conn` is, when it is one: a stream implementing OuterLayer itself, or the OpenSSL TLS
// stream, the engine's TLS stream or the VLESS encryption stream seen through an adapter; null for
// any other stream. The result does not own
// `conn`, which must outlive it.
std::shared_ptr<OuterLayer> AsOuterLayer(common::net::Conn* conn);

}  // namespace transport::vless::vision
