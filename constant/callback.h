// Outbound connection wrappers that tie an action to one moment of the connection's life: the
// outcome of the first write, or the first close.
#pragma once

#include <functional>
#include <mutex>

#include "common/error.h"
#include "constant/interfaces.h"

namespace constant {

// Calls `callback` once, with the outcome of the first write (a write of no bytes included).
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn,
                                            std::function<void(const common::Error*)> callback);

// Runs `close_func` once, before the wrapped connection is first closed through the wrapper.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> close_func);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn,
                                                   std::function<void()> close_func);

}  // namespace constant
