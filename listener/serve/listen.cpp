/*
 * Binds the TCP port first and applies TLS second, so a bad TLS setting shows up only once the
 * port is held, and the socket must then be released.
 */
#include "listener/serve/listen.h"

#include "listener/serve/listen_config.h"

namespace listener::serve {

common::net::Task<common::Result<common::net::ListenerPtr>> OpenListener(const config::AuthServer& cfg) {
  auto background = common::Context::Background();
  auto ln = co_await listener::serve::ListenContext(std::move(background), "tcp", cfg.Listen);
  if (!ln) co_return common::Fail(ln.error());
  auto wrapped = WrapTLS(cfg, *ln);
  if (!wrapped) {
    (void)(*ln)->Close();
    co_return common::Fail(wrapped.error());
  }
  co_return *wrapped;
}

}  // namespace listener::serve
