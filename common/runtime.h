// The process-wide task runtime: one event loop per processor, each an io_context run by one thread of
// its own. A connection lives on the loop that accepted it for its whole life; a task started on a
// loop's thread stays on that loop, and one started elsewhere goes to the next loop in turn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

namespace common {

namespace asio = boost::asio;

// The processors this process may run on (its affinity mask, which a container or taskset narrows);
// the machine's count when the mask cannot be read. At least one.
unsigned Processors();

// The number of loops: Processors() when the runtime first starts, fixed for the process.
unsigned LoopCount();

// Loop k (k < LoopCount()). The loops start on first use and run until Shutdown. Starting them sets
// SIGPIPE to be ignored process-wide (a child process restores the default before exec).
asio::io_context& Loop(unsigned k);

// The index of the loop the calling thread runs, or -1 off the loops.
int CurrentLoopIndex();

// The calling thread's loop; off the loops (the main thread, a blocking-work thread), the next loop
// in turn, so that work started from outside spreads over them.
asio::io_context& CurrentLoop();

// True when `ex` runs on one of the loops without a strand.
bool IsLoopExecutor(const asio::any_io_executor& ex);

// Runs `fn` on loop k, after the handlers already queued there.
template <typename F>
void PostTo(unsigned k, F&& fn) {
  asio::post(Loop(k), std::forward<F>(fn));
}

// Starts `task` detached on the current loop (see CurrentLoop). Failures are the task's own
// business: a task logs and ends. Called on a loop's thread, the task runs at once up to its first
// suspension.
template <typename Awaitable>
void Spawn(Awaitable&& task) {
  asio::co_spawn(CurrentLoop(), std::forward<Awaitable>(task), asio::detached);
}

// Same, on loop k.
template <typename Awaitable>
void SpawnOnLoop(unsigned k, Awaitable&& task) {
  asio::co_spawn(Loop(k), std::forward<Awaitable>(task), asio::detached);
}

// Same, on the given executor or execution context. A loop's executor (one thread) is used as it is;
// any other (a test's io_context that several threads may run) gets a strand of its own.
template <typename Executor, typename Awaitable>
requires(!std::is_convertible_v<Executor&, asio::execution_context&>) void SpawnOn(const Executor& ex,
                                                                                   Awaitable&& task) {
  asio::any_io_executor any(ex);
  if (IsLoopExecutor(any)) {
    asio::co_spawn(any, std::forward<Awaitable>(task), asio::detached);
  } else {
    asio::co_spawn(asio::make_strand(any), std::forward<Awaitable>(task), asio::detached);
  }
}
template <typename Awaitable>
void SpawnOn(asio::io_context& io, Awaitable&& task) {
  SpawnOn(io.get_executor(), std::forward<Awaitable>(task));
}

// Stops the loops and joins their threads (at process exit and in tests). Handlers still queued run
// when the loops start again.
void Shutdown();

}  // namespace common
