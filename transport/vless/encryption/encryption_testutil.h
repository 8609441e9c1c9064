// Test helpers for the VLESS encryption layer: keys and option texts made on the spot, in-memory
// and recording streams, the client instance's cipher choice, and both handshakes run at once over
// a loopback TCP pair.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/convert/base64.h"
#include "common/net/conn.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/mlkem.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/vless/encryption/cipher.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/encryption/instance.h"

namespace transport::vless::encryption {

// SetUseAES overwrites the instance's choice without a lock, so call it while nothing else is
// using the instance.
class ClientInstancePeer {
 public:
  static void SetUseAES(ClientInstance& c, bool on) { c.use_aes_ = on; }
  static bool HasTicket(ClientInstance& c) { return c.LiveTicket().has_value(); }
};

}  // namespace transport::vless::encryption

namespace transport::vless::encryption::testutil {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// The unpadded URL alphabet contains no dot, so encoded keys can be joined with dots in Text.
inline std::string B64(std::span<const uint8_t> b) {
  return common::convert::EncodeBase64({reinterpret_cast<const char*>(b.data()), b.size()},
                                       common::convert::Base64Alphabet::RawURL);
}

struct KeyPair {
  std::vector<uint8_t> priv;  // X25519 private key or ML-KEM-768 seed (64 bytes)
  std::vector<uint8_t> pub;
  bool mlkem = false;
};

inline KeyPair X25519Key() {
  auto priv = lib::crypto::X25519GeneratePrivateKey().value();
  auto pub = lib::crypto::X25519PublicKey(priv).value();
  return {{priv.data(), priv.data() + 32}, {pub.begin(), pub.end()}, false};
}

// The 64-byte seed itself is kept as the private half, since the decapsulation key can be rebuilt
// from its two 32-byte parts.
inline KeyPair MlKemKey() {
  std::vector<uint8_t> seed(64);
  FillRandom(seed);
  auto dk =
      lib::crypto::MlKem768DecapsulationKey::FromSeed(std::span(seed).first(32), std::span(seed).subspan(32))
          .value();
  const auto ek = dk.EncapsulationKey();
  return {seed, {ek.begin(), ek.end()}, true};
}

// "mlkem768x25519plus.<mode>.<third>.<keys>[.<padding>]", with the public or the private halves.
inline std::string Text(const std::string& mode, const std::string& third, const std::vector<KeyPair>& keys,
                        bool server, const std::string& padding = "") {
  std::string s = "mlkem768x25519plus." + mode + "." + third;
  // One flag picks the half for every key, so the two ends' texts come from the same list with
  // server set to true and to false.
  for (const auto& k : keys) s += "." + B64(server ? k.priv : k.pub);
  if (!padding.empty()) s += "." + padding;
  return s;
}

// A stream over fixed input: each read returns at most `chunk` bytes of it (then EOF); writes are
// recorded one entry per call.
class MemConn final : public common::net::Conn {
 public:
  // By default there is no input, so the first read reports the end, and a read is limited only by
  // its buffer.
  explicit MemConn(std::vector<uint8_t> in = {}, size_t chunk = SIZE_MAX)
      : in_(std::move(in)), chunk_(chunk) {}
  // Appends behind the unread bytes. The position is an index, so it stays valid when the vector
  // grows, and a stream that has reached its end can be read again.
  void Feed(std::span<const uint8_t> more) { in_.insert(in_.end(), more.begin(), more.end()); }
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Counts every call, including those that report the end.
    ++reads;
    if (pos_ >= in_.size()) co_return common::Fail(common::errors::ErrEOF);
    // With 10 bytes of input and a chunk of 7, large buffers get 7, then 3, then ErrEOF.
    const size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Copied, because the caller may reuse or free its buffer once the write returns.
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  common::Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

  // Joins the writes in order and loses their borders; a test about how data was split looks at
  // `writes` instead.
  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  size_t reads = 0;
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Passes everything to `inner` and records each write (thread-safe).
class RecordingConn final : public common::net::Conn {
 public:
  explicit RecordingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The local copy keeps the inner stream alive while the read is suspended, even if this
    // wrapper goes away.
    auto in = inner_;
    co_return co_await in->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    {
      // The inner braces release the lock before co_await: a mutex held over a suspension could
      // block other tasks, or be unlocked on another thread. Recording comes first, so a write
      // that then fails is listed too.
      std::lock_guard lock(mu_);
      writes_.emplace_back(buf.begin(), buf.end());
    }
    auto in = inner_;
    co_return co_await in->Write(buf);
  }
  common::Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  // Forwarded explicitly so that a half-close reaches the inner stream.
  common::net::Task<common::Result<void>> CloseWrite() override {
    auto in = inner_;
    co_return co_await in->CloseWrite();
  }

  // Returns a copy made under the lock, so the caller can walk through it while writes go on.
  std::vector<std::vector<uint8_t>> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t BytesWritten() const {
    size_t n = 0;
    // Works on the copy from Writes and takes no lock itself, as the mutex is not recursive.
    for (const auto& w : Writes()) n += w.size();
    return n;
  }

 private:
  ConnPtr inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
};

// Runs both tasks on `io` until both end (throws after 60 s, so a stuck exchange fails the test).
template <typename A, typename B>
std::pair<A, B> RunBoth(asio::io_context& io, asio::awaitable<A> a, asio::awaitable<B> b) {
  // Each future receives its task's result or its exception.
  auto fa = asio::co_spawn(io, std::move(a), asio::use_future);
  auto fb = asio::co_spawn(io, std::move(b), asio::use_future);
  // A context that ran out of work earlier stays stopped and would run nothing until restarted, so
  // one io can serve several exchanges.
  io.restart();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A wait of zero only looks. A blocking wait would hang, because this same thread has to run the
  // handlers.
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  while (!ready(fa) || !ready(fb)) {
    // Runs at most one handler and waits at most 100 ms for it, so the deadline is checked even
    // when nothing happens.
    io.run_one_for(std::chrono::milliseconds(100));
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("exchange stalled");
  }
  // Rethrows what a task threw, the first task's exception before the second's.
  return {fa.get(), fb.get()};
}

// Passes the stream's error on unchanged, so an end in the middle of the buffer is still ErrEOF
// here.
inline Task<Result<void>> ReadFull(common::net::Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    if (!r) co_return common::Fail(r.error());
    got += *r;
  }
  co_return Result<void>{};
}

// Multiplying by the odd number 131 gives 256 different values in each block of 256 bytes, and i
// >> 8 shifts every following block by one. With seed 1, v[0] is 1, v[1] is 132 and v[256] is 2,
// so swapped or misplaced blocks show up in a comparison. Another seed changes every byte.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 8));
  return v;
}

}  // namespace transport::vless::encryption::testutil
