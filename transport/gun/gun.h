// The gun carrier's client: a proxy stream as one long HTTP/2 POST shaped like a gRPC streaming
// call, the request body carrying the upload and the response body the download, each cut into
// gun messages. Streams share a small pool of HTTP/2 connections per outbound.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/vmess/tls.h"

namespace component::http {
class ClientConn;
}

namespace transport::gun {

struct Config {
  std::string ServiceName;
  std::string UserAgent;  // empty: the default
  std::string Host;       // the HTTP/2 authority
  int PingInterval = 0;   // seconds of silence before a ping; 0: none
};

inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";

// (ctx, network, address) to a connection to the server.
using DialFunc = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(
    common::Context ctx, std::string network, std::string address)>;

// One pooled HTTP/2 connection (dialled on the first stream, again after it died).
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFunc dial, std::optional<vmess::TLSConfig> tls, Config cfg);
  ~Transport();

  // A new stream; the request is under way when it returns, failures show on its first read or write.
  common::net::Task<common::Result<common::net::ConnPtr>> Dial();
  void Close();
  int64_t Count() const { return count_.load(); }

  struct State;

 private:
  friend class Client;
  // A stream whose count the caller has taken already.
  common::net::Task<common::Result<common::net::ConnPtr>> Open();
  std::shared_ptr<State> st_;
  std::atomic<int64_t> count_{0};
};

// The choice of a transport for a new stream: an index into `counts` (open streams per transport, in
// creation order), or none to create a new one.
std::optional<size_t> PickTransport(const std::vector<int64_t>& counts, int max_connections, int min_streams,
                                    int max_streams);

class Client {
 public:
  using Maker = std::function<std::shared_ptr<Transport>()>;
  // All three 0: one connection.
  Client(Maker maker, int max_connections, int min_streams, int max_streams);
  common::net::Task<common::Result<common::net::ConnPtr>> Dial();
  common::Result<void> Close();
  size_t Transports() const;

 private:
  Maker maker_;
  int max_connections_;
  int min_streams_;
  int max_streams_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Transport>> transports_;
};

}  // namespace transport::gun
