// Test only: a Snell server written from the wire format, for running the outbound end to end. Each
// connection is the AEAD stream with the Snell cipher; a request header, the reply byte, then a relay.
// A version 2 request (command 05) ends with an empty chunk each way and the connection waits for the
// next request; a UDP request (command 06) relays datagrams, one chunk each. The host "error.test"
// gets an error reply.
#pragma once

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/net/udp_conn.h"
#include "test/kit/loop_server.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/snell/cipher.h"
#include "transport/snell/codec.h"

namespace transport::snell::testutil {

inline constexpr const char* kErrorHost = "error.test";
inline constexpr uint8_t kErrorCode = 7;
inline constexpr const char* kErrorMessage = "bad";

class Server {
 public:
  Server(std::string psk, int version, uint16_t port = 0)
      : psk_(psk.begin(), psk.end()),
        version_(version),
        tcp_([this](common::net::ConnPtr c) { return Session(std::move(c)); }, port) {}

  bool Ready() const { return tcp_.Listening(); }
  uint16_t Port() const { return tcp_.Port(); }
  int Accepted() const { return tcp_.Accepted(); }
  // Request headers read, and the commands and hosts they named, in order.
  int Requests() const { return requests_.load(); }
  // Requests that the client ended with an empty chunk.
  int EndMarkers() const { return end_markers_.load(); }
  uint8_t LastCommand() const { return last_command_.load(); }

 private:
  using Task = common::net::Task<void>;
  template <typename T>
  using Result = common::Result<T>;

  // Bytes of the stream read ahead of what a caller took.
  struct Reader {
    common::net::ConnPtr conn;
    std::vector<uint8_t> pending;

    common::net::Task<Result<std::vector<uint8_t>>> Take(size_t n) {
      std::vector<uint8_t> buf(16384);
      while (pending.size() < n) {
        auto r = co_await conn->Read(buf);
        if (!r) co_return common::Fail(r.error());
        pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
      std::vector<uint8_t> out(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      co_return out;
    }
  };

  Task Session(common::net::ConnPtr raw) {
    Reader in{std::make_shared<shadowsocks::shadowaead::Conn>(raw, NewCipher(psk_, version_)), {}};
    for (;;) {
      auto head = co_await in.Take(3);
      if (!head || (*head)[0] != kProtocolVersion) break;
      auto client_id = co_await in.Take((*head)[2]);
      if (!client_id) break;
      ++requests_;
      const uint8_t command = (*head)[1];
      last_command_ = command;
      if (command == kCommandUDP) {
        co_await Datagrams(in);
        break;
      }
      auto host_len = co_await in.Take(1);
      if (!host_len) break;
      auto host = co_await in.Take((*host_len)[0]);
      auto port = co_await in.Take(2);
      if (!host || !port) break;
      const std::string name(host->begin(), host->end());
      if (name == kErrorHost) {
        const std::string message = kErrorMessage;
        std::vector<uint8_t> reply(3 + message.size());
        reply[0] = kReplyError;
        reply[1] = kErrorCode;
        reply[2] = static_cast<uint8_t>(message.size());
        std::copy(message.begin(), message.end(), reply.begin() + 3);
        auto w = co_await in.conn->Write(reply);
        (void)w;
        break;
      }
      const auto to =
          common::net::Socksaddr::Parse(name, static_cast<uint16_t>((*port)[0] << 8 | (*port)[1]));
      auto target = co_await testkit::DialTcp(to);
      if (!target) break;
      const uint8_t tunnel[] = {kReplyTunnel};
      auto replied = co_await in.conn->Write(tunnel);
      if (!replied) break;
      const bool reuse = command == kCommandConnectV2;
      using namespace boost::asio::experimental::awaitable_operators;
      auto both = Up(in, *target) && Down(*target, in.conn, reuse);
      auto [ended, down] = co_await std::move(both);
      (void)(*target)->Close();
      if (!reuse || !ended || !down) break;
    }
    (void)raw->Close();
  }

  // Client to target; true when the client ended the request with an empty chunk.
  common::net::Task<bool> Up(Reader& in, common::net::ConnPtr target) {
    if (!in.pending.empty()) {
      auto w = co_await target->Write(in.pending);
      in.pending.clear();
      if (!w) co_return false;
    }
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await in.conn->Read(buf);
      if (!r) {
        const bool marker = r.error().Is(shadowsocks::shadowaead::ErrZeroChunk);
        if (marker) ++end_markers_;
        auto half = co_await target->CloseWrite();
        (void)half;
        co_return marker;
      }
      auto w = co_await target->Write(std::span(buf).first(*r));
      if (!w) co_return false;
    }
  }

  // Target to client; a reusable request ends with an empty chunk, any other with the connection.
  common::net::Task<bool> Down(common::net::ConnPtr target, common::net::ConnPtr client, bool reuse) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await target->Read(buf);
      if (!r) break;
      auto w = co_await client->Write(std::span(buf).first(*r));
      if (!w) co_return false;
    }
    if (!reuse) {
      (void)client->Close();
      co_return true;
    }
    const std::span<const uint8_t> nothing;
    auto w = co_await client->Write(nothing);
    co_return w.has_value();
  }

  // 01, then 00 04 and an IPv4 address or 00 06 and an IPv6 one (names are not served), the port and
  // the payload; replies carry 04 or 06, the source and the payload.
  Task Datagrams(Reader& in) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto udp = common::net::UDPConn::Listen(ex, common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
    if (!udp) co_return;
    common::net::PacketConnPtr relay = *udp;
    const uint8_t tunnel[] = {kReplyTunnel};
    auto replied = co_await in.conn->Write(tunnel);
    if (!replied) co_return;
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = UpPackets(in, relay) && DownPackets(relay, in.conn);
    co_await std::move(both);
  }

  Task UpPackets(Reader& in, common::net::PacketConnPtr relay) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await in.conn->Read(buf);
      if (!r) break;
      std::span<const uint8_t> p(buf.data(), *r);
      if (p.size() < 3 || p[0] != 1 || p[1] != 0) continue;
      const size_t ip_len = p[2] == 4 ? 4 : p[2] == 6 ? 16 : 0;
      if (ip_len == 0 || p.size() < 3 + ip_len + 2) continue;
      std::array<uint8_t, 16> raw{};
      std::copy_n(p.begin() + 3, ip_len, raw.begin());
      const common::IP ip =
          ip_len == 4 ? common::IP::V4(raw[0], raw[1], raw[2], raw[3]) : common::IP::V6(raw);
      const size_t at = 3 + ip_len;
      const auto to =
          common::net::Socksaddr::From(common::AddrPort(ip, static_cast<uint16_t>(p[at] << 8 | p[at + 1])));
      auto w = co_await relay->WriteTo(p.subspan(at + 2), to);
      (void)w;
    }
    (void)relay->Close();
  }

  Task DownPackets(common::net::PacketConnPtr relay, common::net::ConnPtr client) {
    std::vector<uint8_t> buf(16000);
    for (;;) {
      auto r = co_await relay->ReadFrom(buf);
      if (!r) break;
      const common::IP ip = r->from.addr.Unmap();
      std::vector<uint8_t> p = {uint8_t(ip.Is4() ? 4 : 6)};
      const std::string_view bytes = ip.Bytes();
      p.insert(p.end(), bytes.begin(), bytes.end());
      p.push_back(uint8_t(r->from.port >> 8));
      p.push_back(uint8_t(r->from.port));
      p.insert(p.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n));
      auto w = co_await client->Write(p);
      if (!w) break;
    }
    (void)client->Close();
  }

  std::vector<uint8_t> psk_;
  int version_;
  std::atomic<int> requests_{0};
  std::atomic<int> end_markers_{0};
  std::atomic<uint8_t> last_command_{0};
  testkit::LoopServer tcp_;  // last: its sessions go before what they use
};

}  // namespace transport::snell::testutil
