#include "codec/encode_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/block_encoder.h"
#include "codec/compressor.h"
#include "codec/compressor_state.h"
#include "support/compress_fixture.h"

namespace ox2 {
namespace {

using test::literal;
using test::match;
using test::Token;

TEST(EncodeLoop, LiteralCostEstimate) {
  struct Case {
    unsigned f, t;
    int bits;
  };
  const Case cases[] = {
      {0, 100, 16}, {0, 0, 16},  {1, 1, 1},  {8, 8, 1},   {1, 8, 4},
      {3, 8, 2},    {5, 100, 5}, {4, 16, 3}, {1, 65535, 16}, {100, 65535, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_literal_bits(c.f, c.t), c.bits) << c.f << " " << c.t;
}

// Against its definition, the halvings of t counted while t stays at f or above, for every
// count a block can hold.
TEST(EncodeLoop, LiteralCostEstimateIsTheCountOfHalvings) {
  for (unsigned t = 0; t <= 16384; ++t) {
    for (unsigned f = 1; f <= 16400; f += (f < 64 ? 1 : 37)) {
      int bits = 0;
      for (unsigned u = t; u >= f; u >>= 1) ++bits;
      ASSERT_EQ(estimate_literal_bits(f, t), bits) << f << " " << t;
    }
  }
}

std::vector<Token> tokens_of(const std::string& input, int16_t level) {
  test::Compressed out = test::compress_bytes(input, level);
  EXPECT_EQ(test::decompress_bytes(out.packed, static_cast<uint32_t>(input.size())), input);
  return test::last_block_tokens();
}

std::vector<Token> literals(const std::string& bytes) {
  std::vector<Token> tokens;
  for (char c : bytes) tokens.push_back(literal(static_cast<uint8_t>(c)));
  return tokens;
}

std::vector<Token> operator+(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EncodeLoop, TokensOfSmallMembers) {
  struct Case {
    const char* name;
    std::string input;
    int16_t level;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"300 identical bytes", std::string(300, 'x'), 0,
       {literal('x'), match(255, 0), match(44, 0)}},
      {"one byte", "Q", 0, literals("Q")},
      {"two bytes", "QQ", 0, literals("QQ")},
      // An input that delivers nothing still yields the byte 0 of the cleared window.
      {"no byte", "", 0, {literal(0)}},
      // The cleared window beyond the input agrees with zero bytes: the match is cut to the
      // input's end, and below 3 bytes it becomes literals.
      {"ten zero bytes", std::string(10, '\0'), 0, {literal(0), match(9, 0)}},
      {"three zero bytes", std::string(3, '\0'), 0, literals(std::string(3, '\0'))},
      // At 11 "abc" agrees for 3 bytes with 0, at 12 "bcdefg" for 6 with 4: with look-ahead
      // 11 becomes a literal and 12 the match; without it 11 takes its match of 3, and 14
      // one of 4 ("defg" at 6).
      {"look-ahead takes the longer match", "abc1bcdefg2abcdefg3", 0,
       literals("abc1bcdefg2a") + std::vector<Token>{match(6, 7)} + literals("3")},
      {"look-ahead, level 2", "abc1bcdefg2abcdefg3", 2,
       literals("abc1bcdefg2a") + std::vector<Token>{match(6, 7)} + literals("3")},
      {"no look-ahead at negative levels", "abc1bcdefg2abcdefg3", -1,
       literals("abc1bcdefg2") + std::vector<Token>{match(3, 10), match(4, 7)} + literals("3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens_of(c.input, c.level), c.tokens);
    EXPECT_EQ(state_of(test::fixture_compressor()).input.bytes_coded, std::max<size_t>(c.input.size(), 1));
  }
}

// The token bytes and offsets as haf_buffer holds them: a flag byte whose bits 6 and 5 mark
// the two matches and bit 4 the end-of-block mark, the tokens (matches as length - 2), the
// end mark 0; offsets from S - 4 downward.
TEST(EncodeLoop, HafBufferLayout) {
  test::compress_bytes(std::string(300, 'x'), 0);
  const uint8_t* haf_buffer = state_of(test::fixture_compressor()).blocks.haf_buffer;
  const unsigned haf_size = state_of(test::fixture_compressor()).blocks.haf_size;
  const uint8_t expected[] = {0x70, 'x', 253, 42, 0};
  EXPECT_EQ(std::vector<uint8_t>(haf_buffer, haf_buffer + 5),
            std::vector<uint8_t>(expected, expected + 5));
  for (unsigned slot : {haf_size - 4u, haf_size - 6u})
    EXPECT_EQ(haf_buffer[slot] | haf_buffer[slot + 1] << 8, 0) << slot;
}

// A three-byte match is dropped when its two literals look cheaper: here 'e' and 't' are
// frequent (about two bits each) and the offset of 182 is position group 4 (table B), so
// 2 + 2/2 - 5 < 0; rare first bytes keep it.
TEST(EncodeLoop, ShortMatchAgainstItsLiterals) {
  std::string middle;
  for (int i = 0; i < 60; ++i) middle += std::string("e") + static_cast<char>(0x80 + i) + "t";
  struct Case {
    const char* name;
    std::string head;
    bool match_kept;
  };
  const Case cases[] = {{"frequent literals", "etQ", false}, {"rare literals", "QRS", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.head + middle + c.head;
    std::vector<Token> tokens = tokens_of(input, 0);
    std::vector<Token> tail(tokens.end() - (c.match_kept ? 1 : 3), tokens.end());
    EXPECT_EQ(tail, c.match_kept ? std::vector<Token>{match(3, 182)} : literals(c.head));
  }
}

}  // namespace
}  // namespace ox2
