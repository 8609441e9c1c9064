// The XHTTP client: one proxied byte stream over HTTP requests. Packet-up is built: a GET carries the
// download and the upload goes out as numbered POSTs that the server puts back in order. Requests
// run over HTTP/2 round trippers made by a TransportMaker (optionally pooled by a ReuseManager).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/http/transport.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/reuse.h"

namespace component::http {
class ClientConn;
}

namespace transport::xhttp {

// An HTTP/2 connection to the server, dialled on first use and again after it died.
class RoundTripper : public component::http::Transport, public component::http::TransportCloser {
 public:
  // Opens a ready connection: TCP, then TLS offering "h2" when TLS is on.
  using Dial = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(common::Context ctx)>;
  RoundTripper(Dial dial, std::chrono::steady_clock::duration read_idle,
               std::optional<common::Error> refuse = {});
  ~RoundTripper() override;
  common::net::Task<common::Result<std::shared_ptr<component::http::ClientConn>>> Conn(common::Context ctx);
  void CloseTransport() override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The round tripper for an ALPN list: ["h3"] fails every dial (no QUIC stack yet), ["http/1.1"]
// likewise (no streaming HTTP/1.1 client yet); anything else is HTTP/2. `keep_alive` negative: no
// pings; 0: 45 s of silence.
std::shared_ptr<RoundTripper> NewTransport(RoundTripper::Dial dial, const std::vector<std::string>& alpn,
                                           std::chrono::steady_clock::duration keep_alive);

extern const common::Error ErrHTTP3NotBuilt;
extern const common::Error ErrHTTP11NotBuilt;

class Client {
 public:
  static common::Result<std::unique_ptr<Client>> New(Config cfg, TransportMaker upload,
                                                     TransportMaker download, bool reality);
  ~Client();
  common::net::Task<common::Result<common::net::ConnPtr>> Dial();
  common::Result<void> Close();
  const std::string& Mode() const { return mode_; }

 private:
  Client() = default;
  common::Context ctx_ = common::Context::Background();
  common::CancelFunc cancel_;
  std::string mode_;
  Config cfg_;
  Range sc_max_each_post_bytes_;
  TransportMaker make_transport_;
  TransportMaker make_download_transport_;
  std::unique_ptr<ReuseManager> upload_manager_;
  std::unique_ptr<ReuseManager> download_manager_;
};

}  // namespace transport::xhttp
