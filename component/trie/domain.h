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

template <typename T>
class Node {
 public:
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

  void optimize() {
    if (childMap_) {
      if (childMap_->empty()) {
        childMap_.reset();
      } else if (childMap_->size() == 1) {
        auto it = childMap_->begin();
        childStr_ = it->first;
        childNode_ = std::move(it->second);
        childMap_.reset();
      } else {
        auto sized = std::make_unique<ChildMap>(childMap_->size());
        for (auto& [label, child] : *childMap_) {
          child->optimize();
          sized->emplace(label, std::move(child));
        }
        childMap_ = std::move(sized);
        return;
      }
    }
    if (childNode_) {
      childStr_.shrink_to_fit();
      childNode_->optimize();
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
    const Node<T>* n = search(&root_, *labels, labels->size());
    return n != nullptr && n->inited_ ? n : nullptr;
  }

  // Compacts the nodes once loading is done.
  void Optimize() { root_.optimize(); }

  bool IsEmpty() const { return !root_.hasChildren(); }

  // Calls `visit` with every stored pattern in written form ("+.d.t" for a subdomain mark) until it
  // answers false.
  void Foreach(const std::function<bool(std::string_view)>& visit) const {
    std::vector<std::string_view> path;
    bool go_on = true;
    foreach(root_, path, visit, go_on);
  }

 private:
  void store(const std::vector<std::string>& labels, T data) {
    Node<T>* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->getOrNewChild(*it);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  static const Node<T>* search(const Node<T>* n, const std::vector<std::string>& labels, size_t remaining) {
    if (remaining == 0) return n;
    const std::string& last = labels[remaining - 1];
    if (const Node<T>* c = n->getChild(last)) {
      const Node<T>* r = search(c, labels, remaining - 1);
      if (r != nullptr && r->inited_) return r;
    }
    if (const Node<T>* c = n->getChild("*")) {
      const Node<T>* r = search(c, labels, remaining - 1);
      if (r != nullptr && r->inited_) return r;
    }
    return n->getChild("");
  }

  static void foreach(const Node<T>& n, std::vector<std::string_view>& path,
                      const std::function<bool(std::string_view)>& visit, bool& go_on) {
    if (!go_on) return;
    if (n.inited_) {
      std::string text;
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it != path.rbegin()) text += '.';
        text += *it;
      }
      if (!text.empty() && text[0] == '.') text.insert(text.begin(), '+');
      go_on = visit(text);
    }
    n.forEachChild([&](const std::string& label, const Node<T>& child) {
      if (!go_on) return;
      path.push_back(label);
      foreach(child, path, visit, go_on);
      path.pop_back();
    });
  }

  Node<T> root_;
};

}  // namespace component::trie
