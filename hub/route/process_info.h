// What this process can report about itself for the controller's debug pages: its command line,
// the allocator's figures, its threads with their CPU times, open descriptors and symbol lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace hub::route {

std::vector<std::string> CommandLine();

// The C allocator's counters and the process's memory, in bytes.
struct HeapFigures {
  uint64_t arena = 0;        // heap obtained from the system other than by mapping
  uint64_t mapped = 0;       // obtained by mapping
  uint64_t in_use = 0;       // allocated and not freed
  uint64_t free = 0;         // held by the allocator, free
  uint64_t releasable = 0;   // at the heap's top, could go back at once
  uint64_t free_chunks = 0;  // number of free chunks
  uint64_t mappings = 0;     // number of mapped regions
  uint64_t resident = 0;     // resident set of the process
  uint64_t virtual_size = 0;
};
HeapFigures ReadHeap();
// The allocator's own report (XML), arena by arena.
std::string AllocatorReport();

struct ThreadInfo {
  int tid = 0;
  std::string name;
  char state = '?';
  double user_seconds = 0;
  double system_seconds = 0;
};
// The process's threads in ascending id order.
std::vector<ThreadInfo> Threads();

int OpenDescriptors();

// "name+0xoffset (module)" for a code address, or "" when nothing is known about it. Only symbols
// of the dynamic symbol tables are known.
std::string Symbolize(uintptr_t address);

}  // namespace hub::route
