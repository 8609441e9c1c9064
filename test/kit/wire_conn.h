// Wire-level fakes. A stream that records what is written to it, write by write, and serves reads from a
// scripted byte string in pieces of a chosen size; for tests of wire formats without sockets.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace testkit {

class WireConn : public common::net::Conn {
 public:
  WireConn() = default;
  explicit WireConn(std::string in, size_t piece = SIZE_MAX) : input(std::move(in)), read_piece(piece) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (pos == input.size()) co_return common::Fail(read_error.value_or(common::errors::ErrEOF));
    const size_t n = std::min({buf.size(), input.size() - pos, read_piece});
    std::copy_n(input.data() + pos, n, buf.data());
    pos += n;
    co_return n;
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (write_error) co_return common::Fail(*write_error);
    writes.push_back(b.size());
    written.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  common::Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

  std::string Unread() const { return input.substr(pos); }

  std::string input;
  size_t read_piece = SIZE_MAX;
  size_t pos = 0;
  std::optional<common::Error> read_error;  // after the input; ErrEOF when unset
  std::optional<common::Error> write_error;
  std::vector<size_t> writes;
  std::string written;
};

// A datagram connection that records what is sent and serves scripted datagrams, then ErrEOF.
class WirePacketConn : public common::net::PacketConn {
 public:
  struct Datagram {
    std::string bytes;
    common::net::Socksaddr addr;  // destination of a sent one, source of a served one
  };

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    if (inbox.empty()) co_return common::Fail(common::errors::ErrEOF);
    Datagram d = std::move(inbox.front());
    inbox.pop_front();
    const size_t n = std::min(buf.size(), d.bytes.size());
    std::copy_n(d.bytes.data(), n, buf.data());
    co_return ReadResult{n, d.addr};
  }
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                                    const common::net::Socksaddr& to) override {
    sent.push_back({std::string(reinterpret_cast<const char*>(b.data()), b.size()), to});
    co_return b.size();
  }
  common::Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

  std::deque<Datagram> inbox;
  std::vector<Datagram> sent;
};

}  // namespace testkit
