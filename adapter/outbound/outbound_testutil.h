// Running outbound coroutines in tests on the engine's runtime (their own tasks go there too).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/runtime.h"

namespace adapter::testutil {

template <typename T>
T Await(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto fut =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), std::move(task), boost::asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return fut.get();
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until `n` bytes have come or the stream ends.
inline common::net::Task<common::Result<std::string>> ReadN(common::net::ConnPtr c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(out.data()) + got, n - got);
    auto r = co_await c->Read(rest);
    if (!r) co_return common::Fail(r.error());
    got += *r;
  }
  co_return out;
}

// Reads until the text ends with `end`.
inline common::net::Task<common::Result<std::string>> ReadUntil(common::net::ConnPtr c,
                                                                std::string_view end) {
  std::string out;
  uint8_t b = 0;
  while (!out.ends_with(end)) {
    const std::span<uint8_t> one(&b, 1);
    auto r = co_await c->Read(one);
    if (!r) co_return common::Fail(r.error());
    out.push_back(static_cast<char>(b));
  }
  co_return out;
}

}  // namespace adapter::testutil
