/*
 * Runs one sudoku server per raw address, all from a single settings record. The constructor
 * builds that record from the decoded options, trimming some texts and letting the nested
 * `httpmask` block override the flat keys. Listen copies the record for each address, replaces the
 * listen text, and keeps the servers only if all of them start. Serialize works from the options
 * instead, so it shows what the entry said before trimming and overriding.
 */
#include "listener/inbound/sudoku.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "listener/inbound/kind_util.h"
#include "listener/sudoku/sudoku.h"
#include "log/log.h"

namespace listener::inbound {

namespace {

// Strips whitespace from both ends, so `" /a "` becomes `"/a"` and a blank text becomes empty. The
// cast matters because std::isspace is undefined for negative char values.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Keeps an unset option distinct from a set one: an absent padding-min is written as null, an
// explicit 0 as 0.
template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void SudokuOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  out["key"] = Key;
  out["aead-method"] = AEADMethod;
  out["padding-min"] = OrNull(PaddingMin);
  out["padding-max"] = OrNull(PaddingMax);
  out["table-type"] = TableType;
  out["handshake-timeout"] = OrNull(HandshakeTimeoutSecond);
  out["enable-pure-downlink"] = OrNull(EnablePureDownlink);
  out["custom-table"] = CustomTable;
  out["custom-tables"] = CustomTables;
  out["disable-http-mask"] = DisableHTTPMask;
  out["http-mask-mode"] = HTTPMaskMode;
  out["path-root"] = PathRoot;
  out["fallback"] = Fallback;
  // A missing block is written as null, which differs from a present block whose keys are all
  // unset.
  if (HTTPMaskOptions) {
    out["httpmask"] = {{"disable", OrNull(HTTPMaskOptions->Disable)},
                       {"mode", HTTPMaskOptions->Mode},
                       {"path-root", HTTPMaskOptions->PathRoot}};
  } else {
    out["httpmask"] = nullptr;
  }
  out["mux-option"] = {{"padding", MuxOption.Padding},
                       {"brutal",
                        {{"enabled", MuxOption.Brutal.Enabled},
                         {"up", MuxOption.Brutal.Up},
                         {"down", MuxOption.Brutal.Down}}}};
}

Sudoku::Sudoku(Base base, std::shared_ptr<SudokuOption> option)
    : Base(std::move(base)), option_(std::move(option)) {
  config::SudokuServer& c = server_conf_;
  const SudokuOption& o = *option_;
  c.Enable = true;
  c.Listen = RawAddress();
  c.Key = o.Key;
  c.AEADMethod = o.AEADMethod;
  c.PaddingMin = o.PaddingMin;
  c.PaddingMax = o.PaddingMax;
  c.TableType = o.TableType;
  c.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  c.EnablePureDownlink = o.EnablePureDownlink;
  c.CustomTable = o.CustomTable;
  c.CustomTables = o.CustomTables;
  c.DisableHTTPMask = o.DisableHTTPMask;
  c.HTTPMaskMode = o.HTTPMaskMode;
  c.PathRoot = Trim(o.PathRoot);
  c.Fallback = Trim(o.Fallback);
  c.MuxOption.Padding = o.MuxOption.Padding;
  // Filled by position, so the order must match the target's fields; Up and Down are both strings,
  // and a swap would compile.
  c.MuxOption.Brutal = {o.MuxOption.Brutal.Enabled, o.MuxOption.Brutal.Up, o.MuxOption.Brutal.Down};
  if (const auto& hm = o.HTTPMaskOptions) {
    // Once the block is present it decides this flag alone: with no `disable` inside, the flat
    // disable-http-mask is replaced by false. Mode and path-root override only when they are not
    // empty, so `{mode: x}` keeps the flat path root.
    c.DisableHTTPMask = hm->Disable.value_or(false);
    if (!hm->Mode.empty()) c.HTTPMaskMode = hm->Mode;
    if (!Trim(hm->PathRoot).empty()) c.PathRoot = Trim(hm->PathRoot);
  }
}

Sudoku::~Sudoku() { (void)Close(); }

common::net::Task<common::Result<void>> Sudoku::Listen(constant::Tunnel& tunnel) {
  // NewSudoku checks this too, but the constructor is public, so an object made directly is caught
  // here.
  if (server_conf_.Key.empty()) co_return common::Fail(common::Error("sudoku inbound requires key"));
  std::vector<std::unique_ptr<sudoku::Listener>> started;
  std::vector<common::Error> errs;
  for (const auto& addr : SplitAddresses(server_conf_.Listen)) {
    config::SudokuServer one = server_conf_;
    one.Listen = addr;
    auto additions = Additions();
    auto l = co_await sudoku::New(tunnel, std::move(additions), one);
    if (!l) {
      // Goes on to the remaining addresses so that one attempt reports every failure. If two of
      // three addresses fail, both errors are returned and the one server that started is given up
      // below.
      errs.push_back(l.error());
      continue;
    }
    started.push_back(std::move(*l));
  }
  if (!errs.empty()) {
    detail::Abandon(started);
    co_return JoinErrors(std::move(errs));
  }
  listeners_ = std::move(started);
  logging::Infoln("Sudoku[{}] inbound listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

std::string Sudoku::Address() const { return detail::JoinAddresses(listeners_); }

common::Result<void> Sudoku::Close() {
  std::vector<common::Error> errs;
  detail::CloseAll(listeners_, "sudoku", errs);
  return JoinErrors(std::move(errs));
}

common::Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option) {
  if (option.Key.empty()) return common::Fail(common::Error("sudoku inbound requires key"));
  return detail::Make<Sudoku>(std::move(option));
}

}  // namespace listener::inbound
