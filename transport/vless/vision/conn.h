// The Vision flow over a VLESS stream, the same at both ends. While the inner TLS handshake runs,
// every write goes out as a padded frame and the peer's frames are parsed; the inner bytes of both
// directions are watched for the TLS version and suite. The first inner application-data record ends
// the padding: with inner TLS 1.3 and a suite other than TLS_AES_128_CCM_8_SHA256 both sides then
// leave the outer TLS (or encryption) layer and copy the inner records on the raw stream below it,
// the reader first taking over what that layer had read ahead; otherwise data goes on plainly
// through the VLESS stream.
//
// One task reads and one writes. The writer switches to the raw stream only after its frame that
// announces the switch has been written and the layer flushed; the reader takes the layer's stores
// only while no read of that layer is in flight.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/net/bufio.h"
#include "common/net/conn.h"
#include "transport/vless/vision/frame.h"

namespace transport::vless::vision {

inline constexpr std::string_view kFlow = "xtls-qvzt-vision";

class Conn final : public common::net::Conn, public common::net::CachedReader {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Conn() override;

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;

  // The raw stream once either side has gone direct, else the VLESS stream.
  common::net::Conn* Upstream() override;
  // Reads come raw from the stream below the outer layer, and nothing read ahead is held.
  bool ReaderReplaceable() const override;
  // What the reader holds read ahead (content of a frame, the outer layer's stores), for a relay
  // that goes on below this stream.
  std::span<uint8_t> TakeCached() override;
  // Frames are still parsed.
  bool ReaderPossiblyReplaceable() const override;
  // Writes go raw to the stream below the outer layer.
  bool WriterReplaceable() const override;
  // Writes are still padded.
  bool WriterPossiblyReplaceable() const;
  // The user id has not been sent yet.
  bool NeedHandshake() const override;
  bool NeedAdditionalReadDeadline() const override { return true; }

 private:
  std::shared_ptr<Impl> impl_;  // held by every pending operation
};

// The Vision stream over `conn` (the VLESS stream), which runs over `carrier`: the stream that holds,
// at its top or below layers whose reads may be bypassed, the TLS or encryption layer to see
// through. Fails when there is none, or when a TLS layer did not negotiate TLS 1.3.
common::Result<std::shared_ptr<Conn>> NewConn(common::net::ConnPtr conn, common::net::ConnPtr carrier,
                                              const UserID& uuid);

}  // namespace transport::vless::vision
