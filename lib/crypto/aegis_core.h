// AEGIS-128L and AEGIS-256 over a 128-bit block type. Ops provides the type B and static Load, Store,
// Xor, And and Round (AESRound(in, rk)); aegis.cpp instantiates it for AES-NI and for portable code.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "lib/crypto/aead_util.h"

namespace lib::crypto::aegis {

// Both states load these blocks in Init; changing a byte changes the starting state and with it
// ciphertexts and tags.
inline constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                    0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
inline constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                    0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// AEGIS-128L state: eight blocks, taking in 32 bytes per Update. Calls must run Init, Absorb,
// Encrypt or Decrypt, then Finalize, because each builds on the state the last one left.
template <typename Ops>
struct State128L {
  using B = typename Ops::B;
  B s[8];

  // Each block is the round key for its old predecessor. Working down from s[7] keeps a
  // predecessor unchanged until it has been read; only the old s[7], needed for s[0], has to be
  // saved.
  void Update(B m0, B m1) {
    const B last = s[7];
    s[7] = Ops::Round(s[6], s[7]);
    s[6] = Ops::Round(s[5], s[6]);
    s[5] = Ops::Round(s[4], s[5]);
    s[4] = Ops::Round(s[3], Ops::Xor(s[4], m1));
    s[3] = Ops::Round(s[2], s[3]);
    s[2] = Ops::Round(s[1], s[2]);
    s[1] = Ops::Round(s[0], s[1]);
    s[0] = Ops::Round(last, Ops::Xor(s[0], m0));
  }

  void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k = Ops::Load(key), n = Ops::Load(nonce), c0 = Ops::Load(kC0), c1 = Ops::Load(kC1);
    s[0] = Ops::Xor(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = Ops::Xor(k, n);
    s[5] = Ops::Xor(k, c0);
    s[6] = Ops::Xor(k, c1);
    s[7] = Ops::Xor(k, c0);
    // Ten updates with the same nonce and key mix both through the eight blocks before data is
    // taken in.
    for (int i = 0; i < 10; ++i) Update(n, k);
  }

  // Only reads the state. It must run before the Update for the same 32 bytes, since a receiver
  // needs the keystream before it has the plaintext.
  void Keystream(B& z0, B& z1) const {
    z0 = Ops::Xor(Ops::Xor(s[6], s[1]), Ops::And(s[2], s[3]));
    z1 = Ops::Xor(Ops::Xor(s[2], s[5]), Ops::And(s[6], s[7]));
  }

  void Absorb(const uint8_t* p, size_t n) {
    for (; n >= 32; n -= 32, p += 32) Update(Ops::Load(p), Ops::Load(p + 16));
    // A short last block is padded with zeros; a multiple of 32, zero included, adds no padding
    // block.
    if (n) {
      uint8_t pad[32] = {};
      std::memcpy(pad, p, n);
      Update(Ops::Load(pad), Ops::Load(pad + 16));
    }
  }

  void Encrypt(const uint8_t* in, uint8_t* out, size_t n) {
    B z0, z1;
    for (; n >= 32; n -= 32, in += 32, out += 32) {
      // Both input blocks are loaded before the stores, so in and out may be the same buffer.
      const B t0 = Ops::Load(in), t1 = Ops::Load(in + 16);
      Keystream(z0, z1);
      Ops::Store(out, Ops::Xor(t0, z0));
      Ops::Store(out + 16, Ops::Xor(t1, z1));
      Update(t0, t1);
    }
    if (n) {
      uint8_t pad[32] = {};
      std::memcpy(pad, in, n);
      const B t0 = Ops::Load(pad), t1 = Ops::Load(pad + 16);
      Keystream(z0, z1);
      Ops::Store(pad, Ops::Xor(t0, z0));
      Ops::Store(pad + 16, Ops::Xor(t1, z1));
      std::memcpy(out, pad, n);
      Update(t0, t1);
      detail::Wipe(pad, sizeof pad);
    }
  }

  // Mirrors Encrypt, but feeds Update with the recovered plaintext, so both directions pass
  // through the same states and reach the same tag.
  void Decrypt(const uint8_t* in, uint8_t* out, size_t n) {
    B z0, z1;
    for (; n >= 32; n -= 32, in += 32, out += 32) {
      Keystream(z0, z1);
      const B p0 = Ops::Xor(Ops::Load(in), z0), p1 = Ops::Xor(Ops::Load(in + 16), z1);
      Ops::Store(out, p0);
      Ops::Store(out + 16, p1);
      Update(p0, p1);
    }
    if (n) {
      uint8_t pad[32] = {};
      std::memcpy(pad, in, n);
      Keystream(z0, z1);
      Ops::Store(pad, Ops::Xor(Ops::Load(pad), z0));
      Ops::Store(pad + 16, Ops::Xor(Ops::Load(pad + 16), z1));
      // Bytes from n on now hold keystream, while Encrypt absorbed zeros there. For n = 5, bytes 5
      // to 31 are cleared; otherwise the states, and so the tags, would differ.
      std::memset(pad + n, 0, 32 - n);
      std::memcpy(out, pad, n);
      Update(Ops::Load(pad), Ops::Load(pad + 16));
      detail::Wipe(pad, sizeof pad);
    }
  }

  // Lengths go in as bits, little-endian, so 5 bytes count as 40. They tell apart inputs that zero
  // padding makes equal, such as one and two zero bytes.
  void Finalize(size_t ad_len, size_t msg_len, uint8_t* tag) {
    uint8_t lengths[16];
    detail::Store64(lengths, uint64_t(ad_len) * 8);
    detail::Store64(lengths + 8, uint64_t(msg_len) * 8);
    const B t = Ops::Xor(s[2], Ops::Load(lengths));
    for (int i = 0; i < 7; ++i) Update(t, t);
    B sum = s[0];
    // s[7] is left out of the tag; State256 below uses all six of its blocks.
    for (int i = 1; i < 7; ++i) sum = Ops::Xor(sum, s[i]);
    Ops::Store(tag, sum);
  }
};

// AEGIS-256 state: six blocks, 16 bytes per Update, with the same call order as State128L.
template <typename Ops>
struct State256 {
  using B = typename Ops::B;
  B s[6];

  void Update(B m) {
    const B last = s[5];
    s[5] = Ops::Round(s[4], s[5]);
    s[4] = Ops::Round(s[3], s[4]);
    s[3] = Ops::Round(s[2], s[3]);
    s[2] = Ops::Round(s[1], s[2]);
    s[1] = Ops::Round(s[0], s[1]);
    s[0] = Ops::Round(last, Ops::Xor(s[0], m));
  }

  void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k0 = Ops::Load(key), k1 = Ops::Load(key + 16), n0 = Ops::Load(nonce), n1 = Ops::Load(nonce + 16);
    const B c0 = Ops::Load(kC0), c1 = Ops::Load(kC1);
    s[0] = Ops::Xor(k0, n0);
    s[1] = Ops::Xor(k1, n1);
    s[2] = c1;
    s[3] = c0;
    s[4] = Ops::Xor(k0, c0);
    s[5] = Ops::Xor(k1, c1);
    // Sixteen updates in all, feeding the key halves plain and then XORed with the nonce halves.
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(Ops::Xor(k0, n0));
      Update(Ops::Xor(k1, n1));
    }
  }

  B Keystream() const { return Ops::Xor(Ops::Xor(Ops::Xor(s[1], s[4]), s[5]), Ops::And(s[2], s[3])); }

  void Absorb(const uint8_t* p, size_t n) {
    for (; n >= 16; n -= 16, p += 16) Update(Ops::Load(p));
    if (n) {
      uint8_t pad[16] = {};
      std::memcpy(pad, p, n);
      Update(Ops::Load(pad));
    }
  }

  void Encrypt(const uint8_t* in, uint8_t* out, size_t n) {
    for (; n >= 16; n -= 16, in += 16, out += 16) {
      const B t = Ops::Load(in);
      Ops::Store(out, Ops::Xor(t, Keystream()));
      Update(t);
    }
    if (n) {
      uint8_t pad[16] = {};
      std::memcpy(pad, in, n);
      const B t = Ops::Load(pad);
      Ops::Store(pad, Ops::Xor(t, Keystream()));
      std::memcpy(out, pad, n);
      Update(t);
      detail::Wipe(pad, sizeof pad);
    }
  }

  void Decrypt(const uint8_t* in, uint8_t* out, size_t n) {
    for (; n >= 16; n -= 16, in += 16, out += 16) {
      const B p = Ops::Xor(Ops::Load(in), Keystream());
      Ops::Store(out, p);
      Update(p);
    }
    if (n) {
      uint8_t pad[16] = {};
      std::memcpy(pad, in, n);
      Ops::Store(pad, Ops::Xor(Ops::Load(pad), Keystream()));
      // As in State128L, the keystream left past n must be zeroed before Update.
      std::memset(pad + n, 0, 16 - n);
      std::memcpy(out, pad, n);
      Update(Ops::Load(pad));
      detail::Wipe(pad, sizeof pad);
    }
  }

  void Finalize(size_t ad_len, size_t msg_len, uint8_t* tag) {
    uint8_t lengths[16];
    detail::Store64(lengths, uint64_t(ad_len) * 8);
    detail::Store64(lengths + 8, uint64_t(msg_len) * 8);
    const B t = Ops::Xor(s[3], Ops::Load(lengths));
    for (int i = 0; i < 7; ++i) Update(t);
    B sum = s[0];
    for (int i = 1; i < 6; ++i) sum = Ops::Xor(sum, s[i]);
    Ops::Store(tag, sum);
  }
};

// Seals (decrypt false) or opens n bytes of `in` into `out`, writing the tag of the message.
template <typename State>
void Run(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in,
         uint8_t* out, size_t n, bool decrypt, uint8_t* tag) {
  State st;
  st.Init(key, nonce);
  // Associated data is padded and absorbed before the message, so the message starts at a fresh
  // block.
  st.Absorb(aad.data(), aad.size());
  if (decrypt) {
    st.Decrypt(in, out, n);
  } else {
    st.Encrypt(in, out, n);
  }
  st.Finalize(aad.size(), n, tag);
  // The state derives from key and plaintext, so it is erased once the tag is out.
  detail::Wipe(&st, sizeof st);
}

}  // namespace lib::crypto::aegis
