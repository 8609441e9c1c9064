// The ClientHello of each fingerprint as data, and its building through the engine's hello editor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/tls/fingerprint.h"
#include "lib/tls/handshake.h"

namespace component::tls {

// Marks a GREASE value in a suite, group, version or extension list.
inline constexpr uint16_t kGrease = 0x0a0a;

// Extension code points the tables use beyond the engine's own.
namespace hello_ext {
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kApplicationSettings = 17513;
inline constexpr uint16_t kApplicationSettingsNew = 17613;
inline constexpr uint16_t kChannelId = 30032;
}  // namespace hello_ext

enum class Padding : uint8_t {
  kNone,
  kBoringSsl,  // pads a hello of 256 to 511 bytes to 512
};

struct HelloLayout {
  std::string_view client;
  std::string_view version;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods = {0};
  // In order; the contents of each come from the fields below.
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_shares;  // kGrease: a one-byte GREASE share
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;  // when the settings name none
  std::vector<std::string> application_settings;
  std::vector<uint16_t> certificate_compression;
  std::vector<uint16_t> delegated_credentials;
  std::vector<uint8_t> psk_modes = {1};
  uint16_t record_size_limit = 0;
  Padding padding = Padding::kNone;
  // Permutes the extensions other than GREASE, padding and pre_shared_key on every hello.
  bool shuffle_extensions = false;
};

// The table entry of an identifier, or nullptr (a randomized identifier has none: see RandomLayout).
const HelloLayout* FindHelloLayout(const HelloID& id);
// Every fixed table entry.
const std::vector<HelloLayout>& HelloLayouts();
// The hello composed from a randomized identifier's seed and weights: the same for the same seed.
HelloLayout RandomLayout(const HelloID& id);

// The layout an identifier stands for: its table entry or its randomized composition.
common::Result<HelloLayout> LayoutOf(const HelloID& id);

// Replaces the engine's default hello with the layout's: suites, compression, extensions in order
// (fresh GREASE values and key shares), SNI and ALPN from `server_name` and `alpn` (the layout's list
// when empty).
common::Result<void> ApplyHelloLayout(const HelloLayout& layout, std::string_view server_name,
                                      const std::vector<std::string>& alpn,
                                      lib::tls::ClientHelloState& state);

// The engine settings that must agree with what the layout offers (groups the server may ask a share
// for, schemes it may sign with, TLS 1.3 suites).
void AlignConfig(const HelloLayout& layout, lib::tls::ClientConfig& config);

}  // namespace component::tls
