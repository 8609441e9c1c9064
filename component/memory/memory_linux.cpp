#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "component/memory/memory.h"

namespace component::memory {

// /proc/PID/statm holds the sizes in pages: total program size, then resident set.
common::Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/statm", pid));
  if (!in) return common::Fail(common::FromErrorCode(errno ? errno : ENOENT, "open statm"));
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return common::Fail(common::FromErrorCode(EINVAL, "read statm"));
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{resident * page, size * page};
}

}  // namespace component::memory
