/*
 * Follows the carrier's Upstream chain to the first TCP connection and sets its pacing cap with
 * one attempt. The return value tells whether the cap is in place, and each outcome is logged at
 * debug level with the rate.
 */
#include "transport/mux/pacing.h"

#include <sys/socket.h>

#include <mutex>
#include <string>

#include "common/net/tcp_conn.h"
#include "log/log.h"

namespace transport::mux {

bool ApplyBrutalRate(common::net::Conn& carrier, uint64_t bps) {
  static std::once_flag warned;
  std::call_once(warned, [] {
    logging::Warnln(
        "[Mux] brutal on a TCP carrier is approximated: the agreed rate caps the socket's pacing, and "
        "the kernel's congestion control stays");
  });
  for (common::net::Conn* c = &carrier; c != nullptr; c = c->Upstream()) {
    auto* tcp = dynamic_cast<common::net::TcpConn*>(c);
    if (tcp == nullptr) continue;
    // One attempt under the socket's lock, which Close takes too.
    auto set = tcp->TryReadWith(
        [](int fd, void* arg) -> ssize_t {
          return setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, arg, sizeof(uint64_t)) == 0 ? 1 : -1;
        },
        &bps);
    // A result of 0 means the attempt could not run at once; it is not retried, and the carrier
    // keeps the cap it had.
    if (!set || *set == 0) {
      logging::Debugln("[Mux] brutal pacing cap of {} B/s not set: {}", bps,
                       set ? std::string("socket busy") : set.error().Text());
      return false;
    }
    logging::Debugln("[Mux] brutal send rate {} B/s", bps);
    return true;
  }
  logging::Debugln("[Mux] brutal send rate {} B/s not applied: the carrier has no socket of its own", bps);
  return false;
}

}  // namespace transport::mux
