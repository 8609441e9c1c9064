// How the engine opens its listening sockets: one process-wide listen configuration (TCP Fast Open,
// multipath TCP, keep-alive) applies to every TCP and UDP listener. Listen addresses are never resolved:
// they are IP literals, "localhost" or an empty host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/listener.h"

namespace adapter::inbound {

// TCP Fast Open for listeners; off until set.
void SetTfo(bool on);
bool Tfo();
// Multipath TCP for accepted connections; off until set.
void SetMPTCP(bool on);
bool MPTCP();

// "localhost" becomes 127.0.0.1 (or ::1 for the IPv6-only networks); an empty host or a network that
// is not an IP network passes unchanged; any other host must be an IP address, else
// "invalid network address: <address>".
common::Result<std::string> PreResolve(std::string_view network, std::string_view address);

// A TCP listener ("tcp", "tcp4", "tcp6") with the listen configuration. Accepted connections carry
// the keep-alive settings current when the listener was opened.
common::net::Task<common::Result<common::net::ListenerPtr>> ListenContext(common::Context ctx,
                                                                          std::string network,
                                                                          std::string address);
common::net::Task<common::Result<common::net::ListenerPtr>> Listen(std::string network, std::string address);
// A UDP socket ("udp", "udp4", "udp6") bound to the address.
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacketContext(common::Context ctx,
                                                                                  std::string network,
                                                                                  std::string address);
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacket(std::string network,
                                                                           std::string address);

// The REST controller's local channel. On Linux a named pipe is a Unix domain stream socket at `path`
// with socket buffers of 256 KiB. A socket file left at the path by a listener that is gone is
// replaced; anything else there (a live socket, a regular file, a symlink, a directory) is refused and
// left alone. The file is removed again when the listener closes.
//
// Who may connect comes from the environment setting LISTEN_NAMEDPIPE_SDDL, read at each call.
common::net::Task<common::Result<common::net::ListenerPtr>> ListenNamedPipe(std::string path);
// The client end of such a channel.
common::net::Task<common::Result<common::net::ConnPtr>> DialNamedPipe(std::string path);

// The socket file's permission bits for a security descriptor text. Unset or empty: 0600, the owner
// only. Otherwise a discretionary access list "D:" (flags P, AI, AR allowed) of allow entries
// "(A;flags;rights;;;trustee)" whose rights are added for their trustee on top of the owner's 0600:
//   trustees  OW, CO: the owner (nothing more); SY, BA: nothing (root passes file permissions);
//             BU, AU, WD: group and others
//   rights    GR, FR: read; GW, FW: write (what connecting needs); GA, FA: both
//   flags     OI, CI, NP, ID: ignored; IO: the entry does not apply to the file itself
// Anything else (owner, group or audit parts, deny or object entries, other trustees or SIDs, rights
// as numbers) cannot be mapped and is an error. So the file is world-writable only when an entry grants
// write to BU, AU or WD.
common::Result<uint32_t> NamedPipeMode(std::string_view sddl);

}  // namespace adapter::inbound
