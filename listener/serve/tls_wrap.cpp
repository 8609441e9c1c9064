#include "listener/serve/listen.h"

namespace listener::serve {

common::Result<common::net::ListenerPtr> WrapTLS(const config::AuthServer&, common::net::ListenerPtr ln) {
  return ln;
}

}  // namespace listener::serve
