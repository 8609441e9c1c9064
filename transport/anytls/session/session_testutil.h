// Test helpers of the AnyTLS session: a raw peer that speaks frames byte by byte, and an echo handler
// for server sessions.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/session.h"

namespace transport::anytls::session::testutil {

struct Frame {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

inline std::string Encode(const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const Frame& f : frames) {
    AppendFrame(out, f.cmd, f.sid,
                std::span(reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size()));
  }
  return std::string(out.begin(), out.end());
}

// Reads frames off a raw connection.
class RawPeer {
 public:
  explicit RawPeer(common::net::ConnPtr c) : conn(std::move(c)) {}

  common::net::Task<common::Result<void>> Send(std::string bytes) {
    auto w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!w) co_return common::Fail(w.error());
    co_return common::Result<void>{};
  }

  // The next frame that is not a Discard; an error at the end of the stream.
  common::net::Task<common::Result<Frame>> Next() {
    for (;;) {
      std::span<const uint8_t> rest(in_);
      if (auto f = SplitFrame(rest)) {
        Frame out{f->cmd, f->sid, std::string(f->payload.begin(), f->payload.end())};
        in_.erase(in_.begin(), in_.end() - static_cast<ptrdiff_t>(rest.size()));
        if (out.cmd == Discard) continue;
        co_return out;
      }
      std::array<uint8_t, 4096> b{};
      auto n = co_await conn->Read(b);
      if (!n) co_return common::Fail(n.error());
      in_.insert(in_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
    }
  }

  common::net::ConnPtr conn;

 private:
  std::vector<uint8_t> in_;
};

// Reports success, then echoes until the stream ends.
inline common::net::Task<void> Echo(StreamPtr s) {
  (void)co_await s->HandshakeSuccess();
  std::vector<uint8_t> b(70000);
  for (;;) {
    auto n = co_await s->Read(b);
    if (!n) break;
    auto w = co_await s->Write(std::span(b).first(*n));
    if (!w) break;
  }
  (void)s->Close();
}

}  // namespace transport::anytls::session::testutil
