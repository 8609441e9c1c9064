// Vector forms of the codecs' hot loops, used where the processor offers AVX-512 VBMI. Each handles
// whole blocks and leaves the rest to the scalar loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace transport::sudoku {

// True when the vector forms can run here.
bool PackedSimdAvailable();

// Encodes whole blocks of 48 payload bytes (16 triples) from `in` into 64 hint bytes each, using the
// 64-byte `alphabet`. Returns the triples done (a multiple of 16, at most `triples`).
size_t EncodePackedTriples(const uint8_t* alphabet, const uint8_t* in, size_t triples, uint8_t* out);

// Decodes blocks of 64 wire bytes that are all hints into 48 payload bytes each; `values` maps every
// byte to its 6 bits, or has its top bit set for a byte that is no hint. Stops before the first block
// holding another byte. Returns the wire bytes consumed (a multiple of 64).
size_t DecodePackedBlocks(const uint8_t* values, const uint8_t* in, size_t len, uint8_t* out);

class Table;
// Decodes consecutive four-byte groups of the plain codec, each four hint bytes of `table` that spell a
// code, into one byte each. Stops before the first group that is anything else (the scalar collector
// takes it from there). Returns the groups done.
size_t DecodeCodeRun(const Table& table, const uint8_t* in, size_t groups, uint8_t* out);

}  // namespace transport::sudoku
