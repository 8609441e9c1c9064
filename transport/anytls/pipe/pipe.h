// A one-way in-memory pipe with deadlines. Hand-overs are rendezvous: a write returns only once
// readers have taken all of its bytes (a 10-byte write read 4 bytes at a time returns after the third
// read), so the writer never copies. Closing either side stores its error (none given: the closed-pipe
// error for the read side, end of stream for the write side); an operation on a closed pipe fails
// with the other side's error when only that side gave one, otherwise with the closed-pipe error.
// A passed deadline fails with ErrTimeout. Any number of readers and writers may use it at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/error.h"
#include "common/net/conn.h"

namespace transport::anytls::pipe {

struct State;

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // At least one byte, or the close or deadline error. An empty span returns 0 at once.
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> b);
  common::Result<void> Close() { return CloseWithError(std::nullopt); }
  common::Result<void> CloseWithError(std::optional<common::Error> err);
  // Fails with the closed-pipe error once the pipe is closed.
  common::Result<void> SetReadDeadline(common::net::Deadline t);

 private:
  std::shared_ptr<State> s_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // The count taken by readers; on failure, the error and the count taken before it
  // (`*written`, when given).
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b, size_t* written = nullptr);
  common::Result<void> Close() { return CloseWithError(std::nullopt); }
  common::Result<void> CloseWithError(std::optional<common::Error> err);
  common::Result<void> SetWriteDeadline(common::net::Deadline t);

 private:
  std::shared_ptr<State> s_;
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe();

}  // namespace transport::anytls::pipe
