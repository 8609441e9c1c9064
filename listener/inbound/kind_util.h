// Helpers the inbound kinds share in their implementation files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/base.h"

namespace listener::inbound::detail {

template <typename L>
std::string JoinAddresses(const std::vector<std::unique_ptr<L>>& ls, std::string_view prefix = {}) {
  std::string out;
  for (const auto& l : ls) {
    if (!out.empty()) out += ',';
    out += prefix;
    out += l->Address();
  }
  return out;
}

// Closes and drops every server, collecting the failures.
template <typename L>
void CloseAll(std::vector<std::unique_ptr<L>>& ls, std::string_view kind, std::vector<common::Error>& errs) {
  for (auto& l : ls) AddCloseError(errs, kind, l->Address(), l->Close());
  ls.clear();
}

// Closes what a failed Listen started.
template <typename L>
void Abandon(std::vector<std::unique_ptr<L>>& ls) {
  for (auto& l : ls) (void)l->Close();
  ls.clear();
}

// The kind's object over its stored record and base; the base's error unchanged.
template <typename K, typename O>
common::Result<std::shared_ptr<K>> Make(O option) {
  auto opt = std::make_shared<O>(std::move(option));
  auto base = NewBase(opt);
  if (!base) return common::Fail(base.error());
  return std::make_shared<K>(std::move(*base), std::move(opt));
}

}  // namespace listener::inbound::detail
