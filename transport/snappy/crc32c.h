// CRC-32C (Castagnoli) and the masked form the Snappy framing format stores.
#pragma once

#include <cstdint>
#include <span>

namespace transport::snappy {

uint32_t Crc32c(std::span<const uint8_t> data);
inline uint32_t MaskCrc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u; }

}  // namespace transport::snappy
