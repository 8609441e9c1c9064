/*
 * Sends rtnetlink requests over a raw socket and reads replies until the message that ends the
 * exchange. Replies are matched by sequence number, so a request needs a fresh one from NextSeq,
 * and a socket carries one exchange at a time. DoErrno keeps a failed exchange apart from a
 * refusal by the kernel, while Do turns both into an error. The list functions open a short-lived
 * socket, dump and decode what comes back.
 */
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listener/tun/netlink.h"

namespace listener::tun {

namespace {
constexpr int kReplyWaitMs = 5000;

common::Error Errno(const char* what, int e) {
  return common::Error(std::string(what) + ": " + std::strerror(e));
}
}  // namespace

common::Result<std::unique_ptr<Netlink>> Netlink::Open(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if (fd < 0) return common::Fail(Errno("netlink socket", errno));
  // nl_pid stays zero, so the kernel assigns a unique port id and one process can hold several of
  // these sockets.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return common::Fail(Errno("netlink bind", e));
  }
  // Extended acknowledgements only add detail to errors, so a kernel without them is accepted and
  // the result ignored.
  int one = 1;
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  return std::unique_ptr<Netlink>(new Netlink(fd));
}

Netlink::~Netlink() { ::close(fd_); }

common::Result<std::vector<uint8_t>> Netlink::Receive() {
  pollfd p{fd_, POLLIN, 0};
  // The limit holds for one wait, not a whole request: an unrelated message that arrives starts a
  // new 5 seconds in the caller's loop.
  int r = ::poll(&p, 1, kReplyWaitMs);
  if (r == 0) return common::Fail("netlink: no reply from the kernel");
  if (r < 0) return common::Fail(Errno("netlink poll", errno));
  std::vector<uint8_t> buf(1 << 16);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return common::Fail(Errno("netlink recv", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

common::Result<int> Netlink::DoErrno(const std::vector<uint8_t>& request) {
  uint32_t seq;
  // The sequence number follows the 4-byte length and the 2-byte type and flags, so the request
  // must hold at least 12 bytes.
  std::memcpy(&seq, request.data() + 8, 4);
  if (::send(fd_, request.data(), request.size(), 0) < 0) return common::Fail(Errno("netlink send", errno));
  for (;;) {
    auto buf = Receive();
    if (!buf) return common::Unexpected(buf.error());
    auto msgs = rtnl::Split(*buf);
    if (!msgs) return common::Unexpected(msgs.error());
    for (const auto& m : *msgs) {
      // A late answer to an earlier request that timed out has another number and is skipped.
      // Netlink acknowledges success with an error message of code 0, so this one type ends both
      // outcomes.
      if (m.seq != seq || m.type != rtnl::kError) continue;
      return rtnl::DecodeError(m);
    }
  }
}

common::Result<void> Netlink::Do(const std::vector<uint8_t>& request) {
  auto e = DoErrno(request);
  if (!e) return common::Unexpected(e.error());
  if (*e != 0) return common::Fail(Errno("netlink", *e));
  return {};
}

common::Result<std::vector<std::vector<uint8_t>>> Netlink::Dump(uint16_t type, uint8_t family) {
  uint32_t seq = NextSeq();
  auto req = rtnl::EncodeDump(type, family, seq);
  if (::send(fd_, req.data(), req.size(), 0) < 0) return common::Fail(Errno("netlink send", errno));
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    auto buf = Receive();
    if (!buf) return common::Unexpected(buf.error());
    auto msgs = rtnl::Split(*buf);
    if (!msgs) return common::Unexpected(msgs.error());
    for (const auto& m : *msgs) {
      if (m.seq != seq) continue;
      if (m.type == rtnl::kDone) return out;
      if (m.type == rtnl::kError) {
        auto e = rtnl::DecodeError(m);
        if (!e) return common::Unexpected(e.error());
        // Code 0 is a plain acknowledgement and ends the dump with what was collected.
        if (*e != 0) return common::Fail(Errno("netlink dump", *e));
        return out;
      }
      // Kept with a header so that the messages can be split again.
      const uint8_t* start = m.body.data() - 16;
      // The body lies in buf just behind its 16-byte header, and buf goes away with this round, so
      // the bytes are copied: a 100-byte body gives a 116-byte entry.
      out.emplace_back(start, start + 16 + m.body.size());
    }
  }
}

namespace {
template <typename T, typename Decode>
common::Result<std::vector<T>> DumpAs(uint16_t type, uint8_t family, Decode decode) {
  auto nl = Netlink::Open();
  if (!nl) return common::Unexpected(nl.error());
  auto raw = (*nl)->Dump(type, family);
  if (!raw) return common::Unexpected(raw.error());
  std::vector<T> out;
  for (const auto& bytes : *raw) {
    auto msgs = rtnl::Split(bytes);
    // A message that does not split or decode is left out, and the rest of the list is still
    // returned.
    if (!msgs || msgs->empty()) continue;
    if (auto v = decode(msgs->front())) out.push_back(std::move(*v));
  }
  return out;
}
}  // namespace

common::Result<std::vector<rtnl::Link>> ListLinks() {
  return DumpAs<rtnl::Link>(rtnl::kGetLink, AF_UNSPEC, rtnl::DecodeLink);
}
common::Result<std::vector<rtnl::Route>> ListRoutes(uint8_t family) {
  return DumpAs<rtnl::Route>(rtnl::kGetRoute, family, rtnl::DecodeRoute);
}
common::Result<std::vector<rtnl::Rule>> ListRules(uint8_t family) {
  return DumpAs<rtnl::Rule>(rtnl::kGetRule, family, rtnl::DecodeRule);
}

}  // namespace listener::tun
