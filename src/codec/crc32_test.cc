/*
 * Checks the CRC fold against fixed values, then its routes against each other: the byte loop is
 * the reference for the faster ones, and pieces chained through one running value must equal a
 * single call. Random data and starts come from a fixed seed, so failures repeat.
 */
#include "codec/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ox2 {
namespace {

uint32_t crc_of(const std::string& s) {
  return crc_update(crc_start_value, reinterpret_cast<const uint8_t*>(s.data()), s.size()) ^
         0xFFFFFFFF;
}

TEST(Crc32, KnownValues) {
  struct Row {
    std::string data;
    uint32_t crc;
  };
  const Row rows[] = {
      {"", 0x00000000},
      {"123456789", 0xCBF43926},
      {"a", 0xE8B7BE43},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string(32, '\0'), 0x190A55AD},
      {std::string(32, '\xFF'), 0xFF6CAB0B},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    EXPECT_EQ(crc_of(row.data), row.crc);
  }
}

TEST(Crc32, NoBytesChangeNothing) {
  EXPECT_EQ(crc_start_value, 0xFFFFFFFFu);
  const uint8_t byte = 1;
  for (uint32_t value : {0xFFFFFFFFu, 0x12345678u, 0u}) EXPECT_EQ(crc_update(value, &byte, 0), value);
}

TEST(Crc32, WordAtATimeMatchesTheByteLoop) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 17; ++offset) {
    // Lengths straddle the 16-byte step and the 64-byte folding threshold: 79 folds 64 and leaves
    // 15 to the byte loop, 80 folds one more 16.
    for (size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31},
                         size_t{33}, size_t{63}, size_t{64}, size_t{65}, size_t{79}, size_t{80},
                         size_t{127}, size_t{128}, size_t{129}, size_t{255}, size_t{4096},
                         size_t{32768}, size_t{65537}}) {
      SCOPED_TRACE(offset * 1000000 + count);
      const uint32_t start = static_cast<uint32_t>(random());
      const uint32_t expect = crc_update_bytewise(start, data.data() + offset, count);
      EXPECT_EQ(crc_update(start, data.data() + offset, count), expect);
      // From 64 bytes on, crc_update may fold and pass on only a tail under 16, so the sliced loop
      // needs its own call.
      EXPECT_EQ(crc_update_slicing(start, data.data() + offset, count), expect);
    }
  }
}

TEST(Crc32, PiecesFoldLikeTheWhole) {
  std::string data(100000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  const uint32_t whole = crc_of(data);
  uint32_t crc = crc_start_value;
  // Steps run 1, 4, 13, 40, 121, 364, 92 and so on, at most 1001, so one running value crosses
  // between routes.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 1001 + 1)
    crc = crc_update(crc, reinterpret_cast<const uint8_t*>(data.data()) + at,
                     std::min(step, data.size() - at));
  EXPECT_EQ(crc ^ 0xFFFFFFFF, whole);
}

}  // namespace
}  // namespace ox2
