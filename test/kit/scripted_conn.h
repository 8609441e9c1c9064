// A stream whose reads return a script of chunks and errors in order, one entry per read (a chunk
// longer than the read's buffer is served over several reads), then ErrEOF; each write is recorded
// as a separate entry. For wire-level tests of wrappers without a socket.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace testkit {

class ScriptedConn : public common::net::Conn {
 public:
  using Entry = std::variant<std::string, common::Error>;

  ScriptedConn() = default;
  explicit ScriptedConn(std::vector<Entry> script) : script_(script.begin(), script.end()) {}

  void Push(std::string_view chunk) { script_.emplace_back(std::string(chunk)); }
  void Push(const common::Error& err) { script_.emplace_back(err); }

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (buf.empty()) co_return 0;
    if (closed) co_return common::Fail(common::errors::ErrClosed);
    if (script_.empty()) co_return common::Fail(common::errors::ErrEOF);
    if (auto* err = std::get_if<common::Error>(&script_.front())) {
      common::Error e = *err;
      script_.pop_front();
      co_return common::Fail(e);
    }
    auto& chunk = std::get<std::string>(script_.front());
    const size_t n = std::min(buf.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    chunk.erase(0, n);
    if (chunk.empty()) script_.pop_front();
    co_return n;
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (write_error) co_return common::Fail(*write_error);
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  common::Result<void> Close() override {
    closed = true;
    return {};
  }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    read_deadline = t;
    return {};
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

  // Everything written, joined.
  std::string Written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  // Script entries not yet read.
  size_t Left() const { return script_.size(); }

  std::vector<std::string> writes;
  std::optional<common::Error> write_error;
  std::optional<common::net::Deadline> read_deadline;
  int reads = 0;
  bool closed = false;

 private:
  std::deque<Entry> script_;
};

}  // namespace testkit
