// Test only: the server's side of the obfs kinds, as a stream over the server's end of a connection:
// it answers the client's disguise and hands on the bytes inside it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/net/conn_wrappers.h"
#include "transport/ssr/obfs/codec.h"

namespace transport::ssr::obfs {

// Read pulls bytes from the inner connection and passes them to Take, which gathers them in held_,
// undoes the client's framing according to name_ and stage_, and puts the payload in ready_. The
// server's answers are written from inside Take, so the test's server side must be reading for the
// client's handshake to advance.
class MirrorConn final : public common::net::ForwardingConn {
 public:
  MirrorConn(common::net::ConnPtr inner, std::string name, Base base)
      : common::net::ForwardingConn(std::move(inner)), name_(std::move(name)), base_(std::move(base)) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> out) override {
    // Handshake bytes yield no payload, so one call may take several inner reads before it has
    // something to return.
    while (ready_.empty()) {
      std::vector<uint8_t> buf(32768);
      auto r = co_await conn_->Read(buf);
      if (!r) co_return common::Fail(r.error());
      buf.resize(*r);
      if (auto e = co_await Take(buf); !e) co_return common::Fail(e.error());
    }
    const size_t n = std::min(out.size(), ready_.size());
    std::copy_n(ready_.begin(), n, out.begin());
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }

  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (name_.starts_with("tls1.2")) {
      std::vector<uint8_t> out;
      TlsAppendRecords(out, b);
      auto w = co_await conn_->Write(out);
      if (!w) co_return common::Fail(w.error());
      // Reports the caller's byte count, not the longer framed size that went out.
      co_return b.size();
    }
    co_return co_await conn_->Write(b);
  }

 private:
  common::net::Task<common::Result<void>> Take(std::vector<uint8_t> in) {
    held_.insert(held_.end(), in.begin(), in.end());
    if (name_ == "plain" || stage_ == kRaw) {
      Move();
      co_return common::Result<void>{};
    }
    if (name_.starts_with("http")) {
      const auto end = HttpHeadEnd(held_);
      if (!end) co_return common::Result<void>{};
      // "GET /%xx%xx... HTTP/1.1": the URL carries the first bytes.
      const std::string head(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(*end));
      const size_t from = head.find('/') + 1, to = head.find(' ', from);
      // Steps over one "%xx" group at a time. For "GET /%61%62 HTTP/1.1", from is 5 and to is 11,
      // so i takes 5 and 8 and yields 0x61 and 0x62.
      for (size_t i = from; i + 2 < to + 1 && i < to; i += 3) {
        ready_.push_back(static_cast<uint8_t>(std::stoi(head.substr(i + 1, 2), nullptr, 16)));
      }
      held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(*end));
      // What followed the head is the rest of the same payload, so it must be queued after the URL
      // bytes.
      Move();
      stage_ = kRaw;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      auto w = co_await conn_->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      if (!w) co_return common::Fail(w.error());
      co_return common::Result<void>{};
    }
    if (name_ == "random_head") {
      // The packet ends in the complement of its CRC-32. Match the longest candidate: a packet whose
      // last random byte equals the low byte of that CRC also checks out one byte short (1 in 256).
      for (size_t n = std::min<size_t>(held_.size(), 103); n >= 8; --n) {
        if (~tools::Crc32(std::span(held_).first(n - 4)) != tools::LE32(held_.data() + n - 4)) continue;
        held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(n));
        Move();
        stage_ = kRaw;
        const uint8_t noise[] = {'n', 'o', 'i', 's', 'e'};
        auto w = co_await conn_->Write(noise);
        if (!w) co_return common::Fail(w.error());
        co_return common::Result<void>{};
      }
      co_return common::Result<void>{};
    }
    // tls1.2_ticket_auth: the hello, then the finishing flight, then records.
    if (stage_ == kStart) {
      // Waits for the whole hello: the 5-byte record header plus the length it announces.
      if (held_.size() < 5 || held_.size() < size_t(tools::BE16(held_.data() + 3)) + 5)
        co_return common::Result<void>{};
      const size_t len = tools::BE16(held_.data() + 3) + 5;
      hash_key_ = base_.Key;
      // The client id sits at offset 44 of the hello. Appending it to the configured key gives the
      // same hash key the client uses.
      hash_key_.insert(hash_key_.end(), held_.begin() + 44, held_.begin() + 76);
      const auto h = TlsHash(hash_key_, std::span(held_).subspan(11, 22));
      if (!std::equal(h.begin(), h.end(), held_.begin() + 33))
        co_return common::Fail(common::Error("mirror: hello hash"));
      held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(len));
      // Filler stands in for real handshake messages, since the client checks just the length and
      // the two tags. The random's tag goes in before the tail is computed, because the tail
      // covers it. The result is 106 bytes, above the client's minimum of 76.
      std::vector<uint8_t> f(96, 0x16);
      const auto sh = TlsHash(hash_key_, std::span(f).subspan(11, 22));
      std::copy(sh.begin(), sh.end(), f.begin() + 33);
      const auto tail = TlsHash(hash_key_, f);
      f.insert(f.end(), tail.begin(), tail.end());
      stage_ = kHello;
      auto w = co_await conn_->Write(f);
      if (!w) co_return common::Fail(w.error());
    }
    if (stage_ == kHello) {
      // The finishing flight is 33 bytes followed by their 10-byte tag. Records may come directly
      // behind it and stay in held_.
      if (held_.size() < 43) co_return common::Result<void>{};
      const auto h = TlsHash(hash_key_, std::span(held_).first(33));
      if (!std::equal(h.begin(), h.end(), held_.begin() + 33))
        co_return common::Fail(common::Error("mirror: finished hash"));
      held_.erase(held_.begin(), held_.begin() + 43);
      stage_ = kRecords;
    }
    std::vector<uint8_t> rest;
    // records_ keeps its own partial record, so held_ must be emptied here or the same bytes would
    // be fed twice.
    rest.swap(held_);
    if (auto r = records_.Feed(rest, ready_); !r) co_return common::Fail(r.error());
    co_return common::Result<void>{};
  }

  void Move() {
    ready_.insert(ready_.end(), held_.begin(), held_.end());
    held_.clear();
  }

  // HTTP and random_head go from kStart to kRaw, TLS goes through kHello to kRecords, and plain
  // stays at kStart.
  enum Stage { kStart, kHello, kRecords, kRaw };
  std::string name_;
  Base base_;
  Stage stage_ = kStart;
  // held_ has received bytes not yet decoded, ready_ has payload waiting for Read.
  std::vector<uint8_t> held_, ready_, hash_key_;
  TlsRecordReader records_;
};

}  // namespace transport::ssr::obfs
