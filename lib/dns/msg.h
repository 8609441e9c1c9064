// DNS messages: the wire codec of RFC 1035 with name compression, EDNS0 (RFC 6891) with client subnet
// (RFC 7871) and the SVCB/HTTPS records of RFC 9460. Names are held in presentation form, absolute
// ("example.com."), with "\." and "\DDD" escapes for bytes that are not plain label characters.
// Unpack of untrusted bytes never throws: malformed input gives an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace lib::dns {

using Bytes = std::vector<uint8_t>;

// Record types.
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeANY = 255;

inline constexpr uint16_t ClassINET = 1;

// Opcodes and response codes.
inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint16_t RcodeSuccess = 0;
inline constexpr uint16_t RcodeFormatError = 1;
inline constexpr uint16_t RcodeServerFailure = 2;
inline constexpr uint16_t RcodeNameError = 3;
inline constexpr uint16_t RcodeNotImplemented = 4;
inline constexpr uint16_t RcodeRefused = 5;

// EDNS0 option codes.
inline constexpr uint16_t EDNS0Subnet = 8;

// SvcParam keys.
inline constexpr uint16_t SvcMandatory = 0;
inline constexpr uint16_t SvcAlpn = 1;
inline constexpr uint16_t SvcNoDefaultAlpn = 2;
inline constexpr uint16_t SvcPort = 3;
inline constexpr uint16_t SvcIPv4Hint = 4;
inline constexpr uint16_t SvcECH = 5;
inline constexpr uint16_t SvcIPv6Hint = 6;

inline constexpr size_t MaxMsgSize = 65535;
inline constexpr size_t MinMsgSize = 512;

// Mnemonics ("A", "HTTPS", "TYPE99"; "NOERROR", "SERVFAIL", "RCODE23").
std::string TypeToString(uint16_t type);
std::string RcodeToString(uint16_t rcode);

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = ClassINET;
  bool operator==(const Question&) const = default;
};

struct A {
  std::array<uint8_t, 4> addr{};
  bool operator==(const A&) const = default;
};
struct AAAA {
  std::array<uint8_t, 16> addr{};
  bool operator==(const AAAA&) const = default;
};
struct CNAME {
  std::string target;
  bool operator==(const CNAME&) const = default;
};
struct NS {
  std::string ns;
  bool operator==(const NS&) const = default;
};
struct PTR {
  std::string ptr;
  bool operator==(const PTR&) const = default;
};
struct MX {
  uint16_t preference = 0;
  std::string mx;
  bool operator==(const MX&) const = default;
};
struct TXT {
  std::vector<std::string> txt;  // character strings, raw bytes, up to 255 each
  bool operator==(const TXT&) const = default;
};
struct SOA {
  std::string ns, mbox;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minttl = 0;
  bool operator==(const SOA&) const = default;
};
struct SRV {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  bool operator==(const SRV&) const = default;
};

struct EDNS0Option {
  uint16_t code = 0;
  Bytes data;
  bool operator==(const EDNS0Option&) const = default;
};

// The OPT pseudo-record's data. The UDP size, extended rcode, version and DO flag live in the record
// header's class and TTL fields (see the RR accessors below).
struct OPT {
  std::vector<EDNS0Option> options;
  bool operator==(const OPT&) const = default;
};

// One SvcParam: the key and its wire value. Values of the known keys are checked on unpack and on
// pack; unknown keys are kept as they are.
struct SvcParam {
  uint16_t key = 0;
  Bytes value;
  bool operator==(const SvcParam&) const = default;
};

// SVCB (type 64) and HTTPS (type 65) share this data; params are kept in strictly ascending key order.
struct SVCB {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
  bool operator==(const SVCB&) const = default;

  const SvcParam* Find(uint16_t key) const;
};

// Typed SvcParam values.
SvcParam SvcParamMandatory(const std::vector<uint16_t>& keys);
SvcParam SvcParamAlpn(const std::vector<std::string>& ids);
SvcParam SvcParamNoDefaultAlpn();
SvcParam SvcParamPort(uint16_t port);
SvcParam SvcParamIPv4Hint(const std::vector<std::array<uint8_t, 4>>& addrs);
SvcParam SvcParamECH(Bytes config_list);
SvcParam SvcParamIPv6Hint(const std::vector<std::array<uint8_t, 16>>& addrs);
common::Result<std::vector<uint16_t>> ParseMandatory(const SvcParam& p);
common::Result<std::vector<std::string>> ParseAlpn(const SvcParam& p);
common::Result<uint16_t> ParsePort(const SvcParam& p);
common::Result<std::vector<std::array<uint8_t, 4>>> ParseIPv4Hint(const SvcParam& p);
common::Result<std::vector<std::array<uint8_t, 16>>> ParseIPv6Hint(const SvcParam& p);

// Record data of a type this codec does not know (RFC 3597): kept byte for byte.
struct RawData {
  Bytes data;
  bool operator==(const RawData&) const = default;
};

using RData = std::variant<RawData, A, AAAA, CNAME, NS, PTR, MX, TXT, SOA, SRV, OPT, SVCB>;

struct RR {
  std::string name;
  uint16_t rrtype = 0;
  uint16_t rrclass = ClassINET;
  uint32_t ttl = 0;
  RData data;
  bool operator==(const RR&) const = default;

  // OPT header fields.
  uint16_t UDPSize() const { return rrclass; }
  uint8_t ExtendedRcode() const { return static_cast<uint8_t>(ttl >> 24); }
  uint8_t Version() const { return static_cast<uint8_t>(ttl >> 16); }
  bool Do() const { return (ttl & 0x8000) != 0; }
};

// Record constructors; the type follows the data.
RR NewRR(std::string name, uint32_t ttl, RData data);
RR NewHTTPS(std::string name, uint32_t ttl, SVCB data);
RR NewOPT(uint16_t udp_size, bool do_bit = false);

// EDNS0 client subnet (option 8).
struct ClientSubnet {
  uint16_t family = 0;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  Bytes address;  // 4 or 16 bytes once parsed; masked on pack
  bool operator==(const ClientSubnet&) const = default;
};
common::Result<ClientSubnet> ParseClientSubnet(const EDNS0Option& opt);
// The option with the address masked to the source prefix and cut to the bytes it needs.
common::Result<EDNS0Option> PackClientSubnet(const ClientSubnet& subnet);

class Msg {
 public:
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = OpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  // The full 12-bit response code; the upper 8 bits travel in the OPT record.
  uint16_t rcode = RcodeSuccess;
  // Name compression when packing.
  bool compress = false;

  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  bool operator==(const Msg&) const = default;

  static common::Result<Msg> Unpack(std::span<const uint8_t> wire);
  common::Result<Bytes> Pack() const;

  // Packs into `target` when the message fits there; otherwise into a new buffer it returns. The
  // result's Wire() is the message wherever it lies.
  struct Packed {
    std::span<const uint8_t> in_target;  // the message, when it lies in the target
    Bytes owned;                         // the message, when it did not fit there
    bool InTarget() const { return owned.empty(); }
    std::span<const uint8_t> Wire() const { return InTarget() ? in_target : std::span<const uint8_t>(owned); }
  };
  common::Result<Packed> PackBuffer(std::span<uint8_t> target) const;

  // Packed length with the current compression setting; 0 when it does not pack.
  size_t Len() const;

  // A query for one question, recursion desired.
  Msg& SetQuestion(std::string name, uint16_t qtype);
  // Makes this a reply to `request`: its id, response flag, opcode, for a standard query its RD and CD
  // flags, and its first question (if any) as the only question.
  Msg& SetReply(const Msg& request);
  Msg& SetRcode(const Msg& request, uint16_t rcode);

  // The OPT record of the additional section, wherever it stands.
  const RR* IsEdns0() const;
  RR* IsEdns0();

  // Fits the message into `size` bytes (compression on): the OPT record is kept, records are kept in
  // order answer, authority, additional while they fit, the rest dropped; TC is set when answer or
  // authority records were dropped.
  void Truncate(size_t size);
};

// Presentation-form name helpers.
bool IsFqdn(std::string_view name);
std::string Fqdn(std::string_view name);

}  // namespace lib::dns
