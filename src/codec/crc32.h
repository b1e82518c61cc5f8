// CRC-32 of zlib and PKZIP (reflected polynomial 0xEDB88320, all-ones start, final complement).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ox2 {

extern uint32_t crc_value;  // the running value; a member's CRC is crc_value ^ 0xFFFFFFFF

void crc_start();  // crc_value = 0xFFFFFFFF, bytes_read = 0
void crc_update(const uint8_t* data, size_t count);

// The same fold one byte per table lookup: the plain definition, kept to check the fast one.
[[nodiscard]] uint32_t crc_update_bytewise(uint32_t crc, const uint8_t* data, size_t count);
// Sixteen bytes per step through sliced tables: what crc_update uses on processors without
// carry-less multiplication, and for short pieces.
[[nodiscard]] uint32_t crc_update_slicing(uint32_t crc, const uint8_t* data, size_t count);

}  // namespace ox2
