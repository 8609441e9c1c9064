// The process-wide task runtime: one io_context run by a pool of threads. A task is a coroutine started
// with Spawn on a strand of its own, so that its timers and cancellations are serialised with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace common {

namespace asio = boost::asio;

// The processors this process may run on (its affinity mask, which a container or taskset narrows);
// the machine's count when the mask cannot be read. At least one.
unsigned Processors();

// The engine's io_context. Started on first use with one thread per processor (at least two); the
// threads run until Shutdown. Making it sets SIGPIPE to be ignored process-wide (a child process
// restores the default before exec).
asio::io_context& IoContext();

// A fresh strand on the engine's io_context.
asio::strand<asio::io_context::executor_type> NewStrand();

// Starts `task` detached on a strand of its own. Failures are the task's own business: a task logs
// and ends. Called on an engine thread, the task runs at once up to its first suspension.
template <typename Awaitable>
void Spawn(Awaitable&& task) {
  asio::co_spawn(NewStrand(), std::forward<Awaitable>(task), asio::detached);
}

// Same, on a strand of the given executor or execution context (an io_context of a test or a
// worker thread).
template <typename ExecutorOrContext, typename Awaitable>
void SpawnOn(ExecutorOrContext&& ex, Awaitable&& task) {
  asio::co_spawn(asio::make_strand(ex), std::forward<Awaitable>(task), asio::detached);
}

// Stops the pool and joins its threads (at process exit and in tests).
void Shutdown();

}  // namespace common
