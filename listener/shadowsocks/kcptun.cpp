#include "listener/shadowsocks/kcptun.h"

namespace listener::shadowsocks {

const common::Error ErrKcpTunNotBuilt =
    common::Error::Sentinel("kcptun: the server is not available in this build");

common::Result<std::shared_ptr<KcpTunServer>> NewKcpTunServer(const config::KcptunConfig&) {
  return common::Fail(ErrKcpTunNotBuilt);
}

}  // namespace listener::shadowsocks
