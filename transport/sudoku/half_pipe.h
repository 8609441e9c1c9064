// Two connected in-memory stream ends that half-close: CloseWrite on one end ends the other's reads
// while its writes still arrive. Each direction is a rendezvous pipe of its own (common/net/pipe.h).
#pragma once

#include <utility>

#include "common/net/conn.h"

namespace transport::sudoku {

std::pair<common::net::ConnPtr, common::net::ConnPtr> NewHalfPipe();

}  // namespace transport::sudoku
