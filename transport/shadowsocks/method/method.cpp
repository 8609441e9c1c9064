#include "transport/shadowsocks/method/method.h"

#include <fmt/format.h>

#include "transport/shadowsocks/method/classic.h"

namespace transport::shadowsocks::method {

common::Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password,
                                       common::SystemClock clock) {
  (void)clock;
  if (auto classic = CreateClassic(name, password)) return std::move(*classic);
  return common::Fail(fmt::format("unknown method: {}", name));
}

}  // namespace transport::shadowsocks::method
