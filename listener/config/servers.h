// The settings records of the protocol servers. String gives each record's compact JSON text, which
// the listener manager compares to decide whether a running server matches a new configuration: keys
// in field order, map keys in byte order, and bytes outside UTF-8 escaped, so the text never fails and
// two different records never share one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "listener/config/mux_option.h"
#include "listener/reality/config.h"
#include "transport/kcptun/config.h"

namespace listener::config {

using UserMap = std::map<std::string, std::string>;

// Name and password are both written to the text, so changing either one makes the record count as
// different.
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;   // the handshake server, host and port
  std::string Proxy;  // the outbound that reaches it
};

// Reaches the JSON text through its own ToJ overload, which writes empty and zero values too. A
// member added here must be added there.
struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  // A list, not a map: order and duplicate names are kept, and both show in the text.
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshakeOptions Handshake;
  // Keyed by server name, so a name has at most one handshake target; the sorted map makes the
  // text independent of insertion order.
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};

// The kcptun plug-in settings; zero values take the plug-in's defaults.
using KcptunConfig = transport::kcptun::Config;

// The plug-in settings stand beside `enable` in the JSON text.
struct KcpTun {
  bool Enable = false;
  // Written key by key in ToJ, so a setting added to the plug-in's Config stays out of the
  // comparison until it is listed there.
  KcptunConfig Config;
};

// A new member of this or any other server record must also be written in its String. Otherwise a
// change to that member alone leaves the text as it was, and the two configurations look the same.
struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  // The config:: qualifier is needed because the member takes the name of its type, which would
  // otherwise change its meaning inside the struct. The same holds for the other members declared
  // this way.
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

// Certificate through RealityConfig must keep these names, since the TLSFields template reads them
// by name from this record, VlessServer and TrojanServer alike.
struct VmessServer {
  bool Enable = false;
  std::string Listen;
  // Users are compared in order, unlike the records below that use UserMap.
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};

// Has no ToJ overload; VlessServer::String writes the members itself and keeps empty ones.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  bool NoSSEHeader = false;
  // Held as text and written as a JSON string, so two spellings of one number count as different.
  std::string ScStreamUpServerSecs;
  std::string ScMaxEachPostBytes;
};

struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct TrojanUser {
  std::string Username;
  std::string Password;
};

// A Shadowsocks layer inside Trojan.
struct TrojanSSOption {
  // Written even when false, together with the method and password, so editing those alters the
  // text while the layer is off.
  bool Enabled = false;
  std::string Method;
  std::string Password;
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;
  config::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  std::string String() const;
};

// From here on the records use dashed keys, and the certificate members are read by the KeyedTLS
// template under these names.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  // A sorted map with unique names: two configurations that list the same users in different order
  // give the same text.
  UserMap Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  // Zero means unset for the numeric members here: the key is left out of the text.
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  UserMap Users;
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  // A plain flag, so false and not configured cannot be told apart in the text.
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  config::MuxOption MuxOption;
  // The four window sizes come after mux-option in the text, in this order, and are left out at
  // zero.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  std::string String() const;
};

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  UserMap Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // One string, left out when empty; any difference in it, white space included, makes the record
  // differ.
  std::string PaddingScheme;
  std::string String() const;
};

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;
  UserMap Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // An empty list leaves the key out instead of writing [].
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string String() const;
};

struct SudokuServer {
  bool Enable = false;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;  // absent differs from 0
  std::optional<int> PaddingMax;
  std::string TableType;
  // Optional like the padding bounds, so an explicit 0 is kept apart from no setting.
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  // Has its own key beside CustomTables, so one table given here and the same table given as a
  // list of one are different records.
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  config::MuxOption MuxOption;
  std::string String() const;
};

}  // namespace listener::config
