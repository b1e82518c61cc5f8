// The slow reference codec against the format's worked examples, and its own round trips.
#include "support/reference_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace ox2::test {
namespace {

std::string backspaces() { return std::string(5, '\b'); }

// ---- Stream fixtures, written field by field ----

// Canonical left-aligned codes for a set of lengths (the assignment every reader shares).
std::vector<uint16_t> canonical_codes(const std::vector<int>& lengths) {
  uint32_t count[17] = {};
  for (int L : lengths)
    if (L != 0) count[L] += 1;
  uint32_t start[18] = {};
  for (int L = 1; L <= 16; ++L) start[L + 1] = start[L] + (count[L] << (16 - L));
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    int L = lengths[s];
    if (L == 0) continue;
    codes[s] = static_cast<uint16_t>(start[L]);
    start[L] += 1u << (16 - L);
  }
  return codes;
}

struct StreamWriter {
  ReferenceBitOutput out;
  std::vector<int> literal_lengths = std::vector<int>(511, 0);
  std::vector<uint16_t> literal_codes;
  std::vector<int> position_lengths = std::vector<int>(29, 0);
  std::vector<uint16_t> position_codes;
  int one_position_symbol = -1;  // >= 0: the position code has this one symbol

  // A small code sent length by length (3-bit fields, 1110... for 7 and more).
  void put_small_lengths(const std::vector<int>& lengths, bool zero_field) {
    out.put_bits(5, static_cast<uint16_t>(lengths.size()));  // count
    for (size_t i = 0; i < lengths.size(); ++i) {
      int L = lengths[i];
      if (L < 7) out.put_bits(3, static_cast<uint16_t>(L));
      else out.put_bits(L - 3, 0xFFFE);
      if (zero_field && i == 3) out.put_bits(2, 0);  // zero-skip field: nothing skipped
    }
  }

  // Block header 0x19 (table A) or 0x59 (table B) with every table sent. The code-length code
  // gives symbols 3..18 (one literal/length length each) four bits apiece, so the length L
  // travels as the four bits of L.
  void header(int flags, const std::vector<std::pair<int, int>>& literal_code,
              const std::vector<int>& position_code) {
    out.align();
    out.put_bits(8, static_cast<uint16_t>(flags));  // block_flags
    std::vector<int> length_code = {0, 0, 0};
    for (int s = 3; s < 19; ++s) length_code.push_back(4);
    put_small_lengths(length_code, true);  // code-length code
    std::fill(literal_lengths.begin(), literal_lengths.end(), 0);
    int last = 0;
    for (auto [symbol, length] : literal_code) {
      literal_lengths[symbol] = length;
      last = std::max(last, symbol);
    }
    out.put_bits(9, static_cast<uint16_t>(last + 1));  // count of literal/length lengths
    for (int i = 0; i <= last; ++i) out.put_bits(4, static_cast<uint16_t>(literal_lengths[i]));
    literal_codes = canonical_codes(literal_lengths);
    if (position_code.size() == 1) {
      out.put_bits(5, 0);  // count 0: one-symbol position code
      out.put_bits(5, static_cast<uint16_t>(position_code[0]));
      one_position_symbol = position_code[0];
    } else {
      put_small_lengths(position_code, false);  // position code
      position_lengths = position_code;
      position_codes = canonical_codes(position_lengths);
      one_position_symbol = -1;
    }
  }

  void symbol(int c) { out.put_code(literal_lengths[c], literal_codes[c]); }
  void position(int p) {
    if (one_position_symbol < 0) out.put_code(position_lengths[p], position_codes[p]);
  }
  std::string bytes() {
    out.align();
    return out.bytes;
  }
};

// ---- Bit output ----

TEST(ReferenceBitOutput, PacksMostSignificantFirst) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> fields;  // (n, value) for put_bits; n < 0 aligns
    std::string bytes;
    int free_bits;
  } rows[] = {
      {"3,5 then 5,1 make 0xA1", {{3, 5}, {5, 1}}, "\xA1", 8},
      {"8 bits on an empty byte are stored at once", {{8, 0x5A}}, "\x5A", 8},
      {"align on an empty byte writes nothing", {{-1, 0}}, "", 8},
      {"align after 3 bits writes 5 zero bits", {{3, 7}, {-1, 0}}, "\xE0", 8},
      {"bits above n are ignored", {{4, 0xFFF3}}, "", 4},
      {"16 bits across three bytes", {{4, 0xF}, {16, 0x1234}, {4, 0}}, "\xF1\x23\x40", 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReferenceBitOutput out;
    for (auto [n, v] : row.fields) {
      if (n < 0) out.align();
      else out.put_bits(n, static_cast<uint16_t>(v));
    }
    EXPECT_EQ(out.bytes, std::string(row.bytes));
    EXPECT_EQ(out.free_bits, row.free_bits);
  }
}

// ---- Percentages ----

TEST(ReferencePercent, FormatsShareWithOneDecimal) {
  struct Row {
    int64_t total, part;
    const char* text;
  } rows[] = {
      {1000, 600, "60.0%"},      {1000, 5, "00.5%"},        {1000, 50, "05.0%"},
      {1000, 1000, " 100%"},     {1000, 1001, " 100%"},     {1000, 0, "00.0%"},
      {0, 0, "00.0%"},           {1000, -5, "00.0%"},       {3000000, 1500000, "50.0%"},
      {32771, 32768, "99.9%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.total) + " " + std::to_string(row.part));
    EXPECT_EQ(reference_format_percent(row.total, row.part), row.text);
  }
}

// ---- Huffman construction ----

TEST(ReferenceHuffman, LengthsAndCodes) {
  struct Row {
    const char* name;
    std::vector<uint16_t> freq;
    int max_length;
    uint16_t result;  // the one symbol, or 0xFFFF for "a tree"
    std::vector<uint8_t> lengths;
    std::vector<uint16_t> codes;
  } rows[] = {
      {"three equal frequencies", {1, 1, 1}, 16, 0xFFFF, {2, 1, 2}, {0x8000, 0x0000, 0xC000}},
      {"two symbols, whatever their frequencies", {0, 9, 0, 1}, 16, 0xFFFF, {0, 1, 0, 1},
       {0, 0x0000, 0, 0x8000}},
      {"one symbol", {0, 0, 7, 0}, 16, 2, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"no symbol at all counts as symbol 0", {0, 0, 0}, 16, 0, {0, 0, 0}, {0, 0, 0}},
      {"four equal frequencies", {3, 3, 3, 3}, 16, 0xFFFF, {2, 2, 2, 2},
       {0x0000, 0x4000, 0x8000, 0xC000}},
      {"unused symbols between used ones", {5, 0, 5, 0, 0, 5, 5}, 16, 0xFFFF,
       {2, 0, 2, 0, 0, 2, 2}, {0x0000, 0, 0x4000, 0, 0, 0x8000, 0xC000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReferenceHuffmanCode code = reference_build_huffman_code(row.freq, row.max_length);
    if (row.result == 0xFFFF) EXPECT_GE(code.result, row.freq.size());
    else EXPECT_EQ(code.result, row.result);
    EXPECT_EQ(code.lengths, row.lengths);
    EXPECT_EQ(code.codes, row.codes);
  }
}

// Fibonacci frequencies make a chain 19 deep over 20 symbols; the repair brings it back to
// the limit leaf by leaf, the least frequent leaves keeping the longest codes.
TEST(ReferenceHuffman, RepairsOverDeepTrees) {
  std::vector<uint16_t> freq = {1, 1};
  while (freq.size() < 20) freq.push_back(static_cast<uint16_t>(freq[freq.size() - 1] + freq[freq.size() - 2]));
  struct Row {
    int max_length;
    std::vector<uint8_t> lengths;
  } rows[] = {
      {16, {16, 16, 16, 16, 16, 16, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {15, {15, 15, 15, 15, 15, 15, 15, 15, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max_length);
    ReferenceHuffmanCode code = reference_build_huffman_code(freq, row.max_length);
    EXPECT_EQ(code.lengths, row.lengths);
    // The codes are the canonical ones of those lengths, and they fill the code space.
    std::vector<int> lengths(code.lengths.begin(), code.lengths.end());
    EXPECT_EQ(code.codes, canonical_codes(lengths));
    uint32_t kraft = 0;
    for (int L : lengths) kraft += 1u << (16 - L);
    EXPECT_EQ(kraft, 65536u);
  }
}

// ---- Literal/length lengths as code-length symbols ----

TEST(ReferenceLengthSymbols, RunsAndRepeats) {
  using S = ReferenceLengthSymbol;
  struct Row {
    const char* name;
    std::vector<uint8_t> lengths;
    std::vector<S> symbols;
  } rows[] = {
      {"three zeros: symbol 1 with extra 0", {5, 0, 0, 0, 5}, {{8}, {1, 4, 0}, {8}}},
      {"nineteen zeros: symbol 2 with extra 0",
       {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
       {{8}, {2, 8, 0}, {8}}},
      {"eighteen zeros: symbol 1 with extra 15",
       {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
       {{8}, {1, 4, 15}, {8}}},
      {"two zeros: two symbols 3", {5, 0, 0, 5}, {{8}, {3}, {3}, {8}}},
      {"a length repeated, at most seven at a time",
       {4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {{7}, {0, 2, 3}, {7}, {7}}},
      {"four equal lengths too close to the end go one by one",
       {4, 4, 4, 4, 4, 4}, {{7}, {7}, {7}, {7}, {7}, {7}}},
      {"a repeat of four", {2, 2, 2, 2, 2, 0, 0, 0, 0, 1}, {{5}, {0, 2, 0}, {1, 4, 1}, {4}}},
      {"zero lengths after the last one are not sent", {0, 3, 3, 0, 0}, {{3}, {6}, {6}}},
      {"no literal at all: 256 zeros", [] {
         std::vector<uint8_t> lengths(258, 0);
         lengths[256] = lengths[257] = 1;
         return lengths;
       }(), {{2, 8, 237}, {4}, {4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reference_length_symbols(row.lengths), row.symbols);
  }
}

// ---- Compressor ----

TEST(ReferenceCompressor, ThreeHundredEqualBytesAtLevelZero) {
  std::vector<ReferenceToken> tokens;
  std::string console;
  reference_compress(std::string(300, 'x'), {}, &console, &tokens);
  std::vector<ReferenceToken> expected = {{1, 0, 'x'}, {255, 0, 0}, {44, 0, 0}};
  EXPECT_EQ(tokens, expected);
  EXPECT_EQ(console, "");
}

TEST(ReferenceCompressor, TinyMembersAreLiterals) {
  struct Row {
    std::string input;
    std::vector<ReferenceToken> tokens;
  } rows[] = {
      {"", {{1, 0, 0}}},  // the cleared window's byte 0, never read back
      {"a", {{1, 0, 'a'}}},
      {"ab", {{1, 0, 'a'}, {1, 0, 'b'}}},
      {"abcabc", {{1, 0, 'a'}, {1, 0, 'b'}, {1, 0, 'c'}, {3, 2, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    std::vector<ReferenceToken> tokens;
    reference_compress(row.input, {}, nullptr, &tokens);
    EXPECT_EQ(tokens, row.tokens);
  }
}

TEST(ReferenceCompressor, BlockHeaders) {
  std::string no_matches;
  for (int i = 0; i < 200; ++i) no_matches += static_cast<char>(i);
  std::string pairs;
  for (int i = 0; i < 1000; ++i) pairs += "ab";
  struct Row {
    const char* name;
    std::string input;
    int16_t level;
    uint8_t header;
  } rows[] = {
      {"level 0", pairs, 0, 0x59},
      {"level 1", pairs, 1, 0x59},
      {"level -1", pairs, -1, 0x59},
      // Near matches cost one extra bit under table A and four under table B.
      {"level 2 with near matches", pairs, 2, 0x19},
      {"level 2 without matches: equal costs keep table B", no_matches, 2, 0x59},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReferenceCompressorOptions options;
    options.method_level = row.level;
    std::string packed = reference_compress(row.input, options);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(static_cast<uint8_t>(packed[0]), row.header);
  }
}

// A member of one byte: header 0x59, the code-length code, the literal/length lengths, the
// one-symbol position code, the literal, the end-of-block code and zero bits.
TEST(ReferenceCompressor, OneByteMemberBitForBit) {
  StreamWriter expected;
  expected.out.put_bits(8, 0x59);
  // Literal/length code: 'a' and 256, one bit each. Its lengths are sent as: 97 zeros (symbol
  // 2, extra 78), length 1 (symbol 4), 158 zeros (symbol 2, extra 139), length 1 (symbol 4).
  // Code-length code: symbols 2 and 4, one bit each: count 5, lengths 0,0,1,0, zero field 0,
  // then 1.
  expected.out.put_bits(5, 5);
  expected.out.put_bits(3, 0);
  expected.out.put_bits(3, 0);
  expected.out.put_bits(3, 1);
  expected.out.put_bits(3, 0);
  expected.out.put_bits(2, 0);
  expected.out.put_bits(3, 1);
  expected.out.put_bits(9, 257);   // literal/length lengths sent: 0..256
  expected.out.put_bits(1, 0);     // symbol 2
  expected.out.put_bits(8, 78);    // 97 zeros
  expected.out.put_bits(1, 1);     // symbol 4: length 1 ('a')
  expected.out.put_bits(1, 0);     // symbol 2
  expected.out.put_bits(8, 139);   // 158 zeros
  expected.out.put_bits(1, 1);     // symbol 4: length 1 (end of block)
  expected.out.put_bits(10, 0);    // position code: no symbol
  expected.out.put_bits(1, 0);     // 'a'
  expected.out.put_bits(1, 1);     // end of block
  expected.out.put_bits(7, 0);     // the last byte completed
  EXPECT_EQ(reference_compress("a", {}), expected.out.bytes);
}

// Progress is shown when a fill of the input happens after the first token: one 16 KiB fill
// beyond the first per 16 KiB of input.
TEST(ReferenceCompressor, ProgressAfterEachFill) {
  struct Row {
    size_t size;
    size_t shows;
  } rows[] = {{16384, 0}, {16385, 1}, {32768, 1}, {32769, 2}, {65536, 3}};
  std::mt19937 random(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    std::string input(row.size, '\0');
    for (char& c : input) c = static_cast<char>(random());
    std::string console;
    reference_compress(input, {}, &console);
    EXPECT_EQ(console.size(), row.shows * 10);
    for (size_t i = 0; i < row.shows; ++i) EXPECT_EQ(console.substr(i * 10 + 5, 5), backspaces());
  }
}

// ---- Decoder: the format's worked examples ----

TEST(ReferenceDecoder, LiteralThenOverlappingMatch) {
  StreamWriter s;
  // 'a' one bit, end of block and length 5 (symbol 259) two bits each.
  s.header(0x19, {{0x61, 1}, {256, 2}, {259, 2}}, {0});
  s.symbol(0x61);
  s.symbol(259);        // length 5, no extra bits
  s.position(0);        // one-symbol code: no bits
  s.out.put_bits(1, 0); // extra bit of group 0: distance 1
  ReferenceDecoder decoder;
  std::string console;
  EXPECT_EQ(decoder.decode(s.bytes(), 6, &console), "aaaaaa");
  EXPECT_EQ(console, "");
}

TEST(ReferenceDecoder, DistanceOfAWholeWindow) {
  StreamWriter s;
  s.header(0x19, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}, {24});
  s.symbol('b');
  for (int i = 0; i < 32767; ++i) s.symbol('a');
  s.symbol(257);             // length 3
  s.out.put_bits(13, 8191);  // group 24: 24576 + 8191 = 32767, distance 32768
  ReferenceDecoder decoder;
  std::string console;
  std::string expected = "b" + std::string(32767, 'a') + "baa";
  EXPECT_EQ(decoder.decode(s.bytes(), 32771, &console), expected);
  // One full-window flush with 3 bytes still owed.
  EXPECT_EQ(console, "99.9%" + backspaces());
}

TEST(ReferenceDecoder, SmallCodeOneTwoThreeThree) {
  StreamWriter s;
  std::vector<std::pair<int, int>> literals = {{256, 2}, {257, 2}};
  for (int b = 0; b < 16; ++b) literals.push_back({b, 5});
  // Position code lengths 1, 2, 3, 3: codes 0, 10, 110, 111.
  s.header(0x19, literals, {1, 2, 3, 3});
  for (int b = 0; b < 16; ++b) s.symbol(b);
  struct Match {
    int p, extra_bits, extra;
  } matches[] = {{3, 3, 7}, {2, 2, 3}, {1, 1, 1}, {0, 1, 1}};  // distances 16, 8, 4, 2
  for (const Match& m : matches) {
    s.symbol(257);
    s.position(m.p);
    s.out.put_bits(m.extra_bits, static_cast<uint16_t>(m.extra));
  }
  const char expected[] = {0, 1, 2,  3,  4,  5,  6, 7,  8,  9,  10, 11, 12, 13,
                           14, 15, 0, 1,  2,  11, 12, 13, 2, 11, 12, 11, 12, 11};
  ReferenceDecoder decoder;
  EXPECT_EQ(decoder.decode(s.bytes(), sizeof expected), std::string(expected, sizeof expected));
  // The codes themselves, as put down in the stream.
  EXPECT_EQ(canonical_codes({1, 2, 3, 3}), (std::vector<uint16_t>{0x0000, 0x8000, 0xC000, 0xE000}));
}

// Damaged tables: each is reported and ends the member before any byte is produced.
TEST(ReferenceDecoder, RejectsDamagedTables) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> fields;  // put_bits (n, value) from the block header on
    std::vector<std::pair<int, int>> literal_code = {};  // else a whole header with these...
    std::vector<int> position_code = {};                 // ...and this position code
  } rows[] = {
      {"position lengths 1,1,1", {}, {{'a', 1}, {256, 1}}, {1, 1, 1}},
      {"position lengths 1,1,1,1", {}, {{'a', 1}, {256, 1}}, {1, 1, 1, 1}},
      {"a literal length set that overfills", {}, {{'a', 1}, {'b', 1}, {256, 1}}, {0}},
      // Code-length code with 4 lengths of 1 and the zero-skip field.
      {"code-length lengths 1,1,1,1", {{8, 0x19}, {5, 4}, {3, 1}, {3, 1}, {3, 1}, {3, 1}, {2, 0}}},
      {"code-length count above 19", {{8, 0x19}, {5, 20}}},
      {"position count above 29", {{8, 0x11}, {5, 30}}},  // header: position code only
      {"one-symbol code-length code with symbol 19", {{8, 0x19}, {5, 0}, {5, 19}}},
      {"one-symbol position code with symbol 29", {{8, 0x11}, {5, 0}, {5, 29}}},
      {"one-symbol literal code with symbol 511", {{8, 0x19}, {5, 0}, {5, 3}, {9, 0}, {9, 511}}},
      // One-symbol code-length code 2 (19 or more zeros): 274 zeros twice go past 510.
      {"a zero run past symbol 510", {{8, 0x19}, {5, 0}, {5, 2}, {9, 511}, {8, 255}, {8, 255}}},
      // One length: the bits 111 and thirteen 1 bits give length 20.
      {"a length field of 20 bits", {{8, 0x11}, {5, 1}, {16, 0xFFFF}, {1, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamWriter s;
    if (row.fields.empty()) s.header(0x19, row.literal_code, row.position_code);
    for (auto [n, v] : row.fields) s.out.put_bits(n, static_cast<uint16_t>(v));
    ReferenceDecoder decoder;
    std::string console;
    EXPECT_EQ(decoder.decode(s.bytes(), 10, &console), "");
    EXPECT_EQ(console, "File corrupt! ");
  }
}

// A header that fails after some output: the window is flushed, and the percentage is taken
// from the counter of bytes owed, which runs one below the bytes still due.
TEST(ReferenceDecoder, LaterHeaderFailureFlushesWindow) {
  StreamWriter s;
  s.header(0x19, {{'a', 1}, {256, 1}}, {0});
  s.symbol('a');
  s.symbol(256);
  s.out.align();
  s.out.put_bits(8, 0x19);
  s.out.put_bits(5, 20);  // damaged code-length count
  ReferenceDecoder decoder;
  std::string console;
  EXPECT_EQ(decoder.decode(s.bytes(), 10, &console), "a");
  EXPECT_EQ(console, "File corrupt! 20.0%" + backspaces());
}

TEST(ReferenceDecoder, OpenPointsOfTheFormat) {
  struct Row {
    const char* name;
    std::string stream;
    uint32_t size;
    std::string output;
  };
  std::vector<Row> rows;
  {
    // A fresh decoder's tables are zeros: symbol 0 for ever, reading no bits.
    rows.push_back({"first header without tables", std::string("\x00", 1), 5, std::string(5, '\0')});
  }
  {
    StreamWriter s;
    s.out.put_bits(8, 0x19);
    s.out.put_bits(5, 0);
    s.out.put_bits(5, 3);  // code-length code: symbol 3 only (unused)
    s.out.put_bits(9, 0);
    s.out.put_bits(9, 0x78);  // one-symbol literal code
    s.out.put_bits(5, 0);
    s.out.put_bits(5, 0);
    rows.push_back({"one-symbol literal code 0x78", s.bytes(), 7, std::string(7, 0x78)});
  }
  {
    // Symbol 300 lies past the length groups: no extra bits, length 3 + 255 = 258.
    StreamWriter s;
    s.header(0x19, {{'a', 2}, {'b', 2}, {256, 2}, {300, 2}}, {0});
    s.symbol('a');
    s.symbol('b');
    s.symbol(300);
    s.out.put_bits(1, 1);  // distance 2
    std::string expected = "ab";
    for (int i = 0; i < 258; ++i) expected += expected[i];
    rows.push_back({"literal/length symbol past the groups", s.bytes(), 260, expected});
  }
  {
    // Position symbol 26 under table A (25 groups): no extra bits, value 32768: the copy
    // source is the byte just before, as with distance 1.
    StreamWriter s;
    s.header(0x19, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}, {26});
    s.symbol('a');
    s.symbol('b');
    s.symbol(257);
    rows.push_back({"position symbol past table A", s.bytes(), 5, "abbbb"});
  }
  {
    // Table B, distance 32769 (group 21, extra 64) acts as distance 1.
    StreamWriter s;
    s.header(0x59, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}, {21});
    s.symbol('a');
    s.symbol('b');
    s.symbol(257);
    s.out.put_bits(12, 4064);
    rows.push_back({"table B distance above 32768", s.bytes(), 5, "abbbb"});
  }
  {
    // Past the end of the member's bytes the reader sees 0xFF: the 1-bit code for 'b'.
    StreamWriter s;
    s.header(0x19, {{'a', 1}, {'b', 1}}, {0});
    s.symbol('a');
    int padding = s.out.free_bits & 7;  // zero bits: more 'a's
    rows.push_back({"0xFF after the end", s.bytes(), 12,
                    std::string(1 + padding, 'a') + std::string(11 - padding, 'b')});
  }
  {
    // A block that ends with one byte still owed: the next header is read and decoded.
    StreamWriter s;
    s.header(0x19, {{'a', 1}, {256, 1}}, {0});
    s.symbol('a');
    s.symbol(256);
    s.header(0x59, {{'z', 1}, {256, 1}}, {0});
    s.symbol('z');
    rows.push_back({"one byte after a block", s.bytes(), 2, "az"});
  }
  {
    // A match that carries the output past the size is copied whole.
    StreamWriter s;
    s.header(0x19, {{'a', 1}, {256, 2}, {276, 2}}, {0});
    s.symbol('a');
    s.symbol(276);  // length 256
    s.out.put_bits(1, 0);
    rows.push_back({"match past the size", s.bytes(), 3, std::string(257, 'a')});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReferenceDecoder decoder;
    std::string console;
    EXPECT_EQ(decoder.decode(row.stream, row.size, &console), row.output);
    EXPECT_EQ(console, "");
  }
}

// The window and the code tables survive from one member to the next.
TEST(ReferenceDecoder, StateCarriesAcrossMembers) {
  ReferenceDecoder decoder;
  StreamWriter first;
  first.header(0x19,
               {{'a', 3}, {'b', 3}, {'c', 3}, {'d', 3}, {'e', 3}, {'f', 3}, {'x', 3}, {256, 4},
                {257, 4}},
               {24});
  for (char c : std::string("abcdef")) first.symbol(c);
  EXPECT_EQ(decoder.decode(first.bytes(), 6), "abcdef");
  // Header 0 keeps the codes; a match reaching before the member reads what the last one left.
  ReferenceBitOutput second;
  second.put_bits(8, 0x00);
  second.put_code(3, first.literal_codes['x']);
  second.put_code(4, first.literal_codes[257]);  // length 3; position code: symbol 24 only
  second.put_bits(13, 8190);                      // 24576 + 8190: distance 32767
  second.align();
  EXPECT_EQ(decoder.decode(second.bytes, 4), "xcde");
}

TEST(ReferenceDecoder, EmptyMemberReadsNothing) {
  ReferenceDecoder decoder;
  std::string console;
  EXPECT_EQ(decoder.decode("\x19\xff\xff", 0, &console), "");
  EXPECT_EQ(console, "");
}

// ---- Round trips ----

// Words from a small vocabulary with random bytes mixed in: literals, near and far matches.
std::string mixed_text(size_t size, uint32_t seed) {
  static const char* words[] = {"the ",  "quick ", "brown ", "fox ",   "jumps ", "over ",
                                "lazy ", "dog ",   "\n",     "archive ", "member ", "window "};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    uint32_t r = random() % 16;
    if (r < 12) text += words[r];
    else text += static_cast<char>(random());
  }
  text.resize(size);
  return text;
}

TEST(ReferenceRoundTrip, EveryLevelAndSize) {
  const int16_t levels[] = {0, 1, 2, -1, -3, -33};
  const size_t sizes[] = {0, 1, 2, 3, 255, 256, 257, 23999, 24000, 32768, 65536};
  for (int16_t level : levels) {
    for (size_t size : sizes) {
      SCOPED_TRACE("level " + std::to_string(level) + " size " + std::to_string(size));
      std::string input = mixed_text(size, static_cast<uint32_t>(size + 1000 * (level + 40)));
      ReferenceCompressorOptions options;
      options.method_level = level;
      std::string packed = reference_compress(input, options);
      ReferenceDecoder decoder;
      std::string console;
      EXPECT_EQ(decoder.decode(packed, static_cast<uint32_t>(input.size()), &console), input);
      EXPECT_EQ(console.find("corrupt"), std::string::npos);
    }
  }
}

TEST(ReferenceRoundTrip, CorpusFileAndSkewedData) {
  std::string alice = corpus_file("alice29.txt");
  ASSERT_GT(alice.size(), 100000u);
  // Bytes with Fibonacci-like counts in random order make deep literal trees.
  std::string skewed;
  {
    std::mt19937 random(3);
    uint32_t a = 1, b = 1;
    for (int symbol = 0; symbol < 20; ++symbol) {
      skewed += std::string(a, static_cast<char>('A' + symbol));
      uint32_t c = a + b;
      a = b;
      b = c;
    }
    std::shuffle(skewed.begin(), skewed.end(), random);
  }
  struct Row {
    const char* name;
    const std::string& input;
  } rows[] = {{"alice29.txt", alice}, {"skewed", skewed}};
  const int16_t levels[] = {0, 1, 2, -1, -3, -33};
  for (const Row& row : rows) {
    for (int16_t level : levels) {
      SCOPED_TRACE(std::string(row.name) + " level " + std::to_string(level));
      ReferenceCompressorOptions options;
      options.method_level = level;
      std::string packed = reference_compress(row.input, options);
      EXPECT_LT(packed.size(), row.input.size());
      ReferenceDecoder decoder;
      EXPECT_EQ(decoder.decode(packed, static_cast<uint32_t>(row.input.size())), row.input);
    }
  }
}

// A block whose literal/length tree goes deeper than 16: both repairs run, and the lengths
// that result still form a code the decoder accepts.
TEST(ReferenceRoundTrip, DeepLiteralTree) {
  std::string input = deep_literal_tree_input();
  ASSERT_EQ(input.size(), 12985u);
  for (int16_t level : {int16_t{0}, int16_t{2}, int16_t{-33}}) {
    SCOPED_TRACE(level);
    ReferenceCompressorOptions options;
    options.method_level = level;
    ReferenceCompressStats stats;
    std::vector<ReferenceToken> tokens;
    std::string packed = reference_compress(input, options, nullptr, &tokens, &stats);
    EXPECT_EQ(tokens.size(), input.size());  // literals only
    EXPECT_EQ(stats.blocks, 1);
    EXPECT_EQ(stats.deep_tree_repairs, 1);
    EXPECT_EQ(stats.literal_code_repairs, 1);
    ReferenceDecoder decoder;
    std::string console;
    EXPECT_EQ(decoder.decode(packed, static_cast<uint32_t>(input.size()), &console), input);
    EXPECT_EQ(console, "");
  }
}

// The smaller buffers that memory retries give: offsets stay below the window obtained.
TEST(ReferenceRoundTrip, SmallerBuffers) {
  std::string input = mixed_text(70000, 11);
  struct Row {
    uint16_t window_size, hash_size, haf_size;
  } rows[] = {{16365, 8192, 8192}, {2045, 512, 2048}, {4091, 1024, 3072}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.window_size);
    ReferenceCompressorOptions options{1, row.window_size, row.hash_size, row.haf_size};
    std::vector<ReferenceToken> tokens;
    std::string packed = reference_compress(input, options, nullptr, &tokens);
    for (const ReferenceToken& t : tokens) ASSERT_LT(t.offset, row.window_size);
    ReferenceDecoder decoder;
    EXPECT_EQ(decoder.decode(packed, static_cast<uint32_t>(input.size())), input);
  }
}

}  // namespace
}  // namespace ox2::test
