/*
 * Turns a name and password into a method object by trying the classic family first and the 2022
 * family second, which alone receives the clock; if neither yields one, the error carries the
 * name.
 */
#include "transport/shadowsocks/method/method.h"

#include <fmt/format.h>

#include "transport/shadowsocks/method/classic.h"
#include "transport/shadowsocks/method/ss2022.h"

namespace transport::shadowsocks::method {

common::Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password,
                                       common::SystemClock clock) {
  if (auto classic = CreateClassic(name, password)) return std::move(*classic);
  if (auto v2022 = Create2022(name, password, std::move(clock))) return std::move(*v2022);
  return common::Fail(fmt::format("unknown method: {}", name));
}

}  // namespace transport::shadowsocks::method
