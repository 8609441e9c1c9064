/*
 * Puts an HTTP/1.1 head in front of each direction of a connection and then gets out of the way.
 * Write and Read keep separate one-time states, `sent_` and `received_`, so neither direction
 * waits for the other. Write joins the head from BuildHTTPRequest to its first payload. Read
 * collects bytes in `pending_` until ParseHTTPResponseHead reports the head's length, hands out
 * what followed it, and then reads from the inner connection directly.
 */
#include "transport/vmess/http.h"

#include <algorithm>
#include <vector>

#include "common/net/conn_wrappers.h"

namespace transport::vmess {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

class HTTPConn final : public common::net::ForwardingConn {
 public:
  HTTPConn(ConnPtr conn, HTTPConfig cfg)
      : common::net::ForwardingConn(std::move(conn)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (sent_) co_return co_await conn_->Write(buf);
    // Content-Length covers this first write alone, 5 for "first"; later writes follow as raw
    // bytes that no header counts.
    auto head = BuildHTTPRequest(cfg_, buf.size());
    if (!head) co_return common::Fail(head.error());
    // Head and payload share one buffer so that they leave in a single write.
    std::vector<uint8_t> out(head->begin(), head->end());
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await conn_->Write(out);
    if (!w) co_return common::Fail(w.error());
    // Set after the write has succeeded, so a failed first write leaves the head still due. The
    // count returned leaves out the head, which the caller knows nothing about.
    sent_ = true;
    co_return buf.size();
  }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return common::net::Conn::WriteBuffer(buffer);
  }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return common::net::Conn::ReadBuffer(buffer);
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Returns before the head is awaited, so an empty read cannot block.
    if (buf.empty()) co_return size_t{0};
    if (!received_) {
      // Read until the head is complete; what follows it is the stream's first bytes.
      std::vector<uint8_t> chunk(4096);
      for (;;) {
        // The whole of `pending_` is parsed again after each read. The parser fails once 64 KiB
        // hold no complete head, which bounds both the loop and the buffer.
        auto end = ParseHTTPResponseHead(
            std::string_view(reinterpret_cast<const char*>(pending_.data()), pending_.size()));
        if (!end) co_return common::Fail(end.error());
        if (*end) {
          // For a 38-byte head followed by "stream" in the same packet, 6 bytes remain and become
          // the first data read.
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(**end));
          received_ = true;
          break;
        }
        auto r = co_await conn_->Read(chunk);
        if (!r) {
          // The peer stopped in the middle of the head, which must not look like a normal end of
          // stream.
          if (r.error().Is(common::errors::ErrEOF)) co_return common::Fail(common::errors::ErrUnexpectedEOF);
          co_return common::Fail(r.error());
        }
        pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
      }
    }
    // Leftover bytes come before anything new from `conn_`. With a 4-byte buffer, "stream" is
    // returned as "stre" and then "am", after which `pending_` is emptied.
    if (pos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pos_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
      pos_ += n;
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await conn_->Read(buf);
  }

  // While leftover bytes remain, a reader switched to `conn_` would miss them.
  bool ReaderReplaceable() const override { return received_ && pending_.empty(); }
  bool WriterReplaceable() const override { return sent_; }
  bool NeedHandshake() const override { return !sent_; }

 private:
  HTTPConfig cfg_;
  bool sent_ = false;
  bool received_ = false;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
};

}  // namespace

ConnPtr NewHTTPConn(ConnPtr conn, HTTPConfig config) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(config));
}

}  // namespace transport::vmess
