// Trust on first use: a known-hosts file in the OpenSSH form ("host keytype base64", with the host as
// "[name]:port" unless the port is 22) that keeps the first key each server presented.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "transport/ssh/keys.h"

namespace transport::ssh {

// The host field of a known-hosts line for `host` and `port`.
std::string KnownHostName(std::string_view host, uint16_t port);

enum class KnownHostResult { Known, Added };

// Checks `key` against the keys recorded for `host` in the file at `path`: Known when one matches;
// a host on record with other keys only fails with "host key mismatch, server send :<type> <base64>";
// a host not on record gets the key appended (file created with mode 0600) and Added. Blocking file
// I/O; calls for every file are serialised within the process.
common::Result<KnownHostResult> CheckKnownHost(const std::string& path, const std::string& host,
                                               const HostKey& key);

// "host key mismatch, server send :<type> <base64>"
common::Error HostKeyMismatch(const HostKey& key);

}  // namespace transport::ssh
