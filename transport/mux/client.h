// The client of the multiplex wrapper: streams and packet streams over a few carrier connections,
// each opened by the carrier dialer and multiplexed by smux, yamux or h2mux.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/mux/codec.h"

namespace transport::mux {

struct BrutalSettings {
  bool Enabled = false;
  uint64_t send_bps = 0;
  uint64_t receive_bps = 0;
};

struct ClientOptions {
  Protocol protocol = Protocol::kSmux;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  BrutalSettings Brutal;
};

// What the carrier choice sees of one carrier.
struct CarrierLoad {
  size_t streams = 0;
  bool usable = true;  // can take a new stream
};
// The carrier a new stream goes to, or nothing to open a new one; `carriers` holds no closed carrier.
// `pending` carriers are being dialled and count towards the connection limit.
std::optional<size_t> ChooseCarrier(std::span<const CarrierLoad> carriers, size_t pending,
                                    const ClientOptions& o);

// Opens one carrier connection to the marker destination.
using CarrierDialer = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(common::Context)>;

// A carrier's multiplexing session.
class Session {
 public:
  virtual ~Session() = default;
  virtual common::net::Task<common::Result<common::net::ConnPtr>> OpenStream() = 0;
  virtual common::net::Task<common::Result<common::net::ConnPtr>> AcceptStream() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual size_t NumStreams() const = 0;
};
common::net::Task<common::Result<std::unique_ptr<Session>>> NewSession(Protocol p, bool client,
                                                                       common::net::ConnPtr conn,
                                                                       boost::asio::any_io_executor ex);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "unknown protocol: " and the text for an unknown protocol.
  static common::Result<std::shared_ptr<Client>> New(CarrierDialer dialer, ClientOptions options);
  Client(CarrierDialer dialer, ClientOptions options) : dialer_(std::move(dialer)), options_(options) {}
  ~Client();

  common::net::Task<common::Result<common::net::ConnPtr>> DialContext(common::Context ctx,
                                                                      common::net::Socksaddr destination);
  common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacket(
      common::Context ctx, common::net::Socksaddr destination);
  // Closes every carrier.
  void Reset();
  size_t NumCarriers() const;

 private:
  common::net::Task<common::Result<common::net::ConnPtr>> OpenRaw(common::Context ctx);
  common::net::Task<common::Result<std::shared_ptr<Session>>> Choose(common::Context ctx);
  common::net::Task<common::Result<std::shared_ptr<Session>>> Dial(common::Context ctx);
  // The rate exchange on a new carrier: the rate this side may send at.
  common::net::Task<common::Result<uint64_t>> ExchangeRates(Session& session);

  CarrierDialer dialer_;
  ClientOptions options_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Session>> carriers_;
  size_t pending_ = 0;
};

}  // namespace transport::mux
