// The kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6): the row of a local endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/netip.h"

namespace component::process {

struct SocketRow {
  uint64_t Inode = 0;
  uint32_t Uid = 0;
};

// Searches one table's text in row order: TCP rows count only when established; the local port must
// match, and the local address too (IPv4-mapped addresses read as IPv4), except that a UDP row bound
// to the unspecified address matches any IP. Malformed rows are skipped.
std::optional<SocketRow> SearchSocketTable(std::string_view table, bool tcp, const common::IP& ip,
                                           uint16_t port);

}  // namespace component::process
