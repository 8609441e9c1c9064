// A co_await inside an operand of the conditional operator.
#include <boost/asio/awaitable.hpp>
#include <string>

boost::asio::awaitable<std::string> Fetch() { co_return "x"; }

boost::asio::awaitable<std::string> Run(bool on) {
  std::string r = on ? co_await Fetch() : std::string("none");  // refused: in-conditional
  co_return r;
}
