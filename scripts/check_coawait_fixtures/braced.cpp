// A braced temporary passed to the awaited call.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

struct Options {
  std::string name;
  int port = 0;
};

boost::asio::awaitable<void> Apply(Options o) { co_return; }
boost::asio::awaitable<void> Count(std::vector<int> v) { co_return; }

boost::asio::awaitable<void> Run() {
  co_await Apply(Options{"a", 1});  // refused: braced
  co_await Apply({"b", 2});  // refused: braced
  co_await Count({1, 2, 3});  // refused: braced
}
