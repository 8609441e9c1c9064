// The upload side of one XHTTP session on the server: numbered packet uploads put back in order, or
// one stream-up body read straight through. The queue is bounded: a packet at or beyond the next
// expected number plus kUploadWindow, or one that would take the queued bytes past the byte cap, is
// refused (the handler answers 500); a packet below the next expected number is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace common::sync {
class Event;
}

namespace transport::xhttp {

inline constexpr uint64_t kUploadWindow = 64;

extern const common::Error ErrReaderExists;  // "uploadQueue.reader already exists"
extern const common::Error ErrOutOfWindow;   // "xhttp: packet seq out of window"
extern const common::Error ErrQueueFull;     // "xhttp: upload queue full"

class UploadQueue {
 public:
  // `max_bytes`: most payload bytes held out of order at once.
  explicit UploadQueue(size_t max_bytes);
  ~UploadQueue();

  common::Result<void> Push(uint64_t seq, std::vector<uint8_t> payload);
  common::Result<void> PushReader(common::net::ConnPtr reader);
  // Bytes in sequence order; blocks before a missing number; EOF once closed and drained.
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> p);
  common::Result<void> Close();

 private:
  std::shared_ptr<common::sync::Event> WakeLocked();

  std::mutex mu_;
  std::map<uint64_t, std::vector<uint8_t>> packets_;
  size_t queued_bytes_ = 0;
  size_t max_bytes_;
  uint64_t next_seq_ = 0;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0;
  bool closed_ = false;
  common::net::ConnPtr reader_;
  std::shared_ptr<common::sync::Event> changed_;
};

}  // namespace transport::xhttp
