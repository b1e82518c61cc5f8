#include "codec/huffman.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ox2 {
namespace {

struct Code {
  uint16_t result;
  std::vector<uint8_t> len;
  std::vector<uint16_t> code;
  std::vector<uint16_t> freq;  // after the call, internal node sums included
};

Code build(const std::vector<uint16_t>& freq, int max_length = 16) {
  int n = static_cast<int>(freq.size());
  Code c;
  c.freq = freq;
  c.freq.resize(2 * n - 1, 0xDEAD);
  c.len.assign(n, 0xEE);
  c.code.assign(n, 0xBEEF);
  HuffmanScratch scratch;
  c.result = build_huffman_code(scratch, n, c.freq.data(), c.len.data(), c.code.data(), max_length);
  return c;
}

// The lengths fill the code space exactly, and the codes are canonical: within one length
// they increase with the symbol, and shorter codes come first.
void expect_complete_canonical(const Code& c) {
  uint64_t kraft = 0;
  for (uint8_t l : c.len)
    if (l != 0) kraft += uint64_t{1} << (16 - l);
  EXPECT_EQ(kraft, 65536u);
  uint32_t next = 0;
  for (int l = 1; l <= 16; ++l)
    for (size_t s = 0; s < c.len.size(); ++s)
      if (c.len[s] == l) {
        EXPECT_EQ(c.code[s], next) << "symbol " << s;
        next += 1u << (16 - l);
      }
}

TEST(HuffmanCode, SmallCodes) {
  struct Case {
    const char* name;
    std::vector<uint16_t> freq;
    std::vector<uint8_t> len;
    std::vector<uint16_t> code;
  };
  const Case cases[] = {
      // Leaf order 0, 2, 1: symbol 1 gets "0", symbols 0 and 2 get "10" and "11".
      {"three equal", {1, 1, 1}, {2, 1, 2}, {0x8000, 0x0000, 0xC000}},
      {"two symbols, whatever their counts", {9, 0, 1}, {1, 0, 1}, {0x0000, 0, 0x8000}},
      {"two symbols, the other way round", {1, 0, 0, 9}, {1, 0, 0, 1}, {0x0000, 0, 0, 0x8000}},
      {"four equal", {3, 3, 3, 3}, {2, 2, 2, 2}, {0x0000, 0x4000, 0x8000, 0xC000}},
      {"eight equal",
       {5, 5, 5, 5, 5, 5, 5, 5},
       {3, 3, 3, 3, 3, 3, 3, 3},
       {0x0000, 0x2000, 0x4000, 0x6000, 0x8000, 0xA000, 0xC000, 0xE000}},
      {"unused symbols between keep no code",
       {0, 2, 0, 0, 1, 0, 1, 0},
       {0, 1, 0, 0, 2, 0, 2, 0},
       {0, 0x0000, 0, 0, 0x8000, 0, 0xC000, 0}},
      {"skewed", {8, 4, 2, 1, 1}, {1, 2, 3, 4, 4}, {0x0000, 0x8000, 0xC000, 0xE000, 0xF000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Code got = build(c.freq);
    EXPECT_GE(got.result, c.freq.size());
    EXPECT_EQ(got.len, c.len);
    EXPECT_EQ(got.code, c.code);
    expect_complete_canonical(got);
  }
}

TEST(HuffmanCode, InternalNodeSumsFollowTheSymbols) {
  Code got = build({1, 1, 1});
  // Node 3 joins two leaves of 1, node 4 joins it with the third: the root.
  EXPECT_EQ(got.result, 4);
  EXPECT_EQ(got.freq[3], 2);
  EXPECT_EQ(got.freq[4], 3);
}

TEST(HuffmanCode, FewerThanTwoSymbolsBuildNoTree) {
  struct Case {
    std::vector<uint16_t> freq;
    uint16_t result;
  };
  const Case cases[] = {{{0, 0, 7, 0}, 2}, {{4, 0}, 0}, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9},
                        {{0, 0, 0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Code got = build(c.freq);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.len, std::vector<uint8_t>(c.freq.size(), 0));
    EXPECT_EQ(got.code, std::vector<uint16_t>(c.freq.size(), 0));
  }
}

// Frequencies 1, 1, 2, 3, 5, 8, ... make a tree as deep as it can be: with 20 symbols the
// two rarest stand at depth 19. Counted at 16, the leaves 0 to 4 overfill the code space by
// three units, and three repair steps (each taking a leaf from depth 16 and splitting the
// deepest leaf above it) give 6 leaves of 16, one of 15 and one each at 13 down to 1. Keeping
// the literal/length code within 15 bits moves the six up to 15 and three more steps give 8
// leaves of 15 and one each at 12 down to 1. The rarest leaves take the longest codes.
TEST(HuffmanCode, DeepTreesAreRepairedKeepingTheLeafOrder) {
  std::vector<uint16_t> fib = {1, 1};
  while (fib.size() < 20) fib.push_back(static_cast<uint16_t>(fib[fib.size() - 1] + fib[fib.size() - 2]));
  struct Case {
    int max_length;
    std::vector<uint8_t> len;
  };
  const Case cases[] = {
      {16, {16, 16, 16, 16, 16, 16, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {15, {15, 15, 15, 15, 15, 15, 15, 15, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_length);
    Code got = build(fib, c.max_length);
    EXPECT_EQ(got.len, c.len);
    expect_complete_canonical(got);
  }
}

// A tree that is not too deep is left as it is by the 15-bit limit.
TEST(HuffmanCode, ShallowTreesIgnoreTheLimit) {
  std::vector<uint16_t> freq = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377};
  Code with_16 = build(freq, 16);
  Code with_15 = build(freq, 15);
  EXPECT_EQ(with_16.len, with_15.len);
  EXPECT_EQ(with_16.len[0], 13);
}

// The literal/length alphabet: 511 symbols, most unused.
TEST(HuffmanCode, LargeAlphabet) {
  std::vector<uint16_t> freq(511, 0);
  for (int s = 0; s < 256; s += 3) freq[s] = static_cast<uint16_t>(1 + s % 17);
  freq[256] = 1;
  freq[270] = 40;
  Code got = build(freq, 15);
  expect_complete_canonical(got);
  for (int s = 0; s < 511; ++s) EXPECT_EQ(got.len[s] != 0, freq[s] != 0) << s;
  for (int s = 0; s < 511; ++s) {
    for (int t = 0; t < 511; ++t) {
      if (freq[s] != 0 && freq[t] != 0 && freq[s] < freq[t]) {
        EXPECT_GE(got.len[s], got.len[t]) << s << " " << t;
      }
    }
  }
}

}  // namespace
}  // namespace ox2
