// Drives the receive side with arbitrary datagrams: classification under plain and AmneziaWG framing,
// then every check a classified message meets before and during decryption, with fixed keys.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "transport/wireguard/codec.h"
#include "transport/wireguard/noise.h"

using namespace transport::wireguard;

namespace {

// The receiving side's identity and one peer's keys derived for it.
struct Keys {
  Identity local;
  PeerKeys peer;
};

const Keys& Fixed() {
  // Built once and kept across inputs, so the same input meets the same keys in every run.
  static const Keys k = [] {
    std::array<uint8_t, kKeySize> a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    Keys k{*NewIdentity(a), {}};
    auto other = *NewIdentity(b);
    k.peer = NewPeerKeys(k.local, other.public_key, SecretKey());
    return k;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, since Classify takes mutable bytes and Open writes its plaintext over the
  // sealed data. The second framing therefore sees whatever the first pass left behind.
  std::vector<uint8_t> in(data, data + size);
  Framing awg;
  // Each kind gets its own padding, so the accepted lengths differ from plain ones: 155, 95 and 69
  // bytes exactly, and at least 34 for transport.
  awg.padding = {7, 3, 5, 2};
  awg.header = {{{10, 20}, {30, 30}, {40, 45}, {50, 1000}}};
  const Keys& k = Fixed();
  const Framing plain;
  for (const Framing* f : {&plain, static_cast<const Framing*>(&awg)}) {
    auto c = Classify(in, *f);
    if (!c) continue;
    auto m = c->message;
    switch (c->type) {
      case MessageType::Initiation: {
        // A wrong length here means Classify broke its promise; the fixed-size spans below would
        // then read past the message.
        if (m.size() != kInitiationSize) std::abort();
        (void)CheckMac1(m, k.local.mac1_key);
        auto find = [&](const Key& key) { return key == k.peer.public_key ? &k.peer : nullptr; };
        (void)ConsumeInitiation(k.local, find,
                                std::span<const uint8_t, kInitiationSize>(m.data(), kInitiationSize));
        break;
      }
      case MessageType::Response: {
        if (m.size() != kResponseSize) std::abort();
        HandshakeState hs;
        // The stage in which the device passes a response on; the rest of the state stays at its
        // defaults.
        hs.stage = HandshakeState::Stage::InitiationSent;
        (void)ConsumeResponse(k.local, k.peer, hs,
                              std::span<const uint8_t, kResponseSize>(m.data(), kResponseSize));
        break;
      }
      case MessageType::CookieReply: {
        if (m.size() != kCookieReplySize) std::abort();
        Mac mac1{};
        (void)OpenCookieReply(k.peer.cookie_key, mac1,
                              std::span<const uint8_t, kCookieReplySize>(m.data(), kCookieReplySize));
        break;
      }
      case MessageType::Transport: {
        if (m.size() < kTransportMinSize) std::abort();
        static auto cipher = *TransportCipher::New(k.peer.preshared);
        // The shortest message, 32 bytes, leaves 16 sealed bytes, which are all tag, so the
        // plaintext span is empty and never negative in size.
        auto sealed = m.subspan(transport_data::kData);
        (void)cipher.Open(Load64(m.data() + transport_data::kCounter), sealed,
                          sealed.first(sealed.size() - kTagSize));
        break;
      }
    }
  }
  return 0;
}
