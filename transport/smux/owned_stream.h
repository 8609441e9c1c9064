// A stream that owns its session: closing it closes the stream, then the session.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "transport/smux/session.h"

namespace transport::smux {

common::net::ConnPtr NewOwnedStream(common::net::ConnPtr stream, std::unique_ptr<Session> session);

}  // namespace transport::smux
