#include "transport/muxcool/server.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>

#include "transport/muxcool/codec.h"
#include "transport/smux/stream.h"
#include "transport/smux/writer.h"
#include "transport/socks5/stream.h"

namespace transport::muxcool {

namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using smux::FrameWriter;
using smux::Stream;
using smux::StreamPtr;

// Data of one Keep frame the server writes; well below the 16-bit limit so frames interleave.
constexpr size_t kWritePayload = 16384;

struct Session final : smux::StreamOwner, std::enable_shared_from_this<Session> {
  Session(ConnPtr c, ServerOptions o, asio::any_io_executor e)
      : conn(std::move(c)),
        options(o),
        ex(std::move(e)),
        writer(std::make_shared<FrameWriter>(conn, ex)),
        recv_parker(std::make_shared<common::sync::Parker>(ex)),
        bucket(static_cast<int64_t>(o.MaxReceiveBuffer)) {}

  std::vector<uint8_t> DataFrame(uint32_t id, std::span<const uint8_t> data) override {
    std::vector<uint8_t> out;
    out.reserve(8 + data.size());
    AppendKeep(out, static_cast<uint16_t>(id), data);
    return out;
  }
  size_t MaxPayload() const override { return kWritePayload; }
  void Enqueue(std::shared_ptr<Pending> p) override { writer->Enqueue(std::move(p)); }
  std::mutex& QueueMutex() override { return writer->Mutex(); }
  void StreamWriteClosed(uint32_t id) override { SendEnd(static_cast<uint16_t>(id)); }
  void StreamClosed(uint32_t id, size_t dropped) override {
    std::lock_guard l(mu);
    auto it = streams.find(static_cast<uint16_t>(id));
    if (it != streams.end() && it->second->ID() == id) streams.erase(it);
    bucket += static_cast<int64_t>(dropped);
    recv_parker->Notify();
  }
  void StreamConsumed(uint32_t, size_t n) override {
    std::lock_guard l(mu);
    bucket += static_cast<int64_t>(n);
    recv_parker->Notify();
  }

  void SendEnd(uint16_t id) {
    std::vector<uint8_t> f;
    AppendEnd(f, id);
    writer->Send(std::move(f));
  }

  StreamPtr Find(uint16_t id) {
    std::lock_guard l(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void Die(const common::Error& reason) {
    if (!writer->Fail(reason)) return;
    std::map<uint16_t, StreamPtr> all;
    {
      std::lock_guard l(mu);
      all.swap(streams);
    }
    recv_parker->Notify();
    (void)conn->Close();
    for (auto& [id, s] : all) s->SessionEnded(reason);
  }

  Task<Result<void>> WaitRoom() {
    for (;;) {
      {
        std::lock_guard l(mu);
        if (bucket > 0) co_return Result<void>{};
      }
      if (auto f = writer->Failure()) co_return common::Fail(*f);
      co_await recv_parker->Wait();
    }
  }

  Task<Result<void>> Discard(size_t n) {
    std::array<uint8_t, 512> scratch;
    while (n > 0) {
      size_t step = std::min(n, scratch.size());
      auto r = co_await socks5::ReadFull(*conn, std::span(scratch.data(), step));
      if (!r) co_return r;
      n -= step;
    }
    co_return Result<void>{};
  }

  void Open(uint16_t id, Destination dest, StreamHandler& handler) {
    StreamPtr old;
    bool refuse = false;
    // Stream ids carry a generation above the frame's 16 bits, so a closing old stream cannot
    // remove the one that replaced it.
    uint32_t sid = uint32_t{id} | (++generation << 16);
    auto s = std::make_shared<Stream>(sid, weak_from_this(), conn->LocalAddr(), conn->RemoteAddr());
    {
      std::lock_guard l(mu);
      auto it = streams.find(id);
      if (it != streams.end()) {
        old = it->second;
        streams.erase(it);
      }
      if (streams.size() >= options.MaxStreams) {
        refuse = true;
      } else {
        streams[id] = s;
      }
    }
    // A New for an ID in use ends the old sub-connection.
    if (old) old->PeerFinished();
    if (refuse) {
      SendEnd(id);
      return;
    }
    asio::co_spawn(ex, handler(s, std::move(dest)), asio::detached);
  }

  Task<Result<void>> Recv(StreamHandler& handler) {
    std::vector<uint8_t> data;
    for (;;) {
      auto room = co_await WaitRoom();
      if (!room) co_return room;
      std::array<uint8_t, 6> raw;
      auto rh = co_await socks5::ReadFull(*conn, raw);
      if (!rh) co_return rh;
      auto head = ParseHead(raw);
      if (!head) co_return common::Fail(head.error());
      std::vector<uint8_t> meta(head->meta_len - 4u);
      auto rm = co_await socks5::ReadFull(*conn, meta);
      if (!rm) co_return rm;
      data.clear();
      if (head->HasData()) {
        std::array<uint8_t, 2> len_raw;
        auto rl = co_await socks5::ReadFull(*conn, len_raw);
        if (!rl) co_return rl;
        data.resize(size_t{len_raw[0]} << 8 | len_raw[1]);
        auto rd = co_await socks5::ReadFull(*conn, data);
        if (!rd) co_return rd;
      }
      switch (head->status) {
        case kStatusNew: {
          // Reassemble the whole frame for the codec, which checks the target.
          std::vector<uint8_t> whole(raw.begin(), raw.end());
          whole.insert(whole.end(), meta.begin(), meta.end());
          whole[5] &= static_cast<uint8_t>(~kOptData);  // the data is read already
          auto f = DecodeFrame(whole);
          if (!f || !*f) co_return common::Fail(ErrBadFrame);
          Open(head->id, Destination{(*f)->network, *(*f)->target}, handler);
          if (!data.empty()) Deliver(head->id, data);
          break;
        }
        case kStatusKeep:
          if (!data.empty()) Deliver(head->id, data);
          break;
        case kStatusEnd: {
          if (!data.empty()) Deliver(head->id, data);
          StreamPtr s = Find(head->id);
          if (s) s->PeerFinished();
          break;
        }
        default:  // KeepAlive and unknown statuses carry nothing to deliver
          break;
      }
    }
  }

  void Deliver(uint16_t id, std::span<const uint8_t> data) {
    StreamPtr s;
    {
      std::lock_guard l(mu);
      auto it = streams.find(id);
      if (it != streams.end()) {
        s = it->second;
        bucket -= static_cast<int64_t>(data.size());
      }
    }
    if (s) {
      s->Push(data);
    } else {
      SendEnd(id);  // the client still sends on a sub-connection that is gone here
    }
  }

  ConnPtr conn;
  const ServerOptions options;
  asio::any_io_executor ex;
  std::shared_ptr<FrameWriter> writer;
  std::shared_ptr<common::sync::Parker> recv_parker;
  std::mutex mu;  // streams, bucket
  std::map<uint16_t, StreamPtr> streams;
  int64_t bucket;
  uint32_t generation = 0;  // reader only
};

}  // namespace

Task<Result<void>> Serve(ConnPtr conn, StreamHandler handler, asio::any_io_executor ex,
                         ServerOptions options) {
  auto s = std::make_shared<Session>(std::move(conn), options, ex);
  std::weak_ptr<Session> weak = s;
  asio::co_spawn(ex,
                 FrameWriter::Run(s->writer,
                                  [weak](common::Error e) {
                                    if (auto p = weak.lock()) p->Die(e);
                                  }),
                 asio::detached);
  auto r = co_await s->Recv(handler);
  if (!r && !r.error().Is(common::errors::ErrEOF)) {
    s->Die(r.error());
    co_return r;
  }
  s->Die(common::errors::ErrEOF);
  co_return Result<void>{};
}

}  // namespace transport::muxcool
