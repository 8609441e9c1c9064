/*
 * Gathers the process's own figures from /proc, the C allocator and the dynamic linker. The /proc
 * readers share two helpers that turn an unreadable file or directory into an empty result, so
 * callers get missing or zero figures instead of an error. Nothing is kept between calls except
 * the clock tick rate, and figures read one after another can differ slightly while other threads
 * run.
 */
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "component/memory/memory.h"
#include "hub/route/process_info.h"

namespace hub::route {

namespace {

// Reads to the end of the stream instead of asking for a size, because /proc files commonly report
// a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The numeric entries of a /proc directory.
std::vector<int> NumericEntries(const char* path) {
  std::vector<int> out;
  DIR* d = ::opendir(path);
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // The whole name has to be a number, which drops "." and "..".
    if (end != e->d_name && *end == '\0') out.push_back(static_cast<int>(v));
  }
  ::closedir(d);
  // readdir promises no order, while Threads has to list ascending ids.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> CommandLine() {
  auto raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    auto nul = raw.find('\0', start);
    // Text without a closing NUL still yields a last argument. Two NULs in a row yield an empty
    // one: a NUL NUL b NUL gives "a", "" and "b".
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

HeapFigures ReadHeap() {
  struct mallinfo2 mi = ::mallinfo2();
  HeapFigures h;
  h.arena = mi.arena;
  h.mapped = mi.hblkhd;
  // Blocks obtained by mapping are not part of uordblks, so they are added: 1000 and 4096 bytes
  // make 5096 in use.
  h.in_use = mi.uordblks + mi.hblkhd;
  h.free = mi.fordblks;
  h.releasable = mi.keepcost;
  h.free_chunks = mi.ordblks;
  h.mappings = mi.hblks;
  // If this reading fails, the resident and virtual sizes stay 0 and the allocator's figures still
  // stand.
  if (auto m = component::memory::GetMemoryInfo(static_cast<int32_t>(::getpid()))) {
    h.resident = m->RSS;
    h.virtual_size = m->VMS;
  }
  return h;
}

std::string AllocatorReport() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (!f) return {};
  ::malloc_info(0, f);
  // Buffer and length are final once the stream is closed, so they are read after this. The buffer
  // comes from malloc and is freed by hand.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

std::vector<ThreadInfo> Threads() {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<ThreadInfo> out;
  for (int tid : NumericEntries("/proc/self/task")) {
    auto dir = fmt::format("/proc/self/task/{}/", tid);
    auto stat = ReadFile(dir + "stat");
    // The name in the second field may hold blanks and parentheses: the fields resume after the last ')'.
    auto close = stat.rfind(')');
    // A thread can end between the listing and this read; its text is then empty and the thread is
    // left out.
    if (close == std::string::npos) continue;
    ThreadInfo t;
    t.tid = tid;
    auto open = stat.find('(');
    if (open != std::string::npos && open < close) t.name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (!state.empty()) t.state = state[0];
    // Fields 4 to 13, then utime and stime.
    std::string skip;
    // The state was field 3, so ten more fields have to go before the user and system times in 14
    // and 15.
    for (int i = 0; i < 10 && fields >> skip; ++i) {
    }
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    // Ticks become seconds: 250 ticks at 100 per second are 2.50 s. An unknown tick rate gives 0.
    t.user_seconds = ticks > 0 ? static_cast<double>(utime) / ticks : 0;
    t.system_seconds = ticks > 0 ? static_cast<double>(stime) / ticks : 0;
    out.push_back(std::move(t));
  }
  return out;
}

int OpenDescriptors() {
  auto fds = NumericEntries("/proc/self/fd");
  // The directory being read holds one of them.
  return std::max(0, static_cast<int>(fds.size()) - 1);
}

// Yields "" when no module holds the address, "? (module)" when the module has no fitting symbol,
// and the full form otherwise.
std::string Symbolize(uintptr_t address) {
  Dl_info info{};
  if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &info) == 0) return {};
  std::string module = info.dli_fname ? info.dli_fname : "?";
  if (!info.dli_sname) return fmt::format("? ({})", module);
  std::string name = info.dli_sname;
  int status = 0;
  // Names that are not mangled C++, such as those of C functions, fail here and are kept as they
  // are.
  if (char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status); d && status == 0) {
    name = d;
    std::free(d);
  }
  // Distance from the symbol's start: address 0x1050 in a symbol at 0x1000 prints "+0x50".
  auto offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
  return fmt::format("{}+{:#x} ({})", name, offset, module);
}

}  // namespace hub::route
