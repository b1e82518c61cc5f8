// CRC-32 of zlib and PKZIP (reflected polynomial 0xEDB88320, all-ones start, final complement).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ox2 {

// A running value starts at crc_start_value; a member's CRC is the value ^ 0xFFFFFFFF once
// all its bytes are folded in. Pure functions: every compressor, decoder and copy keeps its
// own running value.
constexpr uint32_t crc_start_value = 0xFFFFFFFF;

// Folds `count` bytes into the running value `crc` and returns the new value.
[[nodiscard]] uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t count);

// The same fold one byte per table lookup: the plain definition, kept to check the fast one.
[[nodiscard]] uint32_t crc_update_bytewise(uint32_t crc, const uint8_t* data, size_t count);
// Sixteen bytes per step through sliced tables: what crc_update uses on processors without
// carry-less multiplication, and for short pieces.
[[nodiscard]] uint32_t crc_update_slicing(uint32_t crc, const uint8_t* data, size_t count);

}  // namespace ox2
