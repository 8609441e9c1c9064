// Domain patterns: validation and splitting into labels, and DomainTrie, the mutable trie keyed by
// labels from the top-level one down. Two labels are special: "*" takes exactly one label of a name,
// and the empty label (written as a leading "." or, with the domain itself, "+.") matches every name
// below its parent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace component::trie {

inline constexpr std::string_view ErrInvalidDomain = "invalid domain";

// Lower-cases `domain` and splits it at every "."; nullopt when it is empty, ends with ".", begins or
// ends with white space, or has an empty label other than the first.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace detail {
struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
}  // namespace detail

template <typename T>
class DomainTrie;

// Patterns may be arbitrarily deep (a rule-set line of many thousand labels), so nothing that walks
// nodes, the destructor included, recurses per label.
template <typename T>
class Node {
 public:
  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node() {
    std::vector<std::unique_ptr<Node>> pending;
    detachChildren(pending);
    while (!pending.empty()) {
      std::unique_ptr<Node> n = std::move(pending.back());
      pending.pop_back();
      n->detachChildren(pending);
    }
  }

  const T& Data() const { return data_; }
  bool Marked() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, detail::LabelHash, std::equal_to<>>;

  Node* getChild(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    return childNode_ && childStr_ == label ? childNode_.get() : nullptr;
  }

  Node* getOrNewChild(std::string_view label) {
    if (Node* c = getChild(label)) return c;
    auto fresh = std::make_unique<Node>();
    Node* raw = fresh.get();
    if (childMap_) {
      childMap_->emplace(std::string(label), std::move(fresh));
    } else if (childNode_) {
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childMap_->emplace(std::string(label), std::move(fresh));
      childStr_.clear();
    } else {
      childNode_ = std::move(fresh);
      childStr_ = std::string(label);
    }
    return raw;
  }

  bool hasChildren() const { return childNode_ || (childMap_ && !childMap_->empty()); }

  template <typename F>
  void forEachChild(F&& f) const {
    if (childMap_) {
      for (const auto& [label, child] : *childMap_) f(label, *child);
    } else if (childNode_) {
      f(childStr_, *childNode_);
    }
  }

  // Moves every child into `out`, leaving this node without children.
  void detachChildren(std::vector<std::unique_ptr<Node>>& out) {
    if (childNode_) out.push_back(std::move(childNode_));
    if (childMap_) {
      for (auto& [label, child] : *childMap_) out.push_back(std::move(child));
      childMap_.reset();
    }
  }

  // Compacts this node's subtree: a map of one child becomes the inline child, larger maps are sized
  // exactly, and labels get storage of their own.
  void optimize() {
    std::vector<Node*> work{this};
    while (!work.empty()) {
      Node* n = work.back();
      work.pop_back();
      if (n->childMap_) {
        if (n->childMap_->empty()) {
          n->childMap_.reset();
        } else if (n->childMap_->size() == 1) {
          auto it = n->childMap_->begin();
          n->childStr_ = it->first;
          n->childNode_ = std::move(it->second);
          n->childMap_.reset();
        } else {
          auto sized = std::make_unique<ChildMap>(n->childMap_->size());
          for (auto& [label, child] : *n->childMap_) {
            work.push_back(child.get());
            sized->emplace(label, std::move(child));
          }
          n->childMap_ = std::move(sized);
          continue;
        }
      }
      if (n->childNode_) {
        n->childStr_.shrink_to_fit();
        work.push_back(n->childNode_.get());
      }
    }
  }

  std::unique_ptr<ChildMap> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  bool inited_ = false;
  T data_{};
};

template <typename T>
class DomainTrie {
 public:
  common::Result<void> Insert(std::string_view domain, T data) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return common::Fail(std::string(ErrInvalidDomain));
    if ((*labels)[0] == "+") {
      labels->erase(labels->begin());
      store(*labels, data);
      labels->insert(labels->begin(), std::string());
    }
    store(*labels, std::move(data));
    return {};
  }

  // The node of the pattern that matches `domain` first (exact label, then "*", then the subdomain
  // mark, at every level from the top-level label down), or null.
  const Node<T>* Search(std::string_view domain) const {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels || (*labels)[0].empty()) return nullptr;
    return search(&root_, *labels);
  }

  // Compacts the nodes once loading is done.
  void Optimize() { root_.optimize(); }

  bool IsEmpty() const { return !root_.hasChildren(); }

  // Calls `visit` with every stored pattern in written form ("+.d.t" for a subdomain mark) until it
  // answers false.
  void Foreach(const std::function<bool(std::string_view)>& visit) const {
    foreach (root_, visit)
      ;
  }

 private:
  void store(const std::vector<std::string>& labels, T data) {
    Node<T>* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->getOrNewChild(*it);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  // Depth-first over the alternatives in precedence order; the first marked node reached is the answer,
  // since every level hands a marked result straight up.
  static const Node<T>* search(const Node<T>* root, const std::vector<std::string>& labels) {
    struct Frame {
      const Node<T>* n;
      size_t remaining;
      int next;  // 0: exact label, 1: "*", 2: subdomain mark
    };
    std::vector<Frame> stack{{root, labels.size(), 0}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.remaining == 0) {
        if (f.n->inited_) return f.n;
        stack.pop_back();
        continue;
      }
      const Node<T>* c = nullptr;
      switch (f.next++) {
        case 0:
          c = f.n->getChild(labels[f.remaining - 1]);
          break;
        case 1:
          c = f.n->getChild("*");
          break;
        default: {
          const Node<T>* sub = f.n->getChild("");
          if (sub != nullptr && sub->inited_) return sub;
          stack.pop_back();
          continue;
        }
      }
      if (c != nullptr) stack.push_back({c, f.remaining - 1, 0});
    }
    return nullptr;
  }

  static void foreach (const Node<T>& root, const std::function<bool(std::string_view)>& visit) {
    struct Item {
      const Node<T>* n;
      size_t depth;  // labels from the root down to n
      std::string_view label;
    };
    std::vector<std::string_view> path;  // path[d] is the label at depth d + 1
    std::vector<Item> stack{{&root, 0, {}}};
    std::string text;
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      if (item.depth > 0) {
        path.resize(item.depth - 1);
        path.push_back(item.label);
      }
      const Node<T>& n = *item.n;
      if (n.inited_) {
        text.clear();
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
          if (it != path.rbegin()) text += '.';
          text += *it;
        }
        if (!text.empty() && text[0] == '.') text.insert(text.begin(), '+');
        if (!visit(text)) return;
      }
      n.forEachChild([&](const std::string& label, const Node<T>& child) {
        stack.push_back({&child, item.depth + 1, label});
      });
    }
  }

  Node<T> root_;
};

}  // namespace component::trie
