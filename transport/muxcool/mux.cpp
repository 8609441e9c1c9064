/*
 * Presents one Mux.Cool sub-connection as an ordinary Conn. Write puts each piece of data into a
 * Keep frame, with the prepared New frame in front of the first one; Read strips the frame heads
 * and hands out data, remembering in remain_ how much of the current frame is left for the next
 * call. Close either sends End in the background or, with a write under way, closes the stream at
 * once. The atomics let Close look at the state of a write running elsewhere.
 */
#include "transport/muxcool/mux.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <vector>

#include "transport/muxcool/codec.h"
#include "transport/socks5/stream.h"

namespace transport::muxcool {

namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::Addr;
using common::net::Conn;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

constexpr auto kEndWriteLimit = std::chrono::seconds(1);

// Reads and drops exactly n bytes in pieces of at most 512, so a frame's length never decides how
// much memory is used. With n of 0 it returns without reading.
Task<Result<void>> Discard(Conn& c, size_t n) {
  std::array<uint8_t, 512> scratch;
  while (n > 0) {
    size_t step = std::min(n, scratch.size());
    auto r = co_await socks5::ReadFull(c, std::span(scratch.data(), step));
    if (!r) co_return common::Fail(r.error());
    n -= step;
  }
  co_return Result<void>{};
}

// Sends the End frame within a second, then closes the stream.
Task<void> SendEndAndClose(ConnPtr inner, uint16_t id) {
  // The buffer lives in the coroutine's frame and so lasts through the suspended write. The stream
  // is held by value, which lets this run on after the Mux is gone.
  std::vector<uint8_t> end;
  AppendEnd(end, id);
  (void)inner->SetWriteDeadline(std::chrono::steady_clock::now() + kEndWriteLimit);
  auto w = co_await inner->Write(end);
  (void)w;
  (void)inner->Close();
}

class Mux final : public Conn, public std::enable_shared_from_this<Mux> {
 public:
  Mux(ConnPtr inner, std::vector<uint8_t> open, asio::any_io_executor ex)
      : inner_(std::move(inner)), open_(std::move(open)), ex_(std::move(ex)) {}
  ~Mux() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    // Keeps the object alive while the coroutine is suspended, even if the caller drops its last
    // pointer.
    auto self = shared_from_this();
    // Runs until a frame brings data to deliver. A frame with a data length of 0 leaves remain_ at
    // 0 and the loop goes on, so it is not mistaken for a read of nothing.
    while (remain_ == 0) {
      std::array<uint8_t, 6> raw;
      auto r = co_await socks5::ReadFull(*inner_, raw);
      if (!r) co_return common::Fail(r.error());
      auto head = ParseHead(raw);
      if (!head) co_return common::Fail(head.error());
      id_.store(head->id);
      // Metadata beyond ID, status and option (a New frame's target) is of no use to a client.
      auto skipped = co_await Discard(*inner_, head->meta_len - 4u);
      if (!skipped) co_return common::Fail(skipped.error());
      if (!head->HasData()) continue;
      std::array<uint8_t, 2> len_raw;
      auto l = co_await socks5::ReadFull(*inner_, len_raw);
      if (!l) co_return common::Fail(l.error());
      size_t len = size_t{len_raw[0]} << 8 | len_raw[1];
      if (head->status == kStatusKeepAlive) {
        auto d = co_await Discard(*inner_, len);
        if (!d) co_return common::Fail(d.error());
        continue;
      }
      remain_ = len;
    }
    // Capped at remain_, or the read would run into the next frame's head. Ten bytes of data read
    // through a buffer of four come out as 4, 4 and 2.
    auto n = co_await inner_->Read(buf.first(std::min(buf.size(), remain_)));
    if (!n) co_return common::Fail(n.error());
    remain_ -= *n;
    co_return *n;
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_.load()) co_return common::Fail(common::errors::ErrClosed);
    auto self = shared_from_this();
    writing_.fetch_add(1);
    size_t done = 0;
    Result<size_t> out = size_t{0};
    // The body runs at least once, so an empty write still sends a Keep frame and, if it is the
    // first, the New frame. A write of 70000 bytes becomes frames of 65535 and 4465.
    do {
      size_t step = std::min(buf.size() - done, kMaxFrameData);
      // The New frame and the first Keep frame leave in one write, in that order. Clearing makes
      // the moved-from vector certainly empty, so later frames start from nothing.
      std::vector<uint8_t> frame = std::move(open_);
      open_.clear();
      AppendKeep(frame, id_.load(), buf.subspan(done, step));
      auto w = co_await inner_->Write(frame);
      if (!w) {
        out = common::Fail(w.error());
        break;
      }
      done += step;
    } while (done < buf.size());
    writing_.fetch_sub(1);
    if (out) out = buf.size();
    co_return out;
  }

  Result<void> Close() override {
    // The exchange lets only the first call act, so the destructor's call after an explicit Close
    // does nothing.
    if (closed_.exchange(true)) return {};
    // A pending write holds the stream mid-frame: the End frame cannot follow it.
    if (writing_.load() > 0) return inner_->Close();
    // Passes a copy of the stream pointer and not the Mux itself, since this also runs from the
    // destructor, where no shared pointer to the object can be made.
    asio::co_spawn(ex_, SendEndAndClose(inner_, id_.load()), asio::detached);
    return {};
  }

  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Conn* Upstream() override { return inner_.get(); }

 private:
  ConnPtr inner_;
  std::vector<uint8_t> open_;  // the open frame until the first write takes it
  asio::any_io_executor ex_;
  std::atomic<uint16_t> id_{0};
  size_t remain_ = 0;  // data bytes of the current frame not yet read
  std::atomic<bool> closed_{false};
  // Writes in progress. Write raises it before its first suspension and lowers it on success and
  // on failure alike.
  std::atomic<int> writing_{0};
};

}  // namespace

Result<ConnPtr> NewMux(ConnPtr conn, uint16_t id, uint16_t port, std::string_view host,
                       std::string_view network, asio::any_io_executor ex) {
  std::vector<uint8_t> open;
  auto target = common::net::Socksaddr::Parse(host, port);
  // A host that gives no valid target, or too long a name, is refused here, before anything is
  // sent.
  auto r = AppendNew(open, id, network == "udp" ? kNetworkUDP : kNetworkTCP, target);
  if (!r) return common::Fail(r.error());
  return ConnPtr(std::make_shared<Mux>(std::move(conn), std::move(open), std::move(ex)));
}

}  // namespace transport::muxcool
