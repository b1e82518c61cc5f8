#include "codec/block_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/compressor.h"
#include "codec/compressor_state.h"
#include "support/compress_fixture.h"

namespace ox2 {

void PrintTo(const LengthSymbol& s, std::ostream* os) {
  *os << "{" << int{s.symbol} << "," << int{s.extra_bits} << "," << int{s.extra} << "}";
}

namespace {

TEST(BlockEncoder, CodeLengthSymbols) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> lengths;  // entry, length; all others 0
    std::vector<LengthSymbol> symbols;
  };
  const Case cases[] = {
      {"a run of 3 zeros is symbol 1 with extra 0",
       {{97, 1}, {101, 1}, {256, 1}},
       {{2, 8, 78}, {4, 0, 0}, {1, 4, 0}, {4, 0, 0}, {2, 8, 135}, {4, 0, 0}}},
      {"a run of 19 zeros is symbol 2 with extra 0",
       {{19, 2}, {256, 2}},
       {{2, 8, 0}, {5, 0, 0}, {2, 8, 217}, {5, 0, 0}}},
      {"a run of 18 zeros is symbol 1 with extra 15",
       {{0, 4}, {19, 4}, {256, 2}, {257, 3}},
       {{7, 0, 0}, {1, 4, 15}, {7, 0, 0}, {2, 8, 217}, {5, 0, 0}, {6, 0, 0}}},
      {"a run of 2 zeros is two symbols 3",
       {{2, 1}, {256, 1}},
       {{3, 0, 0}, {3, 0, 0}, {4, 0, 0}, {2, 8, 234}, {4, 0, 0}}},
      {"seven equal lengths after one are a repeat of 7, then lengths again",
       {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 5}, {256, 5}},
       {{8, 0, 0}, {0, 2, 3}, {8, 0, 0}, {8, 0, 0}, {2, 8, 227}, {8, 0, 0}}},
      {"four equal lengths after one are a repeat of 4",
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {256, 1}},
       {{4, 0, 0}, {0, 2, 0}, {2, 8, 232}, {4, 0, 0}}},
      {"with fewer than eight entries left, equal lengths go one by one",
       {{250, 3}, {251, 3}, {252, 3}, {253, 3}, {254, 3}, {255, 3}, {256, 3}},
       {{2, 8, 231}, {6, 0, 0}, {6, 0, 0}, {6, 0, 0}, {6, 0, 0}, {6, 0, 0}, {6, 0, 0}, {6, 0, 0}}},
      {"with exactly eight left, they are a repeat",
       {{248, 2}, {249, 2}, {250, 2}, {251, 2}, {252, 2}, {253, 2}, {254, 2}, {255, 2}, {256, 2}},
       {{2, 8, 229}, {5, 0, 0}, {0, 2, 3}, {5, 0, 0}}},
      {"the longest code length", {{0, 15}, {256, 15}}, {{18, 0, 0}, {2, 8, 236}, {18, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t len[511] = {};
    for (auto [entry, l] : c.lengths) len[entry] = static_cast<uint8_t>(l);
    std::vector<LengthSymbol> got;
    for_each_length_symbol(len, 511, [&](LengthSymbol s) { got.push_back(s); });
    EXPECT_EQ(got, c.symbols);
  }
}

// Bytes from fields written as bit strings, most significant bit first; the last partial
// byte is dropped, as the compressor drops it after its seven padding bits.
std::string stream_of(const std::vector<const char*>& fields) {
  std::string bits;
  for (const char* f : fields) bits += f;
  std::string bytes;
  for (size_t i = 0; i + 8 <= bits.size(); i += 8)
    bytes.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  return bytes;
}

// One literal: one block whose literal/length code has two symbols of one bit, whose
// code-length code has two symbols of one bit, and whose position code is the one-symbol form.
TEST(BlockEncoder, StreamOfOneLiteral) {
  std::string expected = stream_of({
      "01011001",   // block_flags 0x59: tables follow, position table B
      "00101",      // code-length code: 5 lengths
      "000", "000", "001", "000",  // symbols 0-3: 0, 0, 1, 0
      "00",         // after the fourth: no zero lengths skipped
      "001",        // symbol 4: 1
      "100000001",  // 257 literal/length lengths
      "0", "01001110",  // symbol 2 ("0"): 19 + 78 zero lengths, entries 0-96
      "1",              // symbol 4 ("1"): length 1 for 'a'
      "0", "10001011",  // symbol 2: 19 + 139 zero lengths, entries 98-255
      "1",              // symbol 4: length 1 for the end of block
      "00000", "00000",  // position code: count 0, the one symbol 0
      "0",          // 'a' (code "0")
      "1",          // end of block (code "1")
      "0000000",    // padding
  });
  for (int16_t level : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(level);
    test::Compressed c = test::compress_bytes("a", level);
    EXPECT_EQ(c.packed, expected);
    EXPECT_EQ(c.packed_size, expected.size());
    EXPECT_EQ(test::decompress_bytes(c.packed, 1), "a");
  }
}

// Levels 0 and 1 always send table B; from level 2 on, table A when its offsets cost less.
TEST(BlockEncoder, HeaderNamesThePositionTable) {
  std::string alternating;
  for (int i = 0; i < 600; ++i) alternating += "ab";
  struct Case {
    const char* name;
    std::string input;
    int16_t level;
    uint8_t header;
  };
  const Case cases[] = {
      {"level 0", alternating, 0, 0x59},
      {"level 1", alternating, 1, 0x59},
      // Distance 2 costs one extra bit with table A and four with table B.
      {"level 2, near matches", alternating, 2, 0x19},
      {"level 3, near matches", alternating, 3, 0x19},
      // No offsets: both cost the 10 bits of the one-symbol form; ties go to B.
      {"level 2, no matches", test::unique_trigrams(3000), 2, 0x59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Compressed out = test::compress_bytes(c.input, c.level);
    ASSERT_FALSE(out.packed.empty());
    EXPECT_EQ(static_cast<uint8_t>(out.packed[0]), c.header);
    EXPECT_EQ(test::decompress_bytes(out.packed, static_cast<uint32_t>(c.input.size())), c.input);
  }
}

// The table chosen for the last block stays loaded for the match selection.
TEST(BlockEncoder, PositionGroupsOfTheLoadedTable) {
  CompressorState& compressor = state_of(test::fixture_compressor());
  compressor.blocks.out = &compressor.bits;
  start_member_blocks(compressor.blocks);
  struct Case {
    unsigned offset;
    unsigned group;
  };
  const Case table_b[] = {{0, 0}, {15, 0}, {16, 1}, {95, 2}, {28703, 20}, {28704, 21}, {32767, 21}};
  for (const Case& c : table_b)
    EXPECT_EQ(position_group(compressor.blocks, c.offset), c.group) << c.offset;

  std::string alternating;
  for (int i = 0; i < 600; ++i) alternating += "ab";
  test::compress_bytes(alternating, 2);  // its block chose table A
  const Case table_a[] = {{0, 0}, {1, 0}, {2, 1}, {4, 2}, {1023, 14}, {24575, 23}, {32767, 24}};
  for (const Case& c : table_a)
    EXPECT_EQ(position_group(compressor.blocks, c.offset), c.group) << c.offset;
}

TEST(BlockEncoder, LengthGroups) {
  struct Case {
    unsigned k;  // length - 3
    unsigned group;
  };
  const Case cases[] = {{0, 0}, {4, 4}, {5, 5}, {6, 5}, {7, 6}, {124, 17}, {125, 18}, {252, 18}};
  for (const Case& c : cases) EXPECT_EQ(length_group(c.k), c.group) << c.k;
}

// A large member's first block closes at 1976 bytes of haf_buffer, every other block at
// S - 72. Literals fill nine bytes per group of eight, and the limit is tested when a group
// begins: 220 groups (1760 literals) for the small first block, 1813 groups (14504 literals)
// for a full one. So 24000 literals end with a block of 24000 - 1760 - 14504 = 7736, and
// 23999 with one of 23999 - 14504 = 9495.
TEST(BlockEncoder, FirstBlockOfALargeMemberIsSmall) {
  ASSERT_EQ(state_of(test::fixture_compressor()).blocks.haf_size, 16384);
  struct Case {
    size_t size;
    size_t last_block;
  };
  const Case cases[] = {{23999, 9495}, {24000, 7736}, {14504, 14504}, {14505, 1}, {1000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string input = test::unique_trigrams(c.size);
    test::Compressed out = test::compress_bytes(input, 0);
    std::vector<test::Token> tokens = test::last_block_tokens();
    EXPECT_EQ(tokens.size(), c.last_block);
    for (const test::Token& t : tokens) ASSERT_EQ(t.length, 1);
    EXPECT_EQ(test::decompress_bytes(out.packed, static_cast<uint32_t>(input.size())), input);
  }
}

}  // namespace
}  // namespace ox2
