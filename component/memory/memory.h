// Memory figures of a process: resident size and the size of its address space.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace component::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident bytes
  uint64_t VMS = 0;  // bytes of the virtual address space
};

common::Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace component::memory
