/*
 * Implements contexts as nodes that point to their parents. Cancellation travels down through
 * callbacks that children register with their parent, while errors and values are looked up by
 * walking towards the root. A child owns its parent, but callbacks hold the child weakly, so no
 * ownership cycle forms. Deadlines are copied down at creation and compared with the clock when
 * Err is called; passing one runs no callbacks.
 */
#include "common/context.h"

#include <mutex>
#include <utility>
#include <vector>

namespace common {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // earliest of own and ancestors'
  bool cancellable = false;  // false for the root and value nodes under it: nothing to hook
  const void* key = nullptr;
  std::any value;

  std::mutex mu;
  std::optional<Error> err;  // set once, on cancel
  // Starts at 1 because id 0 marks an empty CancelRegistration.
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void(const Error&)>>> callbacks;
  CancelRegistration parent_reg;  // keeps this node hooked to its parent's cancel

  // The first error wins and later calls return at once. Callbacks are swapped out and run after
  // unlocking, since one that calls Err on a descendant or drops a registration locks this same
  // mutex.
  void Cancel(const Error& e) {
    std::vector<std::pair<uint64_t, std::function<void(const Error&)>>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      run.swap(callbacks);
    }
    for (auto& [id, f] : run) f(e);
  }

  // Looking at ancestors too lets a child report a cancel before its own callback has run. Only
  // one node is locked at a time.
  std::optional<Error> CancelledErr() {
    for (Node* n = this; n; n = n->parent.get()) {
      std::lock_guard lock(n->mu);
      if (n->err) return n->err;
    }
    return std::nullopt;
  }

  // Once Cancel has taken the list this finds nothing, so a callback may still run after its
  // registration is reset.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(callbacks, [id](const auto& c) { return c.first == id; });
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Unhooks the callback held so far, which would otherwise stay registered with no way to
    // remove it.
    Reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto n = node_.lock()) static_cast<Context::Node*>(n.get())->Remove(id_);
  node_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

namespace {

std::shared_ptr<Context::Node> ChildOf(const std::shared_ptr<Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->deadline = parent->deadline;
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = ChildOf(parent.node_);
  n->cancellable = true;
  std::weak_ptr<Node> weak = n;
  if (parent.node_->cancellable) {
    // If the parent is already cancelled, OnCancel calls this at once and the child starts out
    // cancelled.
    n->parent_reg = parent.OnCancel([weak](const Error& e) {
      if (auto c = weak.lock()) c->Cancel(e);
    });
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(errors::ErrCanceled);
  };
  return {Context(n), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // A child can only shorten the deadline: with 5 s left on the parent, asking for 10 s keeps the
  // 5 s. It is set before the context is returned because readers take no lock.
  if (!ctx.node_->deadline || deadline < *ctx.node_->deadline) ctx.node_->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  // A value node shares its parent's cancellation: it never cancels on its own.
  auto n = ChildOf(parent.node_);
  n->key = key;
  n->value = std::move(value);
  n->cancellable = parent.node_->cancellable;
  if (n->cancellable) {
    std::weak_ptr<Node> weak = n;
    n->parent_reg = parent.OnCancel([weak](const Error& e) {
      if (auto c = weak.lock()) c->Cancel(e);
    });
  }
  return Context(n);
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<Error> Context::Err() const {
  // A recorded cancel takes precedence over a passed deadline.
  if (auto e = node_->CancelledErr()) return e;
  if (node_->deadline && Clock::now() >= *node_->deadline) return errors::ErrDeadlineExceeded;
  return std::nullopt;
}

CancelRegistration Context::OnCancel(std::function<void(const Error&)> f) const {
  if (!node_->cancellable) return {};
  std::optional<Error> already;
  uint64_t id = 0;
  {
    // Checking err and adding the callback under one lock means a concurrent Cancel either is seen
    // here or finds the callback in the list.
    std::lock_guard lock(node_->mu);
    if (node_->err) {
      already = node_->err;
    } else {
      id = node_->next_id++;
      node_->callbacks.emplace_back(id, std::move(f));
    }
  }
  if (already) {
    // f was not moved on this path, and it runs without the lock held.
    f(*already);
    return {};
  }
  return CancelRegistration(std::weak_ptr<void>(std::static_pointer_cast<void>(node_)), id);
}

// Keys are compared by address and the nearest node wins, so an inner value hides an outer one.
// The pointer refers into the node and is valid only while that node lives.
const std::any* Context::Value(const void* key) const {
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace common
