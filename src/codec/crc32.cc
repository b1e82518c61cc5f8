#include "codec/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codec/bits.h"

namespace ox2 {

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

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes per step (four 128-bit lanes), then the lanes into
// one and 128 bits into the 32-bit remainder by Barrett reduction. The constants are powers of
// x modulo the polynomial, bit-reflected: x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32),
// x^64, then the polynomial and its Barrett quotient.
// Takes count >= 64; folds count rounded down to a multiple of 16 and returns the rest's start.
[[gnu::target("pclmul,sse4.1")]] inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// acc times the two constants of k, lanes apart, added to next.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

[[gnu::target("pclmul,sse4.1")]] uint32_t crc_folded(uint32_t crc, const uint8_t*& data,
                                                     size_t& count) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = load(data);
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  data += 64;
  count -= 64;
  while (count >= 64) {
    x1 = fold(x1, x0, load(data));
    x2 = fold(x2, x0, load(data + 16));
    x3 = fold(x3, x0, load(data + 32));
    x4 = fold(x4, x0, load(data + 48));
    data += 64;
    count -= 64;
  }
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, x0, x2);
  x1 = fold(x1, x0, x3);
  x1 = fold(x1, x0, x4);
  while (count >= 16) {
    x1 = fold(x1, x0, load(data));
    data += 16;
    count -= 16;
  }
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), x0, 0x00), x2);
  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), x0, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_folding() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return available;
}
#endif

}  // namespace

uint32_t crc_update_bytewise(uint32_t crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = crc_slices[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t count) {
#if defined(__x86_64__)
  if (count >= 64 && has_folding()) crc = crc_folded(crc, data, count);
#endif
  return crc_update_slicing(crc, data, count);
}

uint32_t crc_update_slicing(uint32_t crc, const uint8_t* data, size_t count) {
  const auto& t = crc_slices;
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
  return crc_update_bytewise(crc, data, count);
}

}  // namespace ox2
