/*
 * Runs a byte stream that begins as padded frames and may end as plain copying on the socket below
 * the outer layer. NewConn finds that layer and builds the shared Impl; the Conn methods hand it
 * to coroutines that do the work. Writes are inspected, cut into pieces and framed until one piece
 * ends the padding; reads parse the peer's frames until a final command says where to go on. Each
 * direction switches by itself, by changing its reader or writer pointer and its flags, while both
 * feed one detection state under a mutex.
 */
#include "transport/vless/vision/conn.h"

#include <algorithm>
#include <atomic>
#include <boost/core/demangle.hpp>
#include <cstring>
#include <mutex>
#include <random>
#include <typeinfo>
#include <vector>

#include "common/buf/buffer.h"
#include "log/log.h"
#include "transport/vless/vision/layer.h"

namespace transport::vless::vision {

namespace {

using common::Fail;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

constexpr uint16_t kVersionTLS13 = 0x0304;

// Not inlined: a coroutine may resume on another thread, and the compiler must not keep a
// thread-local address across a suspension.
[[gnu::noinline]] uint32_t PaddingRandom() {
  // One generator per thread, seeded on first use there, so no lock is needed.
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<uint32_t>(rng());
}

// typeid on a reference to a polymorphic object gives the dynamic type, so the log names the
// concrete stream.
std::string TypeName(const common::net::Conn& c) { return boost::core::demangle(typeid(c).name()); }

}  // namespace

// Each coroutine takes the shared_ptr by value, so a suspended operation keeps the streams and
// buffers alive even if the Conn is destroyed.
struct Conn::Impl {
  ConnPtr conn;      // the VLESS stream
  ConnPtr carrier;   // keeps the outer layer alive
  ConnPtr net_conn;  // the stream under the outer layer
  std::shared_ptr<OuterLayer> layer;
  UserID uuid{};

  // Detection, written by both directions; held for a few instructions only.
  std::mutex state_mu;
  TrafficState state;

  // Read side: touched by the reading task only, apart from the flags the unwrap queries read.
  explicit Impl(const UserID& id) : uuid(id), frames(id) {}
  FrameReader frames;
  // Bytes before spare_pos are already handed out; the buffer is used up when spare_pos equals its
  // size.
  std::vector<uint8_t> spare;  // content read ahead for the caller, then the outer layer's stores
  size_t spare_pos = 0;
  // Not owning: points at conn first and at net_conn after GoDirect, both held above.
  common::net::Conn* reader = nullptr;
  std::atomic<bool> read_process{true};
  std::atomic<bool> read_direct{false};
  std::atomic<bool> holding{false};  // spare holds bytes after the switch

  // Write side: touched by the writing task only, apart from the flags.
  common::net::Conn* writer = nullptr;
  // A member rather than a local, so its capacity is reused from one frame to the next.
  std::vector<uint8_t> frame;
  std::atomic<bool> write_filter{true};
  std::atomic<bool> write_direct{false};
  std::atomic<bool> uuid_pending{true};

  void Filter(std::span<const uint8_t> chunk) {
    std::lock_guard lock(state_mu);
    if (state.packets_to_filter > 0) FilterTLS(state, chunk);
  }
  // Returns a copy, so the writer can decide on consistent values without holding the lock across
  // a suspension.
  TrafficState Snapshot() {
    std::lock_guard lock(state_mu);
    return state;
  }

  // With 10 bytes held and a 4-byte out, successive calls return 4, 4 and 2; the last one empties
  // the buffer through DropSpare.
  size_t ServeSpare(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), spare.size() - spare_pos);
    std::memcpy(out.data(), spare.data() + spare_pos, n);
    spare_pos += n;
    if (spare_pos == spare.size()) DropSpare();
    return n;
  }

  void DropSpare() {
    spare_pos = 0;
    holding = false;
    // While frames are parsed the capacity is kept for the next read; afterwards the swap frees
    // the memory, as later reads bypass this buffer.
    if (read_process) {
      spare.clear();
    } else {
      std::vector<uint8_t>().swap(spare);
    }
  }

  // Leaves the outer layer for the raw stream, after what it had read ahead.
  Result<void> GoDirect() {
    // Taken before anything is changed: on failure the reader and flags stay as they were, and the
    // next read tries the takeover again.
    auto held = layer->TakeReadAhead();
    if (!held) return Fail(held.error());
    spare.clear();
    spare_pos = 0;
    // Plaintext goes first because the layer had already decoded it from bytes that came before
    // the raw ones.
    spare.insert(spare.end(), held->plaintext.begin(), held->plaintext.end());
    spare.insert(spare.end(), held->raw.begin(), held->raw.end());
    reader = net_conn.get();
    // Set before read_process is cleared, so a ReaderReplaceable query from another thread can't
    // see the switch finished while bytes are still held.
    holding = !spare.empty();
    read_direct = true;
    read_process = false;
    logging::Debugln("XTLS Vision direct read start");
    return {};
  }
};

namespace {

using ImplPtr = std::shared_ptr<Conn::Impl>;

Task<Result<size_t>> DoRead(ImplPtr s, std::span<uint8_t> out) {
  // Without this an empty read could wait for the peer's next frame.
  if (out.empty()) co_return size_t{0};
  // Bytes handed out by TakeCached stay valid until this read.
  if (!s->spare.empty() && s->spare_pos == s->spare.size()) s->DropSpare();
  for (;;) {
    if (s->spare_pos < s->spare.size()) co_return s->ServeSpare(out);
    if (!s->read_process) co_return co_await s->reader->Read(out);
    if (s->frames.Ended()) {
      // Padding ended without a switch: the reader pointer stays on the VLESS stream, and the next
      // pass reads it unparsed.
      if (s->frames.LastCommand() == kCommandPaddingEnd) {
        s->read_process = false;
      } else if (auto r = s->GoDirect(); !r) {
        co_return Fail(r.error());
      }
      continue;
    }
    // Never past the current part of the frame: after a final frame the stream belongs to others.
    const size_t want = s->frames.Want();
    // With 50 content bytes left, a 100-byte out is filled directly with up to 50. A 10-byte out
    // is too small, so the read goes through spare and the caller gets the content in portions.
    const size_t size = s->frames.InContent() ? std::min(want, std::max(out.size(), kBufferSize))
                                              : std::min(want, kBufferSize);
    const bool use_spare = out.size() < size;
    std::span<uint8_t> into = out.first(std::min(out.size(), size));
    if (use_spare) {
      s->spare.resize(size);
      into = s->spare;
    }
    auto n = co_await s->reader->Read(into);
    if (!n) co_return Fail(n.error());
    auto fed = s->frames.Feed(into.first(*n));
    if (!fed) co_return Fail(fed.error());
    // Headers, padding and empty frames yield no content, so the loop reads on rather than return
    // zero bytes. Clearing spare keeps the next pass from serving frame bytes as content.
    if (fed->content == 0) {
      if (use_spare) s->spare.clear();
      continue;
    }
    // Feed leaves the content at the front of the span. It is inspected before the caller gets it,
    // so a reply written afterwards is judged with it counted.
    s->Filter(into.first(fed->content));
    if (!use_spare) co_return fed->content;
    // Cut to the content alone; the next pass serves it from the top of the loop.
    s->spare.resize(fed->content);
  }
}

bool StartsWithApplicationData(std::span<const uint8_t> piece) {
  return piece.size() > 6 &&
         std::equal(kApplicationDataStart.begin(), kApplicationDataStart.end(), piece.begin());
}

Task<Result<void>> WriteFrame(ImplPtr s, uint8_t command, std::span<const uint8_t> content,
                              bool long_padding) {
  // The coroutine suspends while this buffer is being written, so a second write must not start
  // before the first finishes.
  s->frame.clear();
  const UserID* uuid = s->uuid_pending ? &s->uuid : nullptr;
  AppendFrame(s->frame, command, content, PaddingLength(content.size(), long_padding, PaddingRandom()), uuid);
  s->uuid_pending = false;
  auto w = co_await s->writer->Write(s->frame);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> DoWrite(ImplPtr s, std::span<const uint8_t> in) {
  if (!s->write_filter) co_return co_await s->writer->Write(in);
  // Sent without passing Filter, so empty writes don't use up the inspection count.
  if (in.empty()) {
    auto w = co_await WriteFrame(s, kCommandPaddingContinue, in, true);
    if (!w) co_return Fail(w.error());
    co_return size_t{0};
  }
  // The whole input is inspected once before it is cut, so one write counts as one chunk however
  // many pieces it makes.
  s->Filter(in);
  size_t off = 0;
  for (size_t len : ReshapeLengths(in)) {
    const auto piece = in.subspan(off, len);
    off += len;
    // Taken anew for each piece, since the reading task may update the state while a frame write
    // is suspended.
    const TrafficState st = s->Snapshot();
    uint8_t command = kCommandPaddingContinue;
    if (st.is_tls && StartsWithApplicationData(piece)) {
      // Either command ends the padding; Direct also moves the writer to the raw stream below.
      command = st.enable_xtls ? kCommandPaddingDirect : kCommandPaddingEnd;
      s->write_filter = false;
    } else if (!st.is_tls12_or_above && st.packets_to_filter <= 1) {
      // For traffic not recognised as TLS 1.2 or above. Counting down from 8, six chunks leave 2
      // and padding goes on; the seventh leaves 1, so its first piece becomes the last frame.
      command = kCommandPaddingEnd;
      s->write_filter = false;
    }
    // Goes out through the old writer, since the peer must parse this command before it can follow
    // the switch.
    if (auto w = co_await WriteFrame(s, command, piece, st.is_tls); !w) co_return Fail(w.error());
    if (command == kCommandPaddingDirect) {
      // Raw bytes must not overtake a record still held by the layer.
      if (auto f = co_await s->layer->Flush(); !f) co_return Fail(f.error());
      s->writer = s->net_conn.get();
      s->write_direct = true;
      logging::Debugln("XTLS Vision direct write start");
    }
    if (!s->write_filter) {
      // The rest goes as it is, in one write.
      if (off < in.size()) {
        // If the second of three pieces ends the padding, the first two are framed and the third
        // is sent here unframed, through whichever writer is now current.
        auto w = co_await s->writer->Write(in.subspan(off));
        if (!w) co_return Fail(w.error());
      }
      break;
    }
  }
  // Counts the caller's bytes; headers and padding are left out.
  co_return in.size();
}

Task<Result<void>> DoReadBuffer(ImplPtr s, common::buf::Buffer& buffer) {
  // The buffer goes straight to the reader once parsing is over and nothing held is left;
  // otherwise DoRead must serve the held bytes first to keep the order.
  if (!s->read_process && s->spare_pos == s->spare.size()) {
    if (!s->spare.empty()) s->DropSpare();
    co_return co_await s->reader->ReadBuffer(buffer);
  }
  auto n = co_await DoRead(s, buffer.FreeBytes());
  if (!n) co_return Fail(n.error());
  buffer.Extend(*n);
  co_return Result<void>{};
}

Task<Result<void>> DoWriteBuffer(ImplPtr s, common::buf::Buffer& buffer) {
  if (!s->write_filter) co_return co_await s->writer->WriteBuffer(buffer);
  auto n = co_await DoWrite(s, buffer.Bytes());
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

Task<Result<void>> DoCloseWrite(ImplPtr s) {
  // After a direct switch the outer layer is bypassed, so anything it wrote on closing would land
  // among the raw bytes.
  common::net::Conn* target = s->write_direct ? s->net_conn.get() : s->conn.get();
  co_return co_await target->CloseWrite();
}

}  // namespace

Conn::~Conn() = default;

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) { return DoRead(impl_, buf); }
Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) { return DoWrite(impl_, buf); }
Task<Result<void>> Conn::ReadBuffer(common::buf::Buffer& buffer) { return DoReadBuffer(impl_, buffer); }
Task<Result<void>> Conn::WriteBuffer(common::buf::Buffer& buffer) { return DoWriteBuffer(impl_, buffer); }
Task<Result<void>> Conn::CloseWrite() { return DoCloseWrite(impl_); }

Result<void> Conn::Close() {
  // One direction being raw is enough to close the lower stream directly. A reader that still
  // holds bytes doesn't count as switched here.
  if (ReaderReplaceable() || impl_->write_direct) return impl_->net_conn->Close();
  return impl_->conn->Close();
}

common::net::Addr Conn::LocalAddr() const { return impl_->conn->LocalAddr(); }
common::net::Addr Conn::RemoteAddr() const { return impl_->conn->RemoteAddr(); }
Result<void> Conn::SetDeadline(common::net::Deadline t) { return impl_->conn->SetDeadline(t); }
Result<void> Conn::SetReadDeadline(common::net::Deadline t) { return impl_->conn->SetReadDeadline(t); }
Result<void> Conn::SetWriteDeadline(common::net::Deadline t) { return impl_->conn->SetWriteDeadline(t); }

common::net::Conn* Conn::Upstream() {
  if (impl_->write_direct || impl_->read_direct) return impl_->net_conn.get();
  return impl_->conn.get();
}
bool Conn::ReaderReplaceable() const { return !impl_->read_process && impl_->read_direct && !impl_->holding; }

// The span points into spare without copying. Marking everything as handed out leaves the storage
// in place until the next read drops it.
std::span<uint8_t> Conn::TakeCached() {
  Impl& s = *impl_;
  std::span<uint8_t> held(s.spare.data() + s.spare_pos, s.spare.size() - s.spare_pos);
  s.spare_pos = s.spare.size();
  s.holding = false;
  return held;
}
bool Conn::ReaderPossiblyReplaceable() const { return impl_->read_process; }
bool Conn::WriterReplaceable() const { return impl_->write_direct; }
bool Conn::WriterPossiblyReplaceable() const { return impl_->write_filter; }
bool Conn::NeedHandshake() const { return impl_->uuid_pending; }

Result<std::shared_ptr<Conn>> NewConn(ConnPtr conn, ConnPtr carrier, const UserID& uuid) {
  std::shared_ptr<OuterLayer> layer;
  common::net::Conn* found = nullptr;
  for (common::net::Conn* c = carrier.get(); c != nullptr; c = c->Upstream()) {
    // A layer found further down replaces one found earlier.
    if (auto l = AsOuterLayer(c)) {
      layer = std::move(l);
      found = c;
    }
    // Checked after the stream itself was tested, so a layer that forbids bypassing is still
    // found, but nothing below it is looked at.
    if (!c->ReaderReplaceable()) break;
  }
  if (!layer) {
    logging::Warnln("vision: not a valid supported TLS connection: {}", TypeName(*carrier));
    return Fail(R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)");
  }
  // A layer without TLS state, such as the encryption stream, skips the version check.
  if (auto tls = layer->Tls()) {
    if (!tls->handshake_complete) {
      // Only logged: the version check below decides, so an unfinished handshake reporting version
      // 0 is still refused.
      logging::Warnln("vision: TLS connection not handshake complete: {}", TypeName(*found));
    }
    if (tls->version != kVersionTLS13) return Fail("XTLS Vision based on TLS 1.3 outer connection");
  }
  auto impl = std::make_shared<Conn::Impl>(uuid);
  impl->net_conn = layer->NetConn();
  impl->layer = std::move(layer);
  // The plain pointers are taken before conn is moved from; afterwards conn.get() would be null.
  impl->reader = conn.get();
  impl->writer = conn.get();
  impl->conn = std::move(conn);
  impl->carrier = std::move(carrier);
  return std::make_shared<Conn>(std::move(impl));
}

}  // namespace transport::vless::vision
