/*
 * Finds the program behind a local endpoint in three steps: the kernel's socket table gives the
 * inode and user ID, a scan of the descriptors under /proc gives the process holding that inode,
 * and that process's exe link gives the path. A miss in the first two steps ends as "process not
 * found", while a failed exe link carries a system error. The steps read live state one after
 * another, so a process can exit between them.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "component/process/process.h"
#include "component/process/socket_table.h"

namespace component::process {

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error, so a completely filled buffer counts as a
  // failure.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool Numeric(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The process holding a descriptor of the socket inode.
std::optional<std::string> OwnerOfInode(uint64_t inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<std::string> pid;
  while (!pid) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    if (!Numeric(e->d_name)) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", e->d_name);
    DIR* fds = ::opendir(fd_dir.c_str());
    // Another user's descriptors may be unreadable; that process is skipped and the scan goes on.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!Numeric(f->d_name)) continue;
      auto link = ReadLink(fd_dir + "/" + f->d_name);
      if (link && *link == want) {
        // The first holder found wins when several processes share the socket; setting `pid` also
        // ends the outer loop.
        pid = e->d_name;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pid;
}

}  // namespace

common::Result<Owner> FindProcessName(std::string_view network, const common::IP& ip, uint16_t port) {
  bool tcp;
  if (network == "tcp") {
    tcp = true;
  } else if (network == "udp") {
    tcp = false;
  } else {
    return common::Fail(ErrInvalidNetwork);
  }
  // An IPv4 endpoint may live in the v6 table as a mapped address of a dual-stack socket.
  const std::string base = tcp ? "/proc/net/tcp" : "/proc/net/udp";
  std::vector<std::string> tables;
  if (!ip.IsValid() || ip.Unmap().Is4()) tables.push_back(base);
  tables.push_back(base + "6");
  std::optional<SocketRow> row;
  for (const auto& path : tables) {
    auto text = ReadFile(path);
    if (!text) continue;
    row = SearchSocketTable(*text, tcp, ip, port);
    if (row) break;
  }
  if (!row || row->Inode == 0) return common::Fail(ErrNotFound);
  auto pid = OwnerOfInode(row->Inode);
  if (!pid) return common::Fail(ErrNotFound);
  auto exe = ReadLink(fmt::format("/proc/{}/exe", *pid));
  if (!exe) return common::Fail(common::FromErrorCode(errno ? errno : ENOENT, "readlink exe"));
  return Owner{row->Uid, *exe};
}

}  // namespace component::process
