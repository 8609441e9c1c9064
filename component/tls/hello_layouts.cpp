// The ClientHello of each fixed fingerprint, as data.
#include "component/tls/hello_layout.h"

namespace component::tls {

namespace {

constexpr uint16_t kG = kGrease;

// Extensions.
constexpr uint16_t kSni = 0, kStatus = 5, kGroups = 10, kPoints = 11, kSigAlgs = 13, kAlpn = 16, kSct = 18,
                   kPad = 21, kEms = 23, kCompress = 27, kRsl = 28, kDeleg = 34, kTicket = 35, kVersions = 43,
                   kPskModes = 45, kKeyShare = 51, kAlps = 17513, kAlpsNew = 17613, kChannelId = 30032,
                   kEch = 0xfe0d, kReneg = 0xff01;

const std::vector<uint16_t> kChromeSuites = {kG,     0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kChromeVersions = {kG, 0x0304, 0x0303};
const std::vector<std::string> kH2Http11 = {"h2", "http/1.1"};

HelloLayout Chrome(std::string_view version, std::vector<uint16_t> extensions, std::vector<uint16_t> groups,
                   std::vector<uint16_t> shares, bool shuffle, Padding padding) {
  HelloLayout s;
  s.client = "Chrome";
  s.version = version;
  s.cipher_suites = kChromeSuites;
  s.extensions = std::move(extensions);
  s.groups = std::move(groups);
  s.key_shares = std::move(shares);
  s.signature_algorithms = kChromeSigAlgs;
  s.versions = kChromeVersions;
  s.alpn = kH2Http11;
  s.application_settings = {"h2"};
  s.certificate_compression = {2};
  s.padding = padding;
  s.shuffle_extensions = shuffle;
  return s;
}

std::vector<HelloLayout> Build() {
  std::vector<HelloLayout> out;
  // Chrome before the extension permutation, with BoringSSL's padding.
  const std::vector<uint16_t> chrome100 = {kG,        kSni,      kEms,      kReneg,   kGroups, kPoints,
                                           kTicket,   kAlpn,     kStatus,   kSigAlgs, kSct,    kKeyShare,
                                           kPskModes, kVersions, kCompress, kAlps,    kG,      kPad};
  out.push_back(Chrome("100_PSK", chrome100, {kG, 29, 23, 24}, {kG, 29}, false, Padding::kBoringSsl));
  out.push_back(Chrome("106", chrome100, {kG, 29, 23, 24}, {kG, 29}, true, Padding::kBoringSsl));
  out.push_back(Chrome("114_PSK", chrome100, {kG, 29, 23, 24}, {kG, 29}, true, Padding::kBoringSsl));
  // From 115 on: GREASE ECH, no padding.
  const std::vector<uint16_t> chrome115 = {kG,        kSni,      kEms,      kReneg,   kGroups, kPoints,
                                           kTicket,   kAlpn,     kStatus,   kSigAlgs, kSct,    kKeyShare,
                                           kPskModes, kVersions, kCompress, kAlps,    kEch,    kG};
  out.push_back(
      Chrome("115_PQ", chrome115, {kG, 0x11ec, 29, 23, 24}, {kG, 0x11ec, 29}, true, Padding::kNone));
  out.push_back(
      Chrome("115_PQ_PSK", chrome115, {kG, 0x11ec, 29, 23, 24}, {kG, 0x11ec, 29}, true, Padding::kNone));
  out.push_back(Chrome("120", chrome115, {kG, 29, 23, 24}, {kG, 29}, true, Padding::kNone));
  std::vector<uint16_t> chrome133 = chrome115;
  std::replace(chrome133.begin(), chrome133.end(), kAlps, kAlpsNew);
  out.push_back(Chrome("133", chrome133, {kG, 0x11ec, 29, 23, 24}, {kG, 0x11ec, 29}, true, Padding::kNone));

  HelloLayout edge = Chrome("85", chrome100, {kG, 29, 23, 24}, {kG, 29}, false, Padding::kBoringSsl);
  edge.client = "Edge";
  edge.extensions = {kG,       kSni, kEms,      kReneg,    kGroups,   kPoints,   kTicket, kAlpn, kStatus,
                     kSigAlgs, kSct, kKeyShare, kPskModes, kVersions, kCompress, kG,      kPad};
  edge.application_settings.clear();
  out.push_back(edge);

  HelloLayout qq = Chrome("11.1", chrome100, {kG, 29, 23, 24}, {kG, 29}, false, Padding::kBoringSsl);
  qq.client = "QQBrowser";
  qq.cipher_suites.push_back(0x000a);
  out.push_back(qq);

  // TLS 1.2 only, with Channel ID.
  HelloLayout b360;
  b360.client = "360Browser";
  b360.version = "7.5";
  b360.cipher_suites = {kG,     0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xcc14,
                        0xcc13, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  b360.extensions = {kG,   kReneg, kSni,       kEms,    kTicket, kSigAlgs, kStatus,
                     kSct, kAlpn,  kChannelId, kPoints, kGroups, kG,       kPad};
  b360.groups = {kG, 29, 23, 24};
  b360.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  b360.alpn = kH2Http11;
  b360.padding = Padding::kBoringSsl;
  out.push_back(b360);

  HelloLayout firefox;
  firefox.client = "Firefox";
  firefox.version = "120";
  firefox.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                           0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  firefox.extensions = {kSni,   kEms,      kReneg,    kGroups,  kPoints,   kTicket, kAlpn, kStatus,
                        kDeleg, kKeyShare, kVersions, kSigAlgs, kPskModes, kRsl,    kEch};
  firefox.groups = {29, 23, 24, 25, 256, 257};
  firefox.key_shares = {29, 23};
  firefox.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                  0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  firefox.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  firefox.versions = {0x0304, 0x0303};
  firefox.alpn = kH2Http11;
  firefox.record_size_limit = 0x4001;
  out.push_back(firefox);

  HelloLayout safari;
  safari.client = "Safari";
  safari.version = "16.0";
  safari.cipher_suites = {kG,     0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                          0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                          0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  safari.extensions = {kG,       kSni, kEms,      kReneg,    kGroups,   kPoints,   kAlpn, kStatus,
                       kSigAlgs, kSct, kKeyShare, kPskModes, kVersions, kCompress, kG,    kPad};
  safari.groups = {kG, 29, 23, 24, 25};
  safari.key_shares = {kG, 29};
  safari.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  safari.versions = {kG, 0x0304, 0x0303, 0x0302, 0x0301};
  safari.alpn = kH2Http11;
  safari.certificate_compression = {1};
  safari.padding = Padding::kBoringSsl;
  out.push_back(safari);

  HelloLayout ios = safari;
  ios.client = "iOS";
  ios.version = "14";
  ios.cipher_suites = {kG,     0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                       0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                       0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  ios.extensions = {kG,       kSni, kEms,      kReneg,    kGroups,   kPoints, kAlpn, kStatus,
                    kSigAlgs, kSct, kKeyShare, kPskModes, kVersions, kG,      kPad};
  ios.certificate_compression.clear();
  out.push_back(ios);

  HelloLayout android;
  android.client = "Android";
  android.version = "11";
  android.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                           0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  android.extensions = {kSni,  kEms,     kReneg,    kGroups,   kPoints,  kTicket,
                        kAlpn, kSigAlgs, kKeyShare, kPskModes, kVersions};
  android.groups = {29, 23, 24};
  android.key_shares = {29};
  android.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  android.versions = {0x0304, 0x0303};
  android.alpn = kH2Http11;
  out.push_back(android);
  return out;
}

}  // namespace

const std::vector<HelloLayout>& HelloLayouts() {
  static const std::vector<HelloLayout> layouts = Build();
  return layouts;
}

}  // namespace component::tls
