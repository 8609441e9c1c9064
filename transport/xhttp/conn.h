// The connection both XHTTP sides hand out: a reader and a writer of their own (request or
// response bodies, an upload queue, numbered POSTs), an optional close hook, the address pair of the
// carrying HTTP connection, and one deadline timer whose expiry closes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "common/net/conn.h"

namespace transport::xhttp {

// `reader` and `writer` are streams of which only Read (resp. Write) and Close are used.
common::net::ConnPtr NewConn(boost::asio::any_io_executor ex, common::net::ConnPtr reader,
                             common::net::ConnPtr writer, std::function<void()> on_close,
                             common::net::Addr local, common::net::Addr remote);

}  // namespace transport::xhttp
