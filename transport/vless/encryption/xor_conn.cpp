/*
 * Both directions share one scheme: a Tracker follows record boundaries through chunks of
 * arbitrary size and hands only header bytes to the CTR. Writers walk and mask the bytes before
 * sending them, while Read walks them after they arrive. Tracker position and key stream advance
 * together, so the calls of one direction must follow one another in stream order. The methods
 * that suspend keep their own reference to the shared State, so it outlives the XorConn if that is
 * destroyed while they wait.
 */
#include "transport/vless/encryption/xor_conn.h"

#include <algorithm>
#include <array>

#include "common/buf/allocator.h"

namespace transport::vless::encryption {

using common::Fail;
using common::Result;
using common::net::Task;

namespace {

// Where a direction stands in the record sequence: body bytes still to pass, and the header bytes
// seen so far.
struct Tracker {
  size_t skip = 0;
  std::array<uint8_t, kHeaderSize> header{};
  size_t have = 0;

  // Walks `data`; `mask` is applied to header bytes, before they are recorded when `unmask` (reader)
  // and after when not (writer).
  template <typename Mask>
  void Walk(std::span<uint8_t> data, bool unmask, Mask&& mask) {
    // Headers and bodies may be split across calls. With 3 header bytes in one chunk and 110 bytes
    // in the next, the second call takes the missing 2, decodes say a length of 100, passes 100
    // bytes and starts the next header at offset 102.
    size_t i = 0;
    while (i < data.size()) {
      const size_t rest = data.size() - i;
      if (skip >= rest) {
        skip -= rest;
        return;
      }
      i += skip;
      skip = 0;
      const size_t take = std::min(kHeaderSize - have, data.size() - i);
      auto part = data.subspan(i, take);
      // The length can only be decoded from the plain header, so the reader unmasks before the
      // copy and the writer masks after it.
      if (unmask) mask(part);
      std::copy(part.begin(), part.end(), header.begin() + have);
      if (!unmask) mask(part);
      have += take;
      i += take;
      if (have == kHeaderSize) {
        auto l = DecodeHeader(header);
        skip = l ? *l : 0;
        have = 0;
      }
    }
  }
};

}  // namespace

struct XorConn::State {
  common::net::ConnPtr conn;
  CTR ctr;
  // Stays empty until the peer's key is known; Read can still pass the skipped bytes before that.
  std::optional<CTR> peer_ctr;
  Tracker out;
  Tracker in;
};

XorConn::XorConn(common::net::ConnPtr conn, CTR ctr, std::optional<CTR> peer_ctr, size_t out_skip,
                 size_t in_skip)
    : state_(std::make_shared<State>(State{std::move(conn), std::move(ctr), std::move(peer_ctr), {}, {}})) {
  state_->out.skip = out_skip;
  state_->in.skip = in_skip;
}

XorConn::~XorConn() = default;

void XorConn::SetPeerCTR(CTR ctr) { state_->peer_ctr = std::move(ctr); }

// `data` holds masked headers afterwards, so the caller must not send the same bytes again. The
// key stream has advanced even when the write fails.
Task<Result<size_t>> XorConn::WriteMasked(std::span<uint8_t> data) {
  auto s = state_;
  s->out.Walk(data, false, [&](std::span<uint8_t> p) { s->ctr.XorKeyStream(p); });
  auto r = co_await s->conn->Write(data);
  if (!r) co_return Fail(r.error());
  co_return data.size();
}

Task<Result<size_t>> XorConn::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto s = state_;
  // The input is const, so the masking is done on a pooled copy, which goes back to the pool
  // whether or not the write succeeded.
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(buf.size()));
  std::copy(buf.begin(), buf.end(), block.data);
  s->out.Walk(block.Span(), false, [&](std::span<uint8_t> p) { s->ctr.XorKeyStream(p); });
  auto r = co_await s->conn->Write(block.Span());
  (void)common::buf::Put(block);
  if (!r) co_return Fail(r.error());
  co_return buf.size();
}

Task<Result<size_t>> XorConn::Read(std::span<uint8_t> buf) {
  auto s = state_;
  auto r = co_await s->conn->Read(buf);
  if (!r) co_return r;
  // The callback cannot return an error, so it leaves a flag. A single header byte without a key
  // is enough to fail the read.
  bool missing_key = false;
  s->in.Walk(buf.first(*r), true, [&](std::span<uint8_t> p) {
    if (s->peer_ctr) {
      s->peer_ctr->XorKeyStream(p);
    } else {
      missing_key = true;
    }
  });
  if (missing_key) co_return Fail("vless encryption: record header before the peer's key stream");
  co_return r;
}

Result<void> XorConn::Close() { return state_->conn->Close(); }
common::net::Addr XorConn::LocalAddr() const { return state_->conn->LocalAddr(); }
common::net::Addr XorConn::RemoteAddr() const { return state_->conn->RemoteAddr(); }
Result<void> XorConn::SetDeadline(common::net::Deadline t) { return state_->conn->SetDeadline(t); }
Result<void> XorConn::SetReadDeadline(common::net::Deadline t) { return state_->conn->SetReadDeadline(t); }
Result<void> XorConn::SetWriteDeadline(common::net::Deadline t) { return state_->conn->SetWriteDeadline(t); }
Task<Result<void>> XorConn::CloseWrite() {
  auto s = state_;
  co_return co_await s->conn->CloseWrite();
}
common::net::Conn* XorConn::Upstream() { return state_->conn.get(); }

}  // namespace transport::vless::encryption
