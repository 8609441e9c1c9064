// The system's DNS servers on Linux: the nameserver lines of resolv.conf.
#include <fstream>
#include <sstream>

#include "common/netip.h"
#include "dns/system.h"

namespace dns {

namespace {

// A resolv.conf is a few lines; anything past this is not read.
constexpr std::streamsize kMaxConfigBytes = 1 << 20;

}  // namespace

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(common::Errorf("open {}: no such file or not readable", path));
  std::string text(static_cast<size_t>(kMaxConfigBytes), '\0');
  in.read(text.data(), kMaxConfigBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) return common::Fail(common::Errorf("read {}: i/o error", path));

  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto c = line.find_first_of("#;"); c != std::string::npos) line.resize(c);
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    auto ip = common::IP::Parse(value);
    if (!ip) continue;
    // fec0:0:0:ffff::1-3, the site-local defaults some systems list when no IPv6 server is set.
    if (ip->Is6() && ip->Raw16()[0] == 0xfe && ip->Raw16()[1] == 0xc0) continue;
    std::string addr = ip->String();
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  return out;
}

}  // namespace dns
