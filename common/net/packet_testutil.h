// Test helpers for connections: the task pool and text reads and writes.
#pragma once

#include <string>

#include "common/net/conn.h"
#include "common/sync/sync_testutil.h"

namespace common::net::testing {

using sync::testing::Eventually;
using sync::testing::Sleep;
using sync::testing::TaskPool;

inline Task<Result<size_t>> WriteText(ConnPtr c, std::string s) {
  co_return co_await c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

inline Task<Result<std::string>> ReadText(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await c->Read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  if (!r) co_return Fail(r.error());
  s.resize(*r);
  co_return s;
}

}  // namespace common::net::testing
