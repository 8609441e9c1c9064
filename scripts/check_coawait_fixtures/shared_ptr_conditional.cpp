/*
 * Runs one coroutine that passes a shared_ptr made in a conditional operator to an awaited call,
 * and prints whether it arrived. The pointer handed to Run is not null.
 */
#include <boost/asio.hpp>
#include <cstdio>
#include <memory>
namespace asio = boost::asio;
std::shared_ptr<int> Make(std::unique_ptr<int> u) { return std::shared_ptr<int>(std::move(u)); }
asio::awaitable<void> Use(std::shared_ptr<int> p) { std::printf("got %s\n", p ? "a pointer" : "nullptr"); co_return; }
asio::awaitable<void> Run(std::unique_ptr<int> u) {
  co_await Use(u ? Make(std::move(u)) : nullptr);  // refused: conditional temporary
}
int main() {
  asio::io_context io;
  asio::co_spawn(io, Run(std::make_unique<int>(1)), asio::detached);
  io.run();
}
// g++ 12: prints "got nullptr"
