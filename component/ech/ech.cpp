/*
 * Supplies Encrypted Client Hello data to both ends of TLS. For clients, ECHOptions::Parse turns
 * the options into a config whose function yields the config list, either decoded from the options
 * or looked up through the resolver; the ClientHandle functions await that list and store it in
 * the TLS settings. For servers, LoadECHKey accepts PEM text or a file path, decodes it into key
 * pairs and installs a getter for them. Keys from a file are watched and reloaded, while inline
 * keys stay fixed.
 */
#include "component/ech/ech.h"

#include <optional>

#include "common/structure/decoder.h"
#include "component/fswatch/watched.h"
#include "component/resolver/resolver.h"
#include "component/tls/base64.h"
#include "constant/path.h"

namespace component::ech {

using common::Fail;
using common::Result;
using Keys = std::vector<tls::EncryptedClientHelloKey>;

namespace {

constexpr std::string_view kBlockType = "ECH KEYS";

// The rest view points into the text given to DecodePem, so it must not outlive that text; type
// and bytes are copies.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
  std::string_view rest;  // everything after the end line and its line break
};

// Splits off the first line and trims blanks, tabs and carriage returns from its end, so CRLF text
// works too. Without a line break the whole input is the line and the rest is empty.
std::pair<std::string_view, std::string_view> GetLine(std::string_view s) {
  size_t i = s.find('\n');
  std::string_view line = s.substr(0, i);
  std::string_view rest = i == std::string_view::npos ? std::string_view{} : s.substr(i + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return {line, rest};
}

// The first PEM block of `data`, text before it skipped; none when it is missing or malformed.
std::optional<PemBlock> DecodePem(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  size_t start = data.starts_with(kBegin) ? 0 : data.find(std::string("\n").append(kBegin));
  if (start == std::string_view::npos) return std::nullopt;
  if (start != 0) ++start;
  auto [type_line, rest] = GetLine(data.substr(start + kBegin.size()));
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));
  // Headers ("Key: value" lines) are not used by this block type and are skipped.
  for (;;) {
    if (rest.empty()) return std::nullopt;
    auto [line, next] = GetLine(rest);
    // Base64 text has no colon, so the first line without one ends the headers. It stays in rest
    // as the start of the body.
    if (line.find(':') == std::string_view::npos) break;
    rest = next;
  }
  size_t end;
  std::string_view body;
  // With an empty body the end line comes first, and its preceding line break is already consumed,
  // so the search below would miss it.
  if (rest.starts_with(kEnd)) {
    end = 0;
  } else {
    end = rest.find(std::string("\n").append(kEnd));
    if (end == std::string_view::npos) return std::nullopt;
    body = rest.substr(0, end);
    // Steps over the line break, so that end points at the dashes in both branches.
    ++end;
  }
  std::string_view trailer = rest.substr(end + kEnd.size());
  std::string want = block.type + std::string(kDashes);
  // The end line must repeat the type of the begin line, and only trailing blanks may follow it.
  if (!trailer.starts_with(want)) return std::nullopt;
  auto [end_rest, after] = GetLine(trailer.substr(want.size()));
  if (!end_rest.empty()) return std::nullopt;
  std::string clean;
  for (char c : body) {
    // Line breaks stay in the text handed to the decoder; only spaces and tabs are dropped.
    if (c != ' ' && c != '\t') clean.push_back(c);
  }
  auto bytes = tls::DecodeBase64Std(clean);
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  block.rest = after;
  return block;
}

// Serves both the first load and each reload in LoadECHKey, so a changed file passes the same
// checks as the original.
Result<Keys> LoadKeyFile(const std::string& path) {
  auto content = fswatch::ReadFile(path);
  if (!content) return Fail(content.error());
  return loadECHKey(*content);
}

// Sources are plain functions returning a coroutine that owns its arguments, so the coroutine never
// refers to the function object that made it.
common::net::Task<Result<std::vector<uint8_t>>> FixedList(std::vector<uint8_t> list) { co_return list; }

// Zero means no version was set and stays zero. TLS 1.2 (0x0303) becomes TLS 1.3 (0x0304), which
// Encrypted Client Hello needs; higher values are kept.
uint16_t RaiseToTLS13(uint16_t v) { return v != 0 && v < tls::VersionTLS13 ? tls::VersionTLS13 : v; }

}  // namespace

common::net::Task<Result<void>> ClientHandle(const ConfigPtr& config, common::Context ctx,
                                             tls::Config& settings) {
  // Parse returns a null config when the option is disabled; the settings then stay as they are.
  if (!config) co_return Result<void>{};
  auto list = co_await config->GetEncryptedClientHelloConfigList(ctx, settings.server_name);
  if (!list) co_return Fail(common::Wrapf(list.error(), "resolve ECH config error: {}", list.error()));
  // Settings change only after the list has arrived, so a failed lookup leaves them untouched.
  settings.encrypted_client_hello_config_list = std::move(*list);
  settings.min_version = RaiseToTLS13(settings.min_version);
  settings.max_version = RaiseToTLS13(settings.max_version);
  co_return Result<void>{};
}

// Works like ClientHandle for the other settings type, but leaves protocol versions alone.
common::net::Task<Result<void>> ClientHandleUConfig(const ConfigPtr& config, common::Context ctx,
                                                    lib::tls::ClientConfig& settings) {
  if (!config) co_return Result<void>{};
  auto list = co_await config->GetEncryptedClientHelloConfigList(ctx, settings.server_name);
  if (!list) co_return Fail(common::Wrapf(list.error(), "resolve ECH config error: {}", list.error()));
  settings.ech_config_list = std::move(*list);
  co_return Result<void>{};
}

// Reads repeated pairs of private key and config, each field preceded by a two-byte big-endian
// length. For example, 00 02 AA BB 00 01 CC gives the private key AA BB and the config CC. A
// truncated field fails the whole input, and so does an input without pairs.
Result<Keys> UnmarshalECHKeys(std::span<const uint8_t> body) {
  Keys keys;
  auto read_field = [&body](std::vector<uint8_t>& out) {
    if (body.size() < 2) return false;
    size_t n = (size_t{body[0]} << 8) | body[1];
    // Subtracting from the size cannot wrap, because at least two bytes are known to be present.
    if (body.size() - 2 < n) return false;
    out.assign(body.begin() + 2, body.begin() + 2 + static_cast<ptrdiff_t>(n));
    // body is captured by reference, so this moves the outer loop on to the next field.
    body = body.subspan(2 + n);
    return true;
  };
  while (!body.empty()) {
    tls::EncryptedClientHelloKey key;
    if (!read_field(key.private_key)) return Fail("error parsing private key");
    if (!read_field(key.config)) return Fail("error parsing config");
    key.send_as_retry = false;
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return Fail("empty ECH keys");
  return keys;
}

Result<Keys> loadECHKey(std::string_view pem) {
  auto block = DecodePem(pem);
  // The block must end the text: one line break after the end line is accepted, but a further
  // blank line or a second block is refused.
  if (!block || block->type != kBlockType || !block->rest.empty()) return Fail("invalid ECH keys pem");
  auto keys = UnmarshalECHKeys(block->bytes);
  if (!keys) return Fail(common::Wrapf(keys.error(), "parse ECH keys: {}", keys.error()));
  return keys;
}

// Tries the text as PEM first and as a path only if that fails. Empty text leaves the settings
// alone, and on_reload is used only for a file.
Result<void> LoadECHKey(std::string_view text, tls::Config& settings, tls::ReloadObserver on_reload) {
  if (text.empty()) return {};
  auto parsed = loadECHKey(text);
  if (parsed) {
    settings.get_encrypted_client_hello_keys = [keys = std::move(*parsed)]() -> Result<Keys> { return keys; };
    return {};
  }
  constant::PathRecord& paths = constant::Path();
  std::string path = paths.Resolve(text);
  std::optional<common::Error> path_err;
  Keys keys;
  // The path check comes before the load, so a refused path is not read.
  if (!paths.IsSafePath(path)) {
    // Text holding a PEM block may be key material that failed to parse: keep it out of the message.
    path_err = paths.ErrNotSafePath(fswatch::DisplayPath(path));
  } else if (auto loaded = LoadKeyFile(path); !loaded) {
    path_err = loaded.error();
  } else {
    keys = std::move(*loaded);
  }
  if (path_err) {
    // The text could have been meant as either form, so both errors are reported.
    return Fail(common::Errorf("parse ECH keys failed, maybe format error:{}, or path error: {}",
                               parsed.error().Text(), path_err->Text()));
  }
  auto holder = fswatch::WatchedValue<Keys>::Start(
      {path}, std::move(keys), [path] { return LoadKeyFile(path); }, std::move(on_reload));
  // Reads the holder at each call, so handshakes after a reload get the new keys.
  settings.get_encrypted_client_hello_keys = [holder]() -> Result<Keys> { return holder->Get(); };
  return {};
}

void ECHOptions::Describe(common::structure::Fields<ECHOptions>& f) {
  f.Field("Enable", &ECHOptions::Enable, R"(proxy:"enable,omitempty")")
      .Field("Config", &ECHOptions::Config, R"(proxy:"config,omitempty")")
      .Field("QueryServerName", &ECHOptions::QueryServerName, R"(proxy:"query-server-name,omitempty")");
}

Result<ConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return ConfigPtr{};
  auto config = std::make_shared<ech::Config>();
  if (!Config.empty()) {
    // Decoding here makes bad base64 fail when the options are parsed rather than at the first
    // connection.
    auto list = tls::DecodeBase64Std(Config);
    if (!list)
      return Fail(common::Wrapf(list.error(), "base64 decode ech config string failed: {}", list.error()));
    config->GetEncryptedClientHelloConfigList = [list = std::move(*list)](common::Context, std::string) {
      return FixedList(list);
    };
  } else {
    config->GetEncryptedClientHelloConfigList = [query = QueryServerName](common::Context ctx,
                                                                          std::string server_name) {
      // A configured query name replaces the connection's server name in the lookup. The resolver
      // is loaded at each call, so one installed after Parse is still used.
      return resolver::ResolveECHWithResolver(std::move(ctx), query.empty() ? std::move(server_name) : query,
                                              resolver::ProxyServerHostResolver.load());
    };
  }
  return ConfigPtr(std::move(config));
}

}  // namespace component::ech
