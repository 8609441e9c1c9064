/*
 * Joins a stream and the session that carries it into one connection, so that whoever holds the
 * connection needs no separate handle on the session. Reads, writes, deadlines and addresses go to
 * the stream, while Close, which the destructor also runs, ends both.
 */
#include "transport/smux/owned_stream.h"

namespace transport::smux {

namespace {

using common::Result;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

class OwnedStream final : public common::net::Conn {
 public:
  OwnedStream(ConnPtr stream, std::unique_ptr<Session> session)
      : stream_(std::move(stream)), session_(std::move(session)) {}
  ~OwnedStream() override { (void)Close(); }

  // The stream's operations hold the stream itself, so they outlive this wrapper safely.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return stream_->Write(buf); }
  // Half-closes the stream alone; the session stays up so that the other direction can still be
  // read.
  Task<Result<void>> CloseWrite() override { return stream_->CloseWrite(); }
  Result<void> Close() override {
    // Both closes run before either result is looked at, so a failing stream close does not leave
    // the session open. If both fail, the stream's error is returned.
    auto s = stream_->Close();
    auto m = session_->Close();
    if (!s) return s;
    return m;
  }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  common::net::Conn* Upstream() override { return stream_.get(); }

 private:
  ConnPtr stream_;
  std::unique_ptr<Session> session_;
};

}  // namespace

ConnPtr NewOwnedStream(ConnPtr stream, std::unique_ptr<Session> session) {
  return std::make_shared<OwnedStream>(std::move(stream), std::move(session));
}

}  // namespace transport::smux
