// A conditional operator among the arguments, even of plain values.
#include <boost/asio/awaitable.hpp>

boost::asio::awaitable<int> Twice(int v) { co_return 2 * v; }

boost::asio::awaitable<int> Run(bool on) {
  int r = co_await Twice(on ? 1 : 2);  // refused: conditional
  co_return r;
}
