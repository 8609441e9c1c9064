// Two connected in-memory stream ends that half-close: CloseWrite on one end ends the other's reads
// while its writes still arrive. Each direction is a rendezvous pipe of its own (common/net/pipe.h).
// Both ends report the address "pipe", unless the first end is given the addresses of the connection
// it stands for.
#pragma once

#include <utility>

#include "common/net/conn.h"

namespace transport::sudoku {

std::pair<common::net::ConnPtr, common::net::ConnPtr> NewHalfPipe();
std::pair<common::net::ConnPtr, common::net::ConnPtr> NewHalfPipe(common::net::Addr first_local,
                                                                  common::net::Addr first_remote);

}  // namespace transport::sudoku
