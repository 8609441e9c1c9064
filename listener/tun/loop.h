// Runs a function on a loop and waits for it; inline when the caller is on that loop already.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace listener::tun {

template <typename F>
void RunOnLoop(const boost::asio::any_io_executor& ex, F&& f) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (io == nullptr || io->running_in_this_thread() || io->context().stopped()) {
    f();
    return;
  }
  std::promise<void> done;
  boost::asio::post(ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace listener::tun
