/*
 * Parses the text of a /proc/net socket table and returns the first row that matches a local
 * endpoint. A row is split at blanks, the needed columns are turned into numbers and an address,
 * and then the state, port and address tests run. The number and address parsers return null for
 * malformed text, which makes the search move on to the next row. Lines and fields are views into
 * the caller's text, not copies.
 */
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "component/process/socket_table.h"

namespace component::process {

namespace {

constexpr int kTcpEstablished = 1;

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<uint64_t> Hex(std::string_view s) {
  // 16 hex digits fill the 64 bits; a longer text would shift its leading digits out.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<uint64_t> Dec(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The kernel prints each 32-bit word of the address in host order (little-endian here).
std::optional<common::IP> Address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::string bytes;
  for (size_t w = 0; w < hex.size(); w += 8) {
    auto word = Hex(hex.substr(w, 8));
    if (!word) return std::nullopt;
    // Taking the lowest byte first restores network order: 0100007F gives 7F 00 00 01, which is
    // 127.0.0.1.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((*word >> (8 * b)) & 0xff));
  }
  return common::IP::FromBytes(bytes).Unmap();
}

}  // namespace

std::optional<SocketRow> SearchSocketTable(std::string_view table, bool tcp, const common::IP& ip,
                                           uint16_t port) {
  const common::IP want = ip.Unmap();
  bool header = true;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty and the loop ends.
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    if (std::exchange(header, false)) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = Fields(line);
    // The inode is column 9 counted from 0, so ten fields are needed.
    if (f.size() < 10) continue;
    size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    auto addr = Address(f[1].substr(0, colon));
    auto row_port = Hex(f[1].substr(colon + 1));
    auto state = Hex(f[3]);
    auto uid = Dec(f[7]);
    auto inode = Dec(f[9]);
    if (!addr || !row_port || !state || !uid || !inode) continue;
    if (tcp && *state != kTcpEstablished) continue;
    if (*row_port != port) continue;
    // Row order decides: a wildcard UDP row met first wins over a later exact one.
    if (*addr != want && !(!tcp && addr->IsUnspecified())) continue;
    return SocketRow{*inode, static_cast<uint32_t>(*uid)};
  }
  return std::nullopt;
}

}  // namespace component::process
