// The Restls client: a real TLS 1.3 or 1.2 handshake with the cover server, relayed by the Restls
// server, which proves itself in the first encrypted record it relays; afterwards the connection carries the
// caller's data in authenticated application records shaped by the optional record-length script.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/fingerprint.h"
#include "lib/tls/handshake.h"
#include "transport/restls/codec.h"

namespace transport::restls {

// "restls: the handshake was answered by a server that is not Restls".
extern const common::Error ErrNotRestls;

// The TLS 1.2 session the cover server issued on the last dial, offered by the next; each ticket is
// offered once.
class TicketCache {
 public:
  std::optional<lib::tls::Tls12Session> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(session_, std::nullopt);
  }
  void Put(lib::tls::Tls12Session s) {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::optional<lib::tls::Tls12Session> session_;
};

struct ClientConfig {
  std::string host;
  Secret secret{};
  std::vector<ScriptLine> script;
  std::optional<component::tls::HelloID> client_id;  // empty: the default identity
  bool tls12 = false;                                // the cover server answers with TLS 1.2
  std::shared_ptr<TicketCache> tickets = std::make_shared<TicketCache>();
};

// The client settings from the plug-in options; the version hint is "tls13" or "tls12".
common::Result<ClientConfig> NewClientConfig(const std::string& host, const std::string& password,
                                             const std::string& version_hint, const std::string& script,
                                             const std::string& client_fingerprint);

// The identity used when the settings name none: Chrome 106.
component::tls::HelloID DefaultClientID();

// The Restls connection over `conn` (which it then owns) after its handshake. `Upstream` of the
// result is `conn`.
common::net::Task<common::Result<common::net::ConnPtr>> NewRestls(common::Context ctx,
                                                                  common::net::ConnPtr conn,
                                                                  const ClientConfig& config);

}  // namespace transport::restls
