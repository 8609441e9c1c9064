// Reader of an ECHConfigList (the "ech" parameter of a DNS HTTPS record) into plain records. Only
// version 0xfe0d is read; records of other versions are skipped. Every read stays inside the length
// that encloses it: the list's, the record's and each length-prefixed field's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace component::ech::echparser {

inline constexpr uint16_t ExtensionEncryptedClientHello = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  bool operator==(const ECHCipher&) const = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  bool operator==(const ECHExtension&) const = default;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // version, length and contents
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// The detail of a malformed-record error: the field that could not be read ("" for the record as a
// whole). As<EchConfigErr>() of the error finds it.
struct EchConfigErr {
  std::string field;
};

// "tls: malformed ECHConfig" or "tls: malformed ECHConfig, invalid <field> field".
common::Error MakeEchConfigErr(std::string field);

// "tls: malformed ECHConfigList"
extern const common::Error ErrMalformedECHConfigList;

// The records of version 0xfe0d in input order; any fault ends the parse with no record.
common::Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

// One record at the start of `data`: (skipped, record). A record of another version is skipped whole.
common::Result<std::pair<bool, ECHConfig>> ParseECHConfig(std::span<const uint8_t> data);

}  // namespace component::ech::echparser
