// A co_await inside a braced initializer.
#include <boost/asio/awaitable.hpp>
#include <string>

struct Pair {
  std::string a;
  int b;
};

boost::asio::awaitable<std::string> Fetch() { co_return "x"; }

boost::asio::awaitable<Pair> Run() {
  Pair p{co_await Fetch(), 1};  // refused: in-braced
  co_return p;
}
