// The buffer pool: byte lists from the eleven size classes of the process allocator, pooled packet
// buffers, and a pool of growable byte buffers for encoders that assemble a message piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/buf/allocator.h"
#include "common/buf/buffer.h"

namespace component::pool {

using Allocator = common::buf::Allocator;
using Block = common::buf::Block;

inline constexpr size_t kPacketSize = 16384;

// NewAllocator makes a fresh allocator with eleven empty classes; Get and Put work on the
// process-wide one.
using common::buf::Get;
using common::buf::NewAllocator;
using common::buf::ProcessAllocator;
using common::buf::Put;

// A managed, empty Buffer of 16384 bytes for one datagram.
common::buf::Buffer NewPacket();

// A byte buffer that grows on write and is read from the front.
class BytesBuffer {
 public:
  void Write(std::span<const uint8_t> p) { data_.insert(data_.end(), p.begin(), p.end()); }
  void WriteString(std::string_view s) { Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  void WriteByte(uint8_t b) { data_.push_back(b); }
  // Copies unread bytes into `p` and consumes them; returns the count.
  size_t Read(std::span<uint8_t> p);
  std::span<const uint8_t> Bytes() const { return {data_.data() + off_, data_.size() - off_}; }
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// An empty buffer from the pool (a new one when the pool has none).
std::unique_ptr<BytesBuffer> GetBuffer();
// Empties `b` and returns it to the pool.
void PutBuffer(std::unique_ptr<BytesBuffer> b);

}  // namespace component::pool
