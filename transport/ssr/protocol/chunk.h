// Chunk forms shared by the plug-ins and by the server side of tests: the data chunks of
// auth_sha1_v4 and auth_aes128, whose layout both directions use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "transport/ssr/tools/tools.h"

namespace transport::ssr::protocol {

// R + 1 and R bytes below 128, else 0xFF, R + 3 (16 bits, big- or little-endian) and R bytes.
void PackRandData(std::vector<uint8_t>& out, size_t r, bool big_endian, tools::Rand& rand);
// The data offset of a chunk's random part at `p` (4 + length), or 0 when the chunk is too short.
size_t RandDataEnd(std::span<const uint8_t> chunk, bool big_endian);

// auth_sha1_v4: CRC-checked length, random part, data, Adler-32.
size_t Sha1V4RandLength(size_t n, tools::Rand& rand);
void PackSha1V4Data(std::vector<uint8_t>& out, std::span<const uint8_t> data, size_t r, tools::Rand& rand);

// auth_aes128: the keyed hash of a variant, 16 or 20 bytes of which prefixes are sent.
struct Aes128Functions {
  std::string_view salt;
  std::vector<uint8_t> (*hmac)(std::span<const uint8_t> key, std::span<const uint8_t> data);
  std::vector<uint8_t> (*digest)(std::span<const uint8_t> data);
};
const Aes128Functions& Aes128MD5Functions();
const Aes128Functions& Aes128SHA1Functions();
// The chunk key: user key followed by the chunk counter, little-endian.
std::vector<uint8_t> ChunkKey(std::span<const uint8_t> user_key, uint32_t id);
void PackAes128Data(std::vector<uint8_t>& out, std::span<const uint8_t> data, size_t r,
                    std::span<const uint8_t> chunk_key, const Aes128Functions& f, tools::Rand& rand);
// The trapezoid draw below `m`, falling density from 1.3 to 0.7 of uniform.
size_t TrapezoidRandom(size_t m, tools::Rand& rand);
// The random length of an N-byte chunk of a W-byte write, `overhead` the proxy's.
size_t Aes128RandLength(size_t n, size_t w, int overhead, tools::Rand& rand);

}  // namespace transport::ssr::protocol

namespace transport::ssr::protocol {

// auth_chain: the RC4 key of a connection or datagram, from the user key and a hash.
std::vector<uint8_t> ChainRc4Key(std::span<const uint8_t> user_key, std::span<const uint8_t> hash);
// The position draw below `m` (> 0).
size_t ChainRandStartPos(size_t m, tools::XorShift128Plus& g);
// The size tables of auth_chain_b, from the cipher key.
void ChainInitDataSize(std::span<const uint8_t> key, std::vector<int>& list1, std::vector<int>& list2);
size_t ChainARandLength(size_t n, std::span<const uint8_t> hash, tools::XorShift128Plus& g);
size_t ChainBRandLength(size_t n, std::span<const uint8_t> hash, tools::XorShift128Plus& g,
                        const std::vector<int>& list1, const std::vector<int>& list2, int overhead);

}  // namespace transport::ssr::protocol
