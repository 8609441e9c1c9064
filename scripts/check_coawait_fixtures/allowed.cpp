// The forms the rule accepts: await in a statement of its own, pass values by name.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

struct Options {
  std::string name;
  int port = 0;
};

awaitable<std::string> Use(std::string s, std::shared_ptr<int> p) { co_return s; }
// Takes a plain function pointer, which a lambda without captures converts to; one with captures
// would not fit.
awaitable<int> Call(int (*f)(int)) { co_return f(1); }
awaitable<void> Apply(Options o) { co_return; }
awaitable<void> Wait(awaitable<void> op) { co_await std::move(op); }
awaitable<void> A() { co_return; }
awaitable<void> B() { co_return; }
std::shared_ptr<int> Make() { return std::make_shared<int>(1); }

awaitable<std::string> Run(bool on, std::string named) {
  // The conditional operator is fine here, since this statement awaits nothing.
  auto p = on ? Make() : nullptr;
  auto r = co_await Use(named, p);
  r += co_await Use(std::move(named), std::move(p));
  co_await Use("a literal", nullptr);
  Options o{"a", 1};
  co_await Apply(std::move(o));
  // The operation gets a name first and is then moved, as an awaitable cannot be copied.
  auto op = Use(r, nullptr);
  r = co_await std::move(op);
  int n = co_await Call([](int v) { return v + 1; });
  auto a = A();
  co_await Wait(std::move(a));
  // Both operands are named before `||` joins them, so the awaited expression calls neither A nor
  // B.
  auto left = A();
  auto right = B();
  co_await (std::move(left) || std::move(right));
  auto lambda = [p] { return *p; };
  (void)lambda;
  // The choice is made by an `if`, which leaves the await free of a conditional operator.
  if (n > 0 && !on) co_return co_await Use(r, nullptr);
  co_return on ? r : std::string("other");
}
