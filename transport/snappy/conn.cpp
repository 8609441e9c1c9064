/*
 * Wraps a connection so that written bytes leave as Snappy framing chunks and read bytes are
 * decoded from them. Read fills raw_ from the inner connection, lets the decoder append to out_,
 * and serves callers from out_ at out_pos_. Write builds all its chunks in one buffer and hands
 * them down in a single call. The two sides share only inner_, but overlapping reads would share
 * the same buffers.
 */
#include "transport/snappy/conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "transport/snappy/framing.h"

namespace transport::snappy {

namespace {

using common::Result;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

constexpr size_t kReadSize = 65536;

class CompStream final : public common::net::Conn, public std::enable_shared_from_this<CompStream> {
 public:
  explicit CompStream(ConnPtr inner) : inner_(std::move(inner)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    // Holds a reference to the stream while the coroutine is suspended in the inner read.
    auto self = shared_from_this();
    // Loops because a raw read may complete no chunk: three bytes of a header decode to nothing,
    // and returning 0 would tell the caller nothing useful.
    while (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      if (failed_) co_return common::Fail(*failed_);
      raw_.resize(kReadSize);
      auto n = co_await inner_->Read(raw_);
      if (!n) {
        if (n.error().Is(common::errors::ErrEOF) && !decoder_.AtBoundary())
          co_return common::Fail(common::errors::ErrUnexpectedEOF);
        co_return common::Fail(n.error());
      }
      auto r = decoder_.Feed(std::span(raw_.data(), *n), out_);
      // Data decoded before a bad chunk is still delivered; the failure comes with the next read.
      if (!r) failed_ = r.error();
    }
    size_t n = std::min(buf.size(), out_.size() - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    std::vector<uint8_t> frame;
    // Room for the worst case: 65536 bytes reserve 73792, while stored raw they need 65544 plus 10
    // for the identifier.
    frame.reserve(buf.size() + buf.size() / 8 + 64);
    if (!sent_identifier_) {
      AppendStreamIdentifier(frame);
      sent_identifier_ = true;
    }
    AppendChunks(frame, buf);
    // Only an empty write after the identifier has gone out ends here; an empty first write still
    // sends the identifier.
    if (frame.empty()) co_return size_t{0};
    auto w = co_await inner_->Write(frame);
    if (!w) co_return common::Fail(w.error());
    // Reports the caller's bytes, not the size of the frame.
    co_return buf.size();
  }

  Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  common::net::Conn* Upstream() override { return inner_.get(); }

 private:
  ConnPtr inner_;
  // Reader side.
  Decoder decoder_;
  std::vector<uint8_t> raw_, out_;
  size_t out_pos_ = 0;
  std::optional<common::Error> failed_;
  // Writer side.
  bool sent_identifier_ = false;
};

}  // namespace

ConnPtr NewCompStream(ConnPtr conn) { return std::make_shared<CompStream>(std::move(conn)); }

}  // namespace transport::snappy
