/*
 * Checks the settings of a client or server and answers small questions about them. Validate runs
 * the checks both sides share and stops at the first failure, so the order of the checks decides
 * which message a config with several mistakes gets. ValidateClient adds the two addresses on top.
 * None of this changes the config: text options are trimmed and lowered in local copies only, so
 * code that reads them later has to do the same.
 */
#include "transport/sudoku/protocol_config.h"

#include <cctype>

namespace transport::sudoku {
namespace {

// Returns a view into the argument, which must outlive the result. The cast matters because
// std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

common::Result<void> Fail(std::string text) { return std::unexpected(common::Error(std::move(text))); }

}  // namespace

common::Result<void> ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Fail("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < Tables.size(); ++i) {
    if (!Tables[i]) return Fail(fmt::format("tables[{}] cannot be nil", i));
  }
  if (Key.empty()) return Fail("key cannot be empty");
  // Compared exactly, without trimming or lowering, so "AES-128-GCM" is refused. An empty method
  // is refused too, although the record layer would read it as chacha20-poly1305.
  if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none") {
    return Fail(fmt::format("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none",
                            AEADMethod));
  }
  if (PaddingMin < 0 || PaddingMin > 100) {
    return Fail(fmt::format("padding-min must be between 0 and 100, got {}", PaddingMin));
  }
  if (PaddingMax < 0 || PaddingMax > 100) {
    return Fail(fmt::format("padding-max must be between 0 and 100, got {}", PaddingMax));
  }
  // Both values are known to lie in 0 to 100 by now; equal bounds are allowed.
  if (PaddingMax < PaddingMin) {
    return Fail(fmt::format("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin));
  }
  // "none" is accepted only together with EnablePureDownlink.
  if (!EnablePureDownlink && AEADMethod == "none") return Fail("bandwidth optimized downlink requires AEAD");
  if (HandshakeTimeoutSeconds < 0) {
    return Fail(fmt::format("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds));
  }
  // The check uses the cleaned copy, so "  WS " passes, while the message quotes the text as
  // given.
  const std::string mode = Lower(Trim(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" &&
      mode != "ws") {
    return Fail(fmt::format("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws",
                            HTTPMaskMode));
  }
  std::string_view root = Trim(HTTPMaskPathRoot);
  // A blank root is fine, and slashes at either end are dropped: "/abc/" is checked as "abc". "//"
  // has nothing left and "a/b" keeps an inner slash, so both are refused.
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.find('/') != std::string_view::npos) {
      return Fail("invalid http-mask-path-root: must be a single path segment");
    }
    for (char c : root) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        return Fail(fmt::format("invalid http-mask-path-root: contains invalid character '{}'", c));
      }
    }
  }
  const std::string mux = Lower(Trim(HTTPMaskMultiplex));
  if (!mux.empty() && mux != "off" && mux != "auto" && mux != "on") {
    return Fail(
        fmt::format("invalid http-mask-multiplex: {}, must be one of: off, auto, on", HTTPMaskMultiplex));
  }
  return {};
}

common::Result<void> ProtocolConfig::ValidateClient() const {
  if (auto r = Validate(); !r) return r;
  if (ServerAddress.empty()) return Fail("server address cannot be empty");
  if (TargetAddress.empty()) return Fail("target address cannot be empty");
  return {};
}

std::vector<TablePtr> ProtocolConfig::Candidates() const {
  // A non-empty Tables wins outright; Table is then ignored rather than added to the list.
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

common::Result<std::string> NormalizeTableType(std::string_view text) {
  auto n = NormalizeASCIIMode(text);
  // Whatever the reason for the failure, the caller gets one message worded for the table-type
  // option.
  if (!n) {
    return std::unexpected(common::Error(
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"));
  }
  return n;
}

bool isLegacyHTTPMaskMode(std::string_view mode) {
  const std::string m = Lower(Trim(mode));
  // A blank mode counts as legacy. An unknown mode just gives false, as rejecting it is the job of
  // Validate.
  return m.empty() || m == "legacy";
}

}  // namespace transport::sudoku
