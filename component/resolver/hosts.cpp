/*
 * Answers host names from a configured table of addresses and aliases, with the system hosts file
 * as a fall-back for address questions. Hosts::Search walks the table first and turns to
 * LookupStaticHost only when the name has no entry there. That function picks up the current
 * StaticHostsCache under one mutex, and the cache refreshes and reads its parsed file under its
 * own. Address texts from the file pass through NewHostValue to become an entry.
 */
#include "component/resolver/hosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "constant/path.h"

namespace component::resolver {

using common::Fail;
using common::IP;
using common::Result;

namespace {

const common::Error ErrValueEmpty("value is empty");
const common::Error ErrIPListEmpty("ip list is empty");
const common::Error ErrValueType("value type is error");

// Folds ASCII letters only, independent of locale; other bytes, UTF-8 included, stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Needs n of at least 1, since n - 1 would wrap at zero; RandIP rules out an empty list first. The
// generator is per thread, so no lock is needed.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace

Result<IP> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail(ErrValueType);
  return IPs[RandomIndex(IPs.size())];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& value) {
  if (value.empty()) return Fail(ErrValueEmpty);
  if (value.size() == 1) {
    if (auto ip = IP::Parse(value[0])) return NewHostValueByIPs({ip->Unmap()});
    return NewHostValueByDomain(value[0]);
  }
  std::vector<IP> ips;
  for (const auto& text : value) {
    auto ip = IP::Parse(text);
    if (!ip) return Fail(ip.error());
    ips.push_back(ip->Unmap());
  }
  return NewHostValueByIPs(std::move(ips));
}

// Strips dots at both ends before checking, so ".example.com." is stored as "example.com", and a
// single label such as "localhost" is refused.
Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return Fail(std::string(trie::ErrInvalidDomain));
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValueByIPs(std::vector<IP> ips) {
  if (ips.empty()) return Fail(ErrIPListEmpty);
  return HostValue{false, std::move(ips), ""};
}

// ---- the table ----

Result<void> Hosts::Insert(std::string_view pattern, HostValue value) {
  // Find reads shared_ instead of trie_ when it is set, so an entry inserted here would never be
  // found.
  if (shared_) return common::Fail("hosts table is read-only");
  return trie_.Insert(pattern, std::move(value));
}

const HostValue* Hosts::Find(std::string_view name) const {
  const auto* node = (shared_ ? *shared_ : trie_).Search(name);
  return node ? &node->Data() : nullptr;
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view name, bool domain) const {
  if (const HostValue* found = Find(name)) {
    // Entries already passed: an alias chain that comes back to one of them is a cycle.
    std::set<const HostValue*> seen{found};
    const HostValue* cur = found;
    for (;;) {
      if (domain && cur->IsDomain) return {*cur, true};
      const HostValue* next = Find(cur->Domain);
      if (!next) break;
      // For a.test to b.test and back, the second arrival at the first entry fails to insert and
      // the search ends with nothing. Entries are compared by address, so differing names that
      // match one pattern count as the same stop.
      if (!seen.insert(next).second) return {std::nullopt, false};
      cur = next;
    }
    return {*cur, cur->IsDomain == domain};
  }
  if (!domain && !DisableSystemHosts.load() && UseSystemHosts.load()) {
    auto [addrs, cname] = LookupStaticHost(name);
    // A name missing from the file gives an empty list, which NewHostValue rejects, so control
    // falls through to the not-found result.
    if (auto v = NewHostValue(addrs)) return {std::move(*v), true};
  }
  return {std::nullopt, false};
}

// ---- the system hosts file ----

namespace {

constexpr size_t kLineBuffer = 65536;
constexpr auto kRecheck = std::chrono::seconds(5);

// Applied to stored names and queries alike, so "example.com" and "example.com." meet under one
// key; a name without dots is left alone.
std::string Absolute(std::string name) {
  if (name.find('.') != std::string::npos && name.back() != '.') name.push_back('.');
  return name;
}

struct Entry {
  std::vector<std::string> addrs;
  std::string canonical;
};

}  // namespace

std::atomic<bool> DisableSystemHosts{[] {
  const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
  return v && constant::SwitchIsSet(v);
}()};
std::atomic<bool> UseSystemHosts{false};

// The mutex guards the whole state, and Refresh must run with it held.
struct StaticHostsCache::State {
  std::mutex mu;
  std::string path;
  common::SteadyClock clock;
  std::string cached_path;
  std::chrono::steady_clock::time_point expiry{};
  std::unordered_map<std::string, Entry> by_name;
  struct timespec mtime {};
  off_t size = 0;
  int reads = 0;

  void Refresh() {
    auto now = clock();
    // An empty table never counts as fresh, so the file is checked again on each lookup until it
    // yields an entry.
    if (now < expiry && path == cached_path && !by_name.empty()) return;
    struct stat st {};
    bool stat_ok = ::stat(path.c_str(), &st) == 0;
    // Same path, modification time and size: the parsed table stays and only the next check moves,
    // five seconds on.
    if (stat_ok && path == cached_path && st.st_mtim.tv_sec == mtime.tv_sec &&
        st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_size == size) {
      expiry = now + kRecheck;
      return;
    }
    std::unordered_map<std::string, Entry> table;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A missing or unreadable file replaces the table with an empty one. Other open errors keep
    // the old table and leave expiry alone, so the next lookup tries again.
    if (!f && errno != ENOENT && errno != EACCES) return;
    if (f) {
      ++reads;
      Parse(f, table);
      std::fclose(f);
    }
    by_name = std::move(table);
    cached_path = path;
    // These values were taken before the file was opened, so a change made in between shows up as
    // a difference at the next check.
    mtime = stat_ok ? st.st_mtim : timespec{};
    size = stat_ok ? st.st_size : 0;
    expiry = now + kRecheck;
  }

  static void Parse(FILE* f, std::unordered_map<std::string, Entry>& table) {
    std::string line;
    for (;;) {
      line.clear();
      int c;
      bool any = false;
      while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
        // A line that does not fit the read buffer ends the reading.
        if (line.size() >= kLineBuffer) return;
      }
      // Nothing read before end of file means the last line ended in a newline; a final line
      // without one is still parsed.
      if (!any) return;
      ParseLine(line, table);
      if (c == EOF) return;
    }
  }

  static void ParseLine(std::string_view line, std::unordered_map<std::string, Entry>& table) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    auto sep = [](char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; };
    while (i < line.size()) {
      while (i < line.size() && sep(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !sep(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) return;
    auto ip = IP::Parse(fields[0]);
    if (!ip) return;
    std::string addr = ip->String();
    std::string canonical = Absolute(Lower(fields[1]));
    for (size_t k = 1; k < fields.size(); ++k) {
      std::string key = Absolute(Lower(fields[k]));
      auto [it, fresh] = table.try_emplace(key);
      if (fresh) it->second.canonical = canonical;
      it->second.addrs.push_back(addr);
    }
  }
};

StaticHostsCache::StaticHostsCache(std::string path, common::SteadyClock clock)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->clock =
      clock ? std::move(clock) : common::SteadyClock([] { return std::chrono::steady_clock::now(); });
}

// Defined here because unique_ptr needs the complete State to destroy it.
StaticHostsCache::~StaticHostsCache() = default;

// Returns copies, so the result stays valid when a later refresh replaces the table.
std::pair<std::vector<std::string>, std::string> StaticHostsCache::Lookup(std::string_view host) {
  std::lock_guard lock(state_->mu);
  state_->Refresh();
  if (state_->by_name.empty() || host.empty()) return {};
  auto it = state_->by_name.find(Absolute(Lower(host)));
  if (it == state_->by_name.end()) return {};
  return {it->second.addrs, it->second.canonical};
}

int StaticHostsCache::Reads() const {
  std::lock_guard lock(state_->mu);
  return state_->reads;
}

namespace {

std::mutex system_hosts_mu;
// Callers hold system_hosts_mu while using the returned reference, since SetSystemHostsPath
// assigns through it.
std::shared_ptr<StaticHostsCache>& SystemHostsCache() {
  static std::shared_ptr<StaticHostsCache> cache = std::make_shared<StaticHostsCache>("/etc/hosts");
  return cache;
}

}  // namespace

void SetSystemHostsPath(std::string path) {
  auto fresh = std::make_shared<StaticHostsCache>(std::move(path));
  std::lock_guard lock(system_hosts_mu);
  SystemHostsCache() = std::move(fresh);
}

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host) {
  std::shared_ptr<StaticHostsCache> cache;
  {
    std::lock_guard lock(system_hosts_mu);
    // Copying the pointer keeps this cache alive if the path is switched meanwhile, and lets the
    // file be read without holding the global mutex.
    cache = SystemHostsCache();
  }
  return cache->Lookup(host);
}

}  // namespace component::resolver
