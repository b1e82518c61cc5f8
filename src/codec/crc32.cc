#include "codec/crc32.h"

#include <array>

#include "codec/bits.h"
#include "codec/stream.h"

namespace ox2 {

uint32_t crc_value = 0xFFFFFFFF;

namespace {

constexpr uint32_t crc_polynomial = 0xEDB88320;

// Slice 0 is the classic byte table; slice k advances a byte that stands k bytes further
// back, so that sixteen lookups fold sixteen bytes at once.
constexpr std::array<std::array<uint32_t, 256>, 16> make_crc_slices() {
  std::array<std::array<uint32_t, 256>, 16> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ crc_polynomial : v >> 1;
    t[0][i] = v;
  }
  for (size_t k = 1; k < 16; ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr auto crc_slices = make_crc_slices();

}  // namespace

void crc_start() {
  crc_value = 0xFFFFFFFF;
  bytes_read = 0;
}

uint32_t crc_update_bytewise(uint32_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = crc_slices[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void crc_update(const uint8_t* data, size_t count) {
  const auto& t = crc_slices;
  uint32_t crc = crc_value;
  while (count >= 16) {
    uint32_t a = load_le32(data) ^ crc;
    uint32_t b = load_le32(data + 4);
    uint32_t c = load_le32(data + 8);
    uint32_t d = load_le32(data + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    data += 16;
    count -= 16;
  }
  crc_value = crc_update_bytewise(crc, data, count);
}

}  // namespace ox2
