// Named pipes: the REST controller's local channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/listener.h"

namespace listener::serve {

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

}  // namespace listener::serve
