// The reading side of the record layer without I/O: raw bytes go in (Space, Commit), decrypted bytes
// come out (Deliver). Holds the raw bytes read ahead and the decrypted bytes of a record that did
// not fit the caller's buffer, both of which a caller taking the stream over can drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/buf/allocator.h"
#include "common/error.h"
#include "transport/vless/encryption/cipher.h"

namespace transport::vless::encryption {

class RecordReader {
 public:
  // `peer` may come later (SetPeer); `padding`: sealed handshake padding of that many bytes comes
  // before the first record. `united_key` renews the cipher when its counter runs out.
  RecordReader(std::optional<AEAD> peer, size_t padding, std::vector<uint8_t> united_key, bool use_aes);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool HasPeer() const { return peer_.has_value(); }
  void SetPeer(AEAD peer) { peer_ = std::move(peer); }

  // Free room behind the raw bytes, at least `n` bytes, for the next read from the stream.
  std::span<uint8_t> Space(size_t n);
  void Commit(size_t n) { raw_end_ += n; }

  // Decrypted bytes into `out`: their count, 0 when more raw bytes are needed first (at least
  // Need() - RawSize() more), or the error of a bad header or tag. Delivers the rest of a record
  // kept from an earlier call first; opens records straight into `out` where they fit, several
  // at once while complete ones are buffered.
  common::Result<size_t> Deliver(std::span<uint8_t> out);
  size_t Need() const { return need_; }

  // Whether a valid record header has been read.
  bool SawRecord() const { return saw_record_; }

  size_t PlainSize() const { return plain_end_ - plain_; }
  size_t RawSize() const { return raw_end_ - raw_; }
  std::vector<uint8_t> TakePlain();
  std::vector<uint8_t> TakeRaw();
  // Gives the buffer back to the pool while it holds nothing.
  void ReleaseIfEmpty();

 private:
  common::Result<void> Renew(std::span<const uint8_t> record);
  std::span<uint8_t> RawBytes() const { return {block_.data + raw_, raw_end_ - raw_}; }

  std::optional<AEAD> peer_;
  size_t padding_;
  std::vector<uint8_t> united_key_;
  bool use_aes_;
  bool saw_record_ = false;
  std::optional<common::Error> pending_error_;

  // One region: [plain_, plain_end_) decrypted bytes kept for the caller, [raw_, raw_end_) raw bytes.
  common::buf::Block block_;
  size_t plain_ = 0, plain_end_ = 0;
  size_t raw_ = 0, raw_end_ = 0;
  size_t need_ = kHeaderSize;
};

}  // namespace transport::vless::encryption
