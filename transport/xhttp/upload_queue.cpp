/*
 * Turns packets that arrive in any order into one byte stream, or passes a single attached reader
 * through. Push files payloads by number, and Read moves the next expected one into buf_ and
 * serves it from there. State is guarded by mu_, and each change swaps changed_ for a fresh event
 * and sets the old one after unlocking, so a waiting Read looks again.
 */
#include "transport/xhttp/upload_queue.h"

#include <algorithm>

#include "common/sync/event.h"

namespace transport::xhttp {

using common::Result;
using common::net::Task;

const common::Error ErrReaderExists("uploadQueue.reader already exists");
const common::Error ErrOutOfWindow("xhttp: packet seq out of window");
const common::Error ErrQueueFull("xhttp: upload queue full");

UploadQueue::UploadQueue(size_t max_bytes)
    : max_bytes_(max_bytes), changed_(std::make_shared<common::sync::Event>()) {}

UploadQueue::~UploadQueue() = default;

// Wakes every waiting reader; later waiters wait on a fresh event.
std::shared_ptr<common::sync::Event> UploadQueue::WakeLocked() {
  auto old = std::move(changed_);
  changed_ = std::make_shared<common::sync::Event>();
  return old;
}

Result<void> UploadQueue::Push(uint64_t seq, std::vector<uint8_t> payload) {
  std::shared_ptr<common::sync::Event> wake;
  {
    std::lock_guard l(mu_);
    if (closed_) return common::Fail(common::errors::ErrClosedPipe);
    if (reader_) return common::Fail(ErrReaderExists);
    // This test must precede the subtraction below, which would wrap for a smaller seq. With
    // next_seq_ 3 the window accepts 3 to 66 and refuses 67.
    if (seq < next_seq_) return {};  // already passed: a late duplicate
    if (seq - next_seq_ >= kUploadWindow) return common::Fail(ErrOutOfWindow);
    auto it = packets_.find(seq);
    size_t replaced = it == packets_.end() ? 0 : it->second.size();
    // A resend is charged for the difference alone: at 16 queued bytes, replacing 12 with 11
    // leaves 15.
    if (queued_bytes_ - replaced + payload.size() > max_bytes_) return common::Fail(ErrQueueFull);
    queued_bytes_ = queued_bytes_ - replaced + payload.size();
    packets_[seq] = std::move(payload);
    wake = WakeLocked();
  }
  wake->Set();
  return {};
}

Result<void> UploadQueue::PushReader(common::net::ConnPtr reader) {
  std::shared_ptr<common::sync::Event> wake;
  {
    std::lock_guard l(mu_);
    if (closed_) return common::Fail(common::errors::ErrClosedPipe);
    if (reader_) return common::Fail(ErrReaderExists);
    reader_ = std::move(reader);
    wake = WakeLocked();
  }
  wake->Set();
  return {};
}

Task<Result<size_t>> UploadQueue::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  for (;;) {
    std::shared_ptr<common::sync::Event> wait;
    common::net::ConnPtr reader;
    {
      std::lock_guard l(mu_);
      // Looping steps over empty payloads, which would otherwise surface as zero-byte reads.
      while (buf_pos_ == buf_.size()) {
        auto it = packets_.find(next_seq_);
        if (it == packets_.end()) break;
        // A packet stops counting towards the cap once it moves into buf_.
        queued_bytes_ -= it->second.size();
        buf_ = std::move(it->second);
        buf_pos_ = 0;
        packets_.erase(it);
        ++next_seq_;
      }
      if (buf_pos_ < buf_.size()) {
        size_t n = std::min(p.size(), buf_.size() - buf_pos_);
        std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(buf_pos_), n, p.begin());
        buf_pos_ += n;
        co_return n;
      }
      if (reader_) {
        reader = reader_;
      } else if (closed_) {
        co_return common::Fail(common::errors::ErrEOF);
      } else {
        // Taken under the same lock as the checks, so a Push that follows sets this very event and
        // no wake-up is lost.
        wait = changed_;
      }
    }
    // Reading through a local copy keeps mu_ free while the read is suspended, so Close can still
    // run.
    if (reader) co_return co_await reader->Read(p);
    const auto bg = common::Context::Background();
    (void)co_await wait->Wait(bg);
  }
}

Result<void> UploadQueue::Close() {
  std::shared_ptr<common::sync::Event> wake;
  common::net::ConnPtr reader;
  {
    std::lock_guard l(mu_);
    // The queue lets go of a closed reader, so that it never outlives the loop it was made on.
    reader = std::move(reader_);
    closed_ = true;
    wake = WakeLocked();
  }
  wake->Set();
  if (reader) return reader->Close();
  return {};
}

}  // namespace transport::xhttp
