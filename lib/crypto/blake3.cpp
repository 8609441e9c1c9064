/*
 * Computes BLAKE3 as a binary tree over 1024-byte chunks. Update fills a block buffer, chains
 * blocks within a chunk and hands each finished chunk to PushChunk, which merges equal-sized
 * subtrees on a stack. Finalize joins the block still buffered with that stack and expands the
 * root to any output length. The newest block stays uncompressed until more input arrives, because
 * the last block of a chunk, and the root, need their own flags. Plain, keyed and derive-key modes
 * differ just in the starting key words and a mode flag.
 */
#include "lib/crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/secret.h"

namespace lib::crypto {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kChunkBlocks = 16;

// Separate bits, so that position in the tree and mode can be ORed together for one compression.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message word order of each round: the previous round's order under the fixed permutation.
constexpr std::array<std::array<uint8_t, 16>, 7> kSchedule = [] {
  constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  // Round 1 starts with word perm[0] = 2, and round 2 with s[1][2] = 3.
  for (size_t r = 1; r < 7; ++r)
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}();

using Block = std::array<uint32_t, 16>;
using Words = std::array<uint32_t, 8>;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] += v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] += v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] += v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] += v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

// The full 16-word output of the compression function.
Block Compress(const Words& cv, const Block& m, uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t v[16];
  std::copy(cv.begin(), cv.end(), v);
  // Four IV words only: the other four places carry the counter, block length and flags.
  std::copy_n(kIv.begin(), 4, v + 8);
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kSchedule) {
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  Block out;
  for (size_t i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    // The upper half serves root output alone; chaining keeps the first eight words.
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  return out;
}

Words ChainingValue(const Words& cv, const Block& m, uint64_t counter, uint32_t block_len, uint32_t flags) {
  const Block full = Compress(cv, m, counter, block_len, flags);
  Words out;
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

Block LoadBlock(const uint8_t* p) {
  Block m;
  for (size_t i = 0; i < 16; ++i) m[i] = Load32(p + 4 * i);
  return m;
}

Words LoadKey(std::span<const uint8_t, kBlake3KeySize> key) {
  Words w;
  for (size_t i = 0; i < 8; ++i) w[i] = Load32(key.data() + 4 * i);
  return w;
}

// Left goes first: swapping the children would give another hash.
Block ParentBlock(const Words& left, const Words& right) {
  Block m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return m;
}

// The last node before the root flag: a chunk's last block or a parent, kept so that the root can be
// compressed for any number of output blocks.
struct Node {
  Words cv;
  Block block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  // Leaves out the root flag, so it is for nodes that have a parent.
  Words Chain() const { return ChainingValue(cv, block, counter, block_len, flags); }

  void RootBytes(std::span<uint8_t> out) const {
    uint64_t n = 0;
    uint8_t bytes[kBlockSize];
    while (!out.empty()) {
      // n replaces the node's own counter, which is zero for a root: a parent, or chunk 0 standing
      // alone. Each step gives 64 more bytes, so 100 bytes take two blocks and a shorter output is
      // a prefix of a longer one.
      const Block words = Compress(cv, block, n++, block_len, flags | kRoot);
      for (size_t i = 0; i < 16; ++i) Store32(bytes + 4 * i, words[i]);
      const size_t take = std::min(out.size(), kBlockSize);
      std::memcpy(out.data(), bytes, take);
      out = out.subspan(take);
    }
  }
};

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// Every chunk starts its chain from the key words, the first one here and later ones in
// ResetChunk.
Blake3::Blake3(const Words& key, uint32_t flags) : key_(key), flags_(flags), chunk_cv_(key) {}

Blake3 Blake3::Keyed(std::span<const uint8_t, kBlake3KeySize> key) {
  return Blake3(LoadKey(key), kKeyedHash);
}

// Two stages: the context string is hashed under its own flag, and the 32-byte result becomes the
// key for the material passed to Update later.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  std::array<uint8_t, kBlake3KeySize> context_key;
  ctx.Finalize(context_key);
  return Blake3(LoadKey(context_key), kDeriveKeyMaterial);
}

Blake3::~Blake3() {
  Wipe(key_.data(), sizeof key_);
  Wipe(chunk_cv_.data(), sizeof chunk_cv_);
  Wipe(block_.data(), sizeof block_);
  Wipe(stack_.data(), sizeof stack_);
}

// Leaves chunk_counter_ alone, as Update has advanced it by the time this runs.
void Blake3::ResetChunk() {
  chunk_cv_ = key_;
  block_.fill(0);
  block_len_ = 0;
  blocks_done_ = 0;
}

void Blake3::PushChunk(const Words& chunk, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  Words cv = chunk;
  // After chunk 4 (binary 100) this merges twice, pairing 4 with 3 and the result with 1-2; after
  // chunk 3 (binary 11) it merges nothing. The stack thus holds one entry per set bit of the
  // count. The count must not be zero, or the loop would not end.
  while ((total_chunks & 1) == 0) {
    cv = ChainingValue(key_, ParentBlock(stack_[--stack_len_], cv), 0, kBlockSize, flags_ | kParent);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // Describes the block now in the buffer, so it is taken before the code below moves on to the
    // next one.
    const uint32_t start = blocks_done_ == 0 ? kChunkStart : 0;
    if (block_len_ == kBlockSize) {
      // A full block is compressed only once more input shows it is not the chunk's last.
      if (blocks_done_ + 1 == kChunkBlocks) {
        const Words cv = ChainingValue(chunk_cv_, LoadBlock(block_.data()), chunk_counter_, kBlockSize,
                                       flags_ | start | kChunkEnd);
        // The chunk was hashed with its zero-based index; PushChunk needs the number of chunks
        // finished, this one included.
        PushChunk(cv, ++chunk_counter_);
        ResetChunk();
      } else {
        chunk_cv_ =
            ChainingValue(chunk_cv_, LoadBlock(block_.data()), chunk_counter_, kBlockSize, flags_ | start);
        ++blocks_done_;
        // LoadBlock reads all 64 bytes, so a short last block relies on this zero fill.
        block_.fill(0);
        block_len_ = 0;
      }
    }
    // At least 1, because a full buffer was flushed above.
    const size_t take = std::min(data.size(), kBlockSize - block_len_);
    std::memcpy(block_.data() + block_len_, data.data(), take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    data = data.subspan(take);
  }
}

// Changes no member, so it can be called again, or more data added afterwards.
void Blake3::Finalize(std::span<uint8_t> out) const {
  const uint32_t start = blocks_done_ == 0 ? kChunkStart : 0;
  // Empty input also arrives here, as a zero block of length 0 that is both start and end of chunk
  // 0.
  Node node{chunk_cv_, LoadBlock(block_.data()), chunk_counter_, block_len_, flags_ | start | kChunkEnd};
  // Joins from the top of the stack, the newest and smallest subtree, down to the oldest. With
  // three full chunks, the third is still buffered and becomes the right child beside the stored
  // parent of 1 and 2. The node built last stays uncompressed, since RootBytes must add the root
  // flag.
  for (size_t i = stack_len_; i-- > 0;) {
    node = Node{key_, ParentBlock(stack_[i], node.Chain()), 0, kBlockSize, flags_ | kParent};
  }
  node.RootBytes(out);
}

std::array<uint8_t, kBlake3OutSize> Blake3Hash(std::span<const uint8_t> data) {
  std::array<uint8_t, kBlake3OutSize> out;
  Blake3Hash(data, out);
  return out;
}

void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Blake3 h;
  h.Update(data);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  // Material of any length works, as it is hashed as a message and not loaded as a key.
  h.Update(material);
  h.Finalize(out);
}

}  // namespace lib::crypto
