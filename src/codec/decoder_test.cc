#include "codec/decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/codec_io.h"
#include "codec/crc32.h"
#include "support/archive_builder.h"
#include "support/bit_writer.h"
#include "support/codec_events.h"

namespace ox2 {
namespace {

using test::BitWriter;

struct Decoded {
  std::string bytes;    // what the sink took
  uint32_t crc = 0;     // the result's CRC
  CodecStatus status = CodecStatus::ok;
  std::string console;  // the reports as the console shows them
};

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Two decoders at the start of a run: one reads its members from a source, the other from
// memory. Every member goes through both, which must agree.
std::unique_ptr<Decoder> from_source;
std::unique_ptr<Decoder> from_memory;

void fresh_decoders() {
  from_source = std::make_unique<Decoder>();
  from_memory = std::make_unique<Decoder>();
}

Decoded decode_with(Decoder& d, const std::string& packed, uint32_t size, bool in_memory) {
  std::vector<uint8_t> out;
  MemorySink sink(out);
  test::ConsoleText console;
  DecodeResult r;
  if (in_memory) {
    r = decode(d, bytes_of(packed), &sink, size, &console);
  } else {
    MemorySource source(bytes_of(packed));
    r = decode(d, source, &sink, size, &console);
  }
  return {std::string(out.begin(), out.end()), r.crc, r.status, console.text};
}

// Decodes one member from packed data holding `stream` and then `after`.
Decoded decode(const std::string& stream, uint32_t size, const std::string& after = "") {
  const std::string packed = stream + after;
  Decoded d = decode_with(*from_source, packed, size, false);
  Decoded m = decode_with(*from_memory, packed, size, true);
  EXPECT_TRUE(d.bytes == m.bytes);
  EXPECT_EQ(d.crc, m.crc);
  EXPECT_EQ(d.status, m.status);
  EXPECT_EQ(d.console, m.console);
  return d;
}

std::string percent(const char* text) { return std::string(text) + "\b\b\b\b\b"; }

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_decoders(); }
};

// Writes blocks from symbolic tokens and keeps, beside the stream, the bytes a decoder must
// produce: a circular history of 32768 bytes whose match sources are taken modulo its size.
struct StreamBuilder {
  BitWriter w;
  std::vector<uint8_t> lit = std::vector<uint8_t>(511);
  std::vector<uint8_t> pos = std::vector<uint8_t>(29);
  bool table_b = false;
  std::vector<uint8_t> history = std::vector<uint8_t>(32768);
  size_t at = 0;  // write position in the history
  std::string expect;

  static std::vector<uint8_t> lengths(size_t n, const std::map<int, int>& m) {
    std::vector<uint8_t> v(n);
    for (auto [s, l] : m) v[s] = static_cast<uint8_t>(l);
    return v;
  }
  // A header with both codes (flags 0x19, or 0x59 for table B).
  void header(const std::map<int, int>& literal_lengths, const std::map<int, int>& position_lengths,
              bool b = false) {
    lit = lengths(511, literal_lengths);
    pos = lengths(29, position_lengths);
    table_b = b;
    w.put(b ? 0x59 : 0x19, 8);                // block flags
    test::put_literal_lengths(w, lit);        // code-length code and literal/length lengths
    test::put_small_code(w, pos, false);      // position code
  }
  void produce(uint8_t c) {
    expect.push_back(static_cast<char>(c));
    history[at] = c;
    at = (at + 1) % 32768;
  }
  void literal(int c) {
    w.put_code(lit, c);
    produce(static_cast<uint8_t>(c));
  }
  void end_block() {
    w.put_code(lit, 256);
    w.align();
  }
  // Sends length symbol `symbol` with `extra` and position symbol `p` with `pextra`; the bytes
  // follow from `length` and `distance`, which the caller states.
  void raw_match(int symbol, uint32_t extra, int extra_bits, int p, uint32_t pextra,
                 int pextra_bits, int length, uint32_t distance) {
    w.put_code(lit, symbol);
    w.put(extra, extra_bits);
    if (pos[p] != 0) w.put_code(pos, p);
    w.put(pextra, pextra_bits);
    for (int i = 0; i < length; ++i) produce(history[(at + 32768 - distance % 32768) % 32768]);
  }
  void match(int length, uint32_t distance) {
    static const int lx[21] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 5, 5, 7, 0, 0};
    static const int ax[25] = {1, 1, 2, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    static const int bx[22] = {4, 4, 6, 6, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 12, 12, 12, 12};
    int g = 0;
    uint32_t base = 0;
    while (base + (1u << lx[g]) <= static_cast<uint32_t>(length - 3)) base += 1u << lx[g++];
    const int* px = table_b ? bx : ax;
    int p = 0;
    uint32_t pbase = 0;
    while (pbase + (1u << px[p]) <= distance - 1) pbase += 1u << px[p++];
    raw_match(257 + g, length - 3 - base, lx[g], p, distance - 1 - pbase, px[p], length, distance);
  }
  std::string finish() { return w.finish(); }
};

// ---------------------------------------------------------------------------------------------

TEST_F(DecoderTest, LiteralThenMatchOverlappingItself) {
  BitWriter w;
  w.put(0x19, 8);        // block flags: tables, table A
  // Code-length code: symbols 2, 3, 4 and 5 with 2-bit codes 00, 01, 10, 11.
  w.put(6, 5);           // count: lengths of symbols 0 to 5
  w.put(0, 3);           // symbol 0: length 0
  w.put(0, 3);           // symbol 1: length 0
  w.put(2, 3);           // symbol 2: length 2
  w.put(2, 3);           // symbol 3: length 2
  w.put(0, 2);           // zero-skip after the fourth length: none
  w.put(2, 3);           // symbol 4: length 2
  w.put(2, 3);           // symbol 5: length 2
  // Literal/length lengths: 0x61 length 1, 256 and 259 length 2.
  w.put(260, 9);         // count: symbols 0 to 259
  w.put(0b00, 2);        // code-length symbol 2: zero run of 19 + r
  w.put(97 - 19, 8);     //   r: 78, symbols 0 to 96
  w.put(0b10, 2);        // code-length symbol 4: symbol 97 has length 1
  w.put(0b00, 2);        // code-length symbol 2: zero run
  w.put(158 - 19, 8);    //   r: 139, symbols 98 to 255
  w.put(0b11, 2);        // code-length symbol 5: symbol 256 has length 2
  w.put(0b01, 2);        // code-length symbol 3: symbol 257 has length 0
  w.put(0b01, 2);        // code-length symbol 3: symbol 258 has length 0
  w.put(0b11, 2);        // code-length symbol 5: symbol 259 has length 2
  // Position code: the one symbol 0, decoded without reading bits.
  w.put(0, 5);           // count 0
  w.put(0, 5);           // the symbol
  // Symbols: 0x61 is code 0, 256 is 10, 259 (length 5) is 11.
  w.put(0b0, 1);         // literal 0x61
  w.put(0b11, 2);        // length symbol 259: length 5, no extra bits
  w.put(0, 1);           // position group 0, extra bit 0: distance 1
  w.put(0b10, 2);        // end of block (never reached: six bytes are due)
  const std::string stream = w.finish();

  Decoded d = decode(stream, 6);
  EXPECT_EQ(d.bytes, "aaaaaa");
  EXPECT_EQ(d.crc, test::crc32_of("aaaaaa"));
  EXPECT_EQ(d.console, "");
}

TEST_F(DecoderTest, Distance32768CopiesTheByteAboutToBeOverwritten) {
  StreamBuilder s;
  s.header({{'A', 2}, {'B', 2}, {256, 3}, {257, 3}, {274, 3}, {277, 3}}, {{0, 1}, {24, 1}});
  s.literal('B');
  s.literal('A');
  for (int i = 0; i < 127; ++i) s.match(257, 1);
  s.match(127, 1);            // the history is full: 32768 bytes
  s.match(3, 32768);          // group 24 with extra 8191: "BAA"
  ASSERT_EQ(s.expect.size(), 32771u);
  EXPECT_EQ(s.expect.substr(32768), "BAA");
  Decoded d = decode(s.finish(), 32771);
  EXPECT_EQ(d.bytes, s.expect);
  EXPECT_EQ(d.crc, test::crc32_of(s.expect));
  // The piece filled inside the match that began after 32641 bytes: 32642 of 32771.
  EXPECT_EQ(d.console, percent("99.6%"));
}

TEST_F(DecoderTest, SmallCodeOfLengthsOneTwoThreeThree) {
  // The code-length code 1, 2, 3, 3 with its zero-skip field, then a one-symbol literal code.
  {
    BitWriter w;
    w.put(0x19, 8);      // block flags
    w.put(4, 5);         // code-length code: count 4
    w.put(1, 3);         // symbol 0: length 1
    w.put(2, 3);         // symbol 1: length 2
    w.put(3, 3);         // symbol 2: length 3
    w.put(3, 3);         // symbol 3: length 3
    w.put(0, 2);         // zero-skip field after the fourth length
    w.put(0, 9);         // literal/length code: count 0
    w.put(0x6B, 9);      // its one symbol: literal 'k'
    w.put(0, 5);         // position code: count 0
    w.put(3, 5);         // its one symbol
    Decoded d = decode(w.finish(), 4);
    EXPECT_EQ(d.bytes, "kkkk");
  }
  // The position code 1, 2, 3, 3 (no zero-skip field): codes 0, 10, 110, 111.
  SetUp();
  StreamBuilder s;
  std::map<int, int> lit;
  for (int c = 'a'; c <= 'p'; ++c) lit[c] = 5;
  lit[256] = 5;
  lit[257] = 5;
  for (int c = 'q'; c <= 'z'; ++c) lit[c] = 5;
  for (int c = 300; c <= 303; ++c) lit[c] = 5;  // 32 codes of 5 bits
  s.header(lit, {{0, 1}, {1, 2}, {2, 3}, {3, 3}});
  ASSERT_EQ(test::canonical_codes(s.pos)[0], 0b0);
  ASSERT_EQ(test::canonical_codes(s.pos)[1], 0b10);
  ASSERT_EQ(test::canonical_codes(s.pos)[2], 0b110);
  ASSERT_EQ(test::canonical_codes(s.pos)[3], 0b111);
  for (int c = 'a'; c <= 'p'; ++c) s.literal(c);
  s.match(3, 16);  // group 3, distance 9-16
  s.match(3, 7);   // group 2, distance 5-8
  s.match(3, 4);   // group 1, distance 3-4
  s.match(3, 2);   // group 0, distance 1-2
  s.end_block();
  EXPECT_EQ(s.expect, "abcdefghijklmnopabcmnocmnmnm");
  Decoded d = decode(s.finish(), static_cast<uint32_t>(s.expect.size()));
  EXPECT_EQ(d.bytes, s.expect);
}

// Tables that are refused: "File corrupt! ", nothing produced, the CRC of no bytes.
TEST_F(DecoderTest, RefusedTables) {
  struct Row {
    const char* name;
    void (*write)(BitWriter& w);
  };
  const Row rows[] = {
      {"code-length code 1,1,1 (Kraft sum 98304)",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(3, 5);     // count 3
         w.put(1, 3);     // length 1
         w.put(1, 3);     // length 1
         w.put(1, 3);     // length 1
       }},
      {"code-length code 1,1,1,1 (131072)",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(4, 5);     // count 4
         for (int i = 0; i < 4; ++i) w.put(1, 3);  // length 1
         w.put(0, 2);     // zero-skip field
       }},
      {"position code 1,1,1",
       [](BitWriter& w) {
         w.put(0x11, 8);  // block flags: the position code only
         w.put(3, 5);     // count 3
         for (int i = 0; i < 3; ++i) w.put(1, 3);  // length 1
       }},
      {"position code 1,1,1,1 (no zero-skip field is read)",
       [](BitWriter& w) {
         w.put(0x11, 8);  // block flags: the position code only
         w.put(4, 5);     // count 4
         for (int i = 0; i < 4; ++i) w.put(1, 3);  // length 1
       }},
      {"incomplete code 1,2",
       [](BitWriter& w) {
         w.put(0x11, 8);  // block flags
         w.put(2, 5);     // count 2
         w.put(1, 3);     // length 1
         w.put(2, 3);     // length 2
       }},
      {"a length of 17",
       [](BitWriter& w) {
         w.put(0x11, 8);   // block flags
         w.put(2, 5);      // count 2
         w.put(7, 3);      // 7, then ten ones...
         w.put(0x3FF, 10);
         w.put(0, 1);      // ... ended by a zero: 17
         w.put(1, 3);      // length 1
       }},
      {"code-length count 20",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(20, 5);    // count above 19
       }},
      {"position count 30",
       [](BitWriter& w) {
         w.put(0x11, 8);  // block flags
         w.put(30, 5);    // count above 29
       }},
      {"one-symbol code-length code 19",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(0, 5);     // count 0
         w.put(19, 5);    // symbol outside the alphabet
       }},
      {"one-symbol position code 29",
       [](BitWriter& w) {
         w.put(0x11, 8);  // block flags
         w.put(0, 5);     // count 0
         w.put(29, 5);    // symbol outside the alphabet
       }},
      {"one-symbol literal code 511",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(0, 5);     // code-length code: count 0
         w.put(2, 5);     //   one symbol, 2 (never used)
         w.put(0, 9);     // literal/length code: count 0
         w.put(511, 9);   //   symbol outside the alphabet
       }},
      {"zero run past symbol 510",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(0, 5);     // code-length code: count 0
         w.put(2, 5);     //   one symbol: 2, zero runs of 19-274, read without bits
         w.put(511, 9);   // literal/length count 511
         w.put(255, 8);   // run of 274: symbols 0-273
         w.put(255, 8);   // run of 274: would reach 547
       }},
      {"repeat run past symbol 510",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(4, 5);     // code-length code: count 4
         w.put(1, 3);     //   symbol 0 (repeat): 1
         w.put(0, 3);     //   symbol 1: 0
         w.put(2, 3);     //   symbol 2 (zero run): 2
         w.put(2, 3);     //   symbol 3 (length 0): 2
         w.put(0, 2);     //   zero-skip field
         w.put(511, 9);   // literal/length count 511
         w.put(0b10, 2);  // zero run
         w.put(255, 8);   //   274: symbols 0-273
         w.put(0b10, 2);  // zero run
         w.put(214, 8);   //   233: symbols 274-506
         w.put(0b0, 1);   // repeat
         w.put(3, 2);     //   7: would reach 514
       }},
      {"all literal lengths zero",
       [](BitWriter& w) {
         w.put(0x19, 8);  // block flags
         w.put(0, 5);     // code-length code: count 0
         w.put(3, 5);     //   one symbol: 3 (length 0)
         w.put(1, 9);     // literal/length count 1
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    BitWriter w;
    row.write(w);
    Decoded d = decode(w.finish(), 100);
    EXPECT_EQ(d.console, "File corrupt! ");
    EXPECT_EQ(d.bytes, "");
    EXPECT_EQ(d.crc, 0u);
  }
}

TEST_F(DecoderTest, RefusedTablesInALaterBlockFlushWhatExists) {
  StreamBuilder s;
  s.header({{'x', 1}, {256, 1}}, {{0, 1}, {1, 1}});
  for (int i = 0; i < 10; ++i) s.literal('x');
  s.end_block();
  s.w.put(0x11, 8);  // block flags: position code only
  s.w.put(3, 5);     // count 3
  for (int i = 0; i < 3; ++i) s.w.put(1, 3);  // lengths 1, 1, 1
  Decoded d = decode(s.finish(), 100);
  EXPECT_EQ(d.bytes, "xxxxxxxxxx");
  EXPECT_EQ(d.crc, test::crc32_of("xxxxxxxxxx"));
  // 89 bytes still owed after the ten: the flush shows 11 of 100.
  EXPECT_EQ(d.console, "File corrupt! " + percent("11.0%"));
}

TEST_F(DecoderTest, HeaderWithoutTablesReturnsToPositionTableA) {
  StreamBuilder s;
  s.header({{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}, {{0, 1}, {1, 1}}, /*b=*/true);
  for (int c : {'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'a', 'b', 'b', 'a', 'a', 'a', 'b', 'a'})
    s.literal(c);
  s.raw_match(257, 0, 0, 0, 9, 4, 3, 10);  // table B group 0: 4 extra bits, 9: distance 10
  s.end_block();
  s.w.put(0x40, 8);                         // block flags: codes reused; 0x40 has no effect
  s.table_b = false;
  s.raw_match(257, 0, 0, 0, 1, 1, 3, 2);    // table A group 0: 1 extra bit, 1: distance 2
  s.raw_match(257, 0, 0, 1, 0, 1, 3, 3);    // table A group 1: distance 3
  ASSERT_EQ(s.expect, "ababababaabbaaaba" "baa" "aaa" "aaa");
  Decoded d = decode(s.finish(), 26);
  EXPECT_EQ(d.bytes, s.expect);
}

TEST_F(DecoderTest, FirstHeaderWithoutTablesDecodesWithTheInitialZeroTables) {
  BitWriter w;
  w.put(0x00, 8);  // block flags: no tables (none were loaded: all lengths and entries zero)
  Decoded d = decode(w.finish(), 10);
  EXPECT_EQ(d.bytes, std::string(10, '\0'));
  EXPECT_EQ(d.crc, test::crc32_of(std::string(10, '\0')));
}

TEST_F(DecoderTest, OneSymbolLiteralCodeReadsNoBits) {
  BitWriter w;
  w.put(0x19, 8);   // block flags
  w.put(0, 5);      // code-length code: count 0
  w.put(5, 5);      //   one symbol
  w.put(0, 9);      // literal/length code: count 0
  w.put(0x78, 9);   //   one symbol: 'x'
  w.put(0, 5);      // position code: count 0
  w.put(0, 5);      //   one symbol
  const std::string stream = w.finish();
  ASSERT_EQ(stream.size(), 6u);
  // The stream ends here; were the symbol read from bits, the 0xFF bytes after the end of the
  // file would not give 'x'.
  Decoded d = decode(stream, 40000);
  EXPECT_EQ(d.bytes, std::string(40000, 'x'));
  EXPECT_EQ(d.console, percent("81.9%"));
}

TEST_F(DecoderTest, CodesOfSevenToSixteenBits) {
  // Literal/length lengths 1 to 15 (the longest the code-length code can send) and position
  // lengths 1 to 16, each set completed by a second code of the longest length.
  const int literals[] = {'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', 'c'};
  const int by_length[16] = {'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 257, 262, 256, 'u', 'c'};
  std::map<int, int> lit;
  for (int i = 0; i < 16; ++i) lit[by_length[i]] = i < 15 ? i + 1 : 15;
  std::map<int, int> pos;
  for (int p = 0; p < 17; ++p) pos[p] = p < 16 ? p + 1 : 16;
  // The first distance of each position group of table A and of table B.
  const uint32_t a_first[] = {1, 3, 5, 9, 17, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537};
  const uint32_t b_first[] = {1, 17, 33, 97, 161, 225, 289, 417, 545, 801, 1057, 1569, 2081, 3105, 4129, 6177, 8225};
  for (bool b : {false, true}) {
    SCOPED_TRACE(b ? "table B" : "table A");
    SetUp();
    StreamBuilder s;
    s.header(lit, pos, b);
    for (int i = 0; i < 9000; ++i) s.literal(literals[(i * 7 + i / 13) % 13]);
    for (int p = 0; p < 17; ++p) s.match(p % 2 ? 3 : 9, (b ? b_first : a_first)[p] + p % 2);
    s.end_block();
    Decoded d = decode(s.finish(), static_cast<uint32_t>(s.expect.size()));
    EXPECT_EQ(d.bytes, s.expect);
  }
}

TEST_F(DecoderTest, ZeroSkipFieldOfTheCodeLengthCode) {
  // A literal code whose lengths are all L uses code-length symbol 3 + L only, so the symbols
  // from 4 up to 2 + L have no length and the field after the fourth skips L - 1 of them.
  for (int length = 1; length <= 4; ++length) {
    SCOPED_TRACE(length);
    SetUp();
    std::map<int, int> lit;
    const int symbols = 1 << length;
    for (int i = 0; i < symbols - 1; ++i) lit['A' + i] = length;
    lit[256] = length;
    StreamBuilder s;
    s.header(lit, {{0, 1}, {1, 1}});
    for (int i = 0; i < 40; ++i) s.literal('A' + (i * 5) % (symbols - 1));
    s.end_block();
    Decoded d = decode(s.finish(), 40);
    EXPECT_EQ(d.bytes, s.expect);
  }
}

TEST_F(DecoderTest, RepeatTakesTheLastLengthSentNotAZeroRun) {
  BitWriter w;
  w.put(0x19, 8);   // block flags
  // Code-length code: symbol 0 (repeat) 2, 1 (zero run 3-18) 2, 2 (zero run 19-274) 2,
  // 5 (length 2) 3, 6 (length 3) 3.
  w.put(7, 5);      // count 7
  w.put(2, 3);      // symbol 0: 2
  w.put(2, 3);      // symbol 1: 2
  w.put(2, 3);      // symbol 2: 2
  w.put(0, 3);      // symbol 3: 0
  w.put(1, 2);      // zero-skip: symbol 4 has length 0
  w.put(3, 3);      // symbol 5: 3
  w.put(3, 3);      // symbol 6: 3
  // Codes: 0 -> 00, 1 -> 01, 2 -> 10, 5 -> 110, 6 -> 111.
  w.put(258, 9);    // literal/length count: symbols 0 to 257
  w.put(0b10, 2);   // zero run...
  w.put(97 - 19, 8);  // ... of 97: symbols 0-96
  w.put(0b111, 3);  // 'a' (97): length 3
  w.put(0b01, 2);   // zero run...
  w.put(0, 4);      // ... of 3: 'b', 'c', 'd'
  w.put(0b00, 2);   // repeat the last length sent (3, not the zeros)...
  w.put(0, 2);      // ... 4 times: 'e' to 'h'
  w.put(0b10, 2);   // zero run...
  w.put(256 - 105 - 19, 8);  // ... of 151: symbols 105-255
  w.put(0b110, 3);  // 256: length 2
  w.put(0b111, 3);  // 257: length 3
  w.put(0, 5);      // position code: count 0
  w.put(0, 5);      //   one symbol
  // Codes now: 256 -> 00, 'a' 010, 'e' 011, 'f' 100, 'g' 101, 'h' 110, 257 111.
  w.put(0b011, 3);  // 'e'
  w.put(0b110, 3);  // 'h'
  w.put(0b010, 3);  // 'a'
  w.put(0b101, 3);  // 'g'
  w.put(0b100, 3);  // 'f'
  w.put(0b00, 2);   // end of block
  Decoded d = decode(w.finish(), 5);
  EXPECT_EQ(d.console, "");
  EXPECT_EQ(d.bytes, "ehagf");
}

TEST_F(DecoderTest, SymbolsBeyondTheLoadedTables) {
  // Length symbols 278-510 mean length 258 without extra bits; position symbols at or above the
  // table's group count take its end base (32768 for A, 32800 for B) without extra bits, and
  // the source is taken modulo 32768.
  struct Row {
    const char* name;
    int length_symbol;
    int position_symbol;
    bool table_b;
    int length;
    uint32_t distance;
  };
  const Row rows[] = {
      {"length symbol 278", 278, 0, false, 258, 1},
      {"length symbol 510", 510, 1, false, 258, 3},
      {"position 25 of table A", 257, 25, false, 3, 32769},
      {"position 28 of table A", 259, 28, false, 5, 32769},
      {"position 22 of table B", 257, 22, true, 3, 32801},
      {"position 24 of table B", 300, 24, true, 258, 32801},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    StreamBuilder s;
    std::map<int, int> lit;
    for (int c = 'a'; c < 'a' + 13; ++c) lit[c] = 4;
    lit[256] = 4;
    lit[row.length_symbol] = 4;
    lit[row.length_symbol == 257 ? 258 : 257] = 4;
    std::map<int, int> pos = {{row.position_symbol, 1}, {row.position_symbol == 0 ? 1 : 0, 1}};
    s.header(lit, pos, row.table_b);
    for (int i = 0; i < 40; ++i) s.literal('a' + (i * 3) % 13);
    const int extra = row.position_symbol == 0 ? (row.table_b ? 4 : 1) : row.position_symbol == 1 ? 1 : 0;
    const uint32_t extra_value = row.position_symbol <= 1 ? (row.distance - 1) - (row.position_symbol == 1 ? 2 : 0) : 0;
    s.raw_match(row.length_symbol, 0, 0, row.position_symbol, extra_value, extra, row.length,
                row.distance);
    s.literal('b');
    s.end_block();
    Decoded d = decode(s.finish(), static_cast<uint32_t>(s.expect.size()));
    EXPECT_EQ(d.bytes, s.expect);
  }
}

TEST_F(DecoderTest, StopsAsSoonAsSizeBytesExist) {
  StreamBuilder s;
  s.header({{'q', 1}, {256, 2}, {259, 2}}, {{0, 1}, {1, 1}});
  s.literal('q');
  s.literal('q');
  s.match(5, 1);
  const std::string stream = s.finish();
  struct Row {
    uint32_t size;
    std::string bytes;
  };
  // Past the stream come 0xFF bytes, which here decode as further matches: the decoder must
  // not get to them. A match that carries the output past the size is written whole.
  const Row rows[] = {{1, "q"}, {2, "qq"}, {3, "qqqqqqq"}, {7, "qqqqqqq"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    SetUp();
    Decoded d = decode(stream, row.size, std::string(1000, '\0'));
    EXPECT_EQ(d.bytes, row.bytes);
    EXPECT_EQ(d.crc, test::crc32_of(row.bytes));
  }
}

TEST_F(DecoderTest, BlockEndingOneByteShortReadsTheNextHeader) {
  StreamBuilder s;
  s.header({{'p', 1}, {256, 2}, {257, 2}}, {{0, 1}, {1, 1}});
  for (int i = 0; i < 9; ++i) s.literal('p');
  s.end_block();
  s.header({{'z', 1}, {256, 1}}, {{0, 1}, {1, 1}});
  s.literal('z');
  Decoded d = decode(s.finish(), 10);
  EXPECT_EQ(d.bytes, "pppppppppz");
}

TEST_F(DecoderTest, WindowAndCodesOutliveTheMember) {
  StreamBuilder s;
  s.header({{'a', 3}, {'b', 3}, {'c', 3}, {'d', 3}, {'e', 3}, {'f', 3}, {256, 3}, {257, 3}},
           {{0, 1}, {24, 1}});
  for (int c = 'a'; c <= 'f'; ++c) s.literal(c);
  s.end_block();
  Decoded first = decode(s.finish(), 6);
  EXPECT_EQ(first.bytes, "abcdef");

  // The next member starts writing at 0 again, with the codes above (flags 0x00); a match of
  // distance 32768 reaches the previous member's first bytes.
  StreamBuilder t;
  t.lit = s.lit;
  t.pos = s.pos;
  t.w.put(0x00, 8);  // block flags: the previous codes
  t.w.put_code(t.lit, 'f');
  t.raw_match(257, 0, 0, 24, 8191, 13, 3, 32768);  // distance 32768: window bytes 1 to 3
  Decoded second = decode(t.finish(), 4);
  EXPECT_EQ(second.bytes, std::string("fbcd"));
}

TEST_F(DecoderTest, ReadsOnIntoTheFollowingBytesThenTakesOnes) {
  // 'Y' is code 0 and 'Z' code 1. The member's own data end with the header; what follows in
  // the file comes next, and after the end of the file 0xFF bytes.
  StreamBuilder s;
  s.header({{'Y', 1}, {'Z', 1}}, {{0, 1}, {1, 1}});
  const int padding = s.w.used == 0 ? 0 : 8 - s.w.used;
  const std::string stream = s.finish();
  const std::string expect = std::string(padding, 'Y') + "YYYYZZZZ" "ZYZYZYZY" "ZZZZZZZZ" "ZZ";
  Decoded d = decode(stream, static_cast<uint32_t>(expect.size()), "\x0F\xAA");
  EXPECT_EQ(d.bytes, expect);
}

TEST_F(DecoderTest, ProgressAfterEachFlushAndNoneAtTheEnd) {
  struct Row {
    uint32_t size;
    std::string console;
  };
  const Row rows[] = {
      {32767, ""},
      {32768, ""},
      {32769, percent("99.9%")},
      {100000, percent("32.7%") + percent("65.5%") + percent("98.3%")},
      {98304, percent("33.3%") + percent("66.6%")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    SetUp();
    std::string data(row.size, 0);
    for (uint32_t i = 0; i < row.size; ++i) data[i] = static_cast<char>("qwertyuiop"[i % 10] + i / 10 % 3);
    test::TestEncoderOptions literals;
    literals.literals_only = true;
    Decoded d = decode(test::test_encode(data, literals), row.size);
    EXPECT_EQ(d.bytes, data);
    EXPECT_EQ(d.crc, test::crc32_of(data));
    EXPECT_EQ(d.console, row.console);
  }
}

TEST_F(DecoderTest, SizeZeroReadsAndWritesNothing) {
  class Untouchable final : public ByteSource {
   public:
    size_t read(uint8_t*, size_t) override {
      ++reads;
      return 0;
    }
    int reads = 0;
  } source;
  std::vector<uint8_t> out;
  MemorySink sink(out);
  test::ConsoleText console;
  const DecodeResult r = decode(*from_source, source, &sink, 0, &console);
  EXPECT_EQ(r.crc, 0u);
  EXPECT_EQ(r.status, CodecStatus::ok);
  EXPECT_EQ(source.reads, 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(console.pieces, 0);
  const DecodeResult m = decode(*from_memory, std::span<const uint8_t>(), &sink, 0, &console);
  EXPECT_EQ(m.crc, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(console.pieces, 0);
}

TEST_F(DecoderTest, WriteErrorEndsTheMember) {
  std::string data(70000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  class FullSink final : public ByteSink {
   public:
    size_t write(const uint8_t*, size_t count) override {
      offered.push_back(count);
      return count / 2;
    }
    std::vector<size_t> offered;
  } full;
  test::ConsoleText console;
  const DecodeResult r = decode(*from_memory, bytes_of(test::test_encode(data)), &full, 70000,
                                &console);
  // The failed piece is in the CRC; nothing after it is decoded, and nothing reported.
  EXPECT_EQ(r.status, CodecStatus::write_failed);
  EXPECT_EQ(r.crc, test::crc32_of(data.substr(0, 32768)));
  EXPECT_EQ(full.offered, std::vector<size_t>{32768});
  EXPECT_EQ(console.pieces, 0);
  EXPECT_EQ(console.text, "");
}

TEST_F(DecoderTest, RoundTripsOfTheTestEncoder) {
  std::string text;
  for (int i = 0; text.size() < 140000; ++i)
    text += "line " + std::to_string(i * 7919 % 1000) + " of the " +
            std::string(1 + i % 5, "abcde"[i % 5]) + " test\n";
  std::string noise(100000, 0);
  uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24 & 0x3F);
  struct Row {
    const char* name;
    test::TestEncoderOptions options;
  };
  std::vector<Row> rows(6);
  rows[0].name = "table A";
  rows[1].name = "table B";
  rows[1].options.table = test::TestEncoderOptions::table_b;
  rows[2].name = "alternating tables, small blocks";
  rows[2].options.table = test::TestEncoderOptions::alternate;
  rows[2].options.block_tokens = 333;
  rows[3].name = "one set of codes for every block";
  rows[3].options.reuse_codes = true;
  rows[3].options.block_tokens = 1000;
  rows[4].name = "one token per block";
  rows[4].options.block_tokens = 1;
  rows[5].name = "far matches only";
  rows[5].options.max_chain = 4096;
  for (const std::string* input : {&text, &noise}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      for (size_t size : {size_t{1}, size_t{100}, size_t{32767}, size_t{32768}, size_t{32769},
                          size_t{65536 + 258}, input->size()}) {
        if ((row.options.block_tokens == 1 || row.options.max_chain > 32) && size > 70000) continue;
        SCOPED_TRACE(size);
        SetUp();
        const std::string data = input->substr(0, size);
        Decoded d = decode(test::test_encode(data, row.options), static_cast<uint32_t>(size));
        ASSERT_EQ(d.bytes, data);
        EXPECT_EQ(d.crc, test::crc32_of(data));
      }
    }
  }
}

// A member whose first header sends both codes decodes the same in any decoder; one whose
// first header keeps codes (or sends only one of them) needs the decoder that held them.
TEST_F(DecoderTest, FirstHeaderSendsTables) {
  struct Row {
    const char* name;
    std::string packed;
    bool sends;
  };
  const Row rows[] = {
      {"table A, both codes", "\x19", true},
      {"table B, both codes", "\x59", true},
      {"every flag", "\xFF", true},
      {"no data: 0xFF is read", "", true},
      {"codes kept", std::string(1, '\0'), false},
      {"codes kept, other bits set", "\x58", false},
      {"the literal code only", "\x09", false},
      {"the position code only", "\x11", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_header_sends_tables(bytes_of(row.packed)), row.sends);
  }
}

// Members of 2 GiB and more: the count of bytes owed must not overflow.
TEST_F(DecoderTest, LargestMemberDecodesWhole) {
  BitWriter w;
  w.put(0x19, 8);   // block flags
  w.put(0, 5);      // code-length code: count 0
  w.put(5, 5);      //   one symbol
  w.put(0, 9);      // literal/length code: count 0
  w.put(277, 9);    //   one symbol: length 257
  w.put(0, 5);      // position code: count 0
  w.put(0, 5);      //   one symbol: group 0 of table A, one extra bit (1 after the end: distance 2)
  const uint32_t size = 0x80000000u + 128;  // 257 x 8355967: no match runs past the end
  const std::string stream = w.finish();
  test::ConsoleText console;
  const DecodeResult r = decode(*from_memory, bytes_of(stream), nullptr, size, &console);
  // The bytes are all zero (the window was zero): their CRC, folded here a megabyte at a time.
  std::vector<uint8_t> zeros(1 << 20);
  uint32_t crc = crc_start_value;
  for (uint64_t left = size; left > 0;) {
    size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
    crc = crc_update(crc, zeros.data(), n);
    left -= n;
  }
  EXPECT_EQ(r.crc, crc ^ 0xFFFFFFFF);
  // 65536 full pieces, each with its percentage, then the last 128 bytes without one.
  EXPECT_EQ(console.pieces, 65537);
  ASSERT_EQ(console.text.size(), 65536u * 10);
  EXPECT_EQ(console.text.substr(console.text.size() - 10), percent("99.9%"));
}

}  // namespace
}  // namespace ox2

namespace ox2 {
namespace {

// 32 KiB of words in a drawn order: the whole history, with matches to be found in it.
std::string history_text() {
  static const char* const words[] = {"block ", "member ", "window ", "code ", "match\n"};
  std::string s;
  uint32_t x = 11;
  while (s.size() < 32768) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 5];
  }
  s.resize(32768);
  return s;
}

// Whether a member's bytes depend on what the decoder held before it: a match that reaches
// back past the member's first byte tells, one within the member does not; a decoder told to
// stop there ends the member at that match.
TEST(DecoderHistory, AMatchReachingBeforeTheMemberIsTold) {
  const std::string history = history_text();
  const std::string tail = history.substr(30000, 400) + "and something of its own";
  struct Case {
    std::string sent;      // the history the stream was made over ("" for none)
    std::string bytes;     // what the member decodes to
    bool reaches_back;
  } cases[] = {
      {"", tail, false},
      {history, tail, true},
      {"", tail + tail, false},  // its second half copies its first
  };
  for (const Case& c : cases) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(std::string(c.reaches_back ? "reaching back" : "within") +
                   (stop ? ", stopping" : ""));
      test::TestEncoderOptions options;
      options.history = c.sent.size();
      const std::string packed = test::test_encode(c.sent + c.bytes, options);
      auto d = std::make_unique<Decoder>();
      d->reset();
      d->set_stop_before_start(stop);
      // The history the stream was made over, left by a member before it.
      const std::string before = c.sent.empty() ? history_text() : c.sent;
      std::vector<uint8_t> ignored_bytes;
      MemorySink ignored(ignored_bytes);
      (void)decode(*d, bytes_of(test::test_encode(before)), &ignored,
                   static_cast<uint32_t>(before.size()), nullptr);
      EXPECT_FALSE(d->reached_before_start());
      std::vector<uint8_t> out_bytes;
      MemorySink out(out_bytes);
      const DecodeResult r =
          decode(*d, bytes_of(packed), &out, static_cast<uint32_t>(c.bytes.size()), nullptr);
      EXPECT_EQ(d->reached_before_start(), c.reaches_back);
      EXPECT_EQ(r.status, CodecStatus::ok);
      const std::string got(out_bytes.begin(), out_bytes.end());
      if (stop && c.reaches_back) {
        EXPECT_LT(got.size(), c.bytes.size());
      } else {
        EXPECT_EQ(got, c.bytes);
      }
    }
  }
}

// Members shorter than the window each write it from its start, over what the members before
// them left: a member after two short ones that reaches back finds the second's bytes below
// its length and the first's above them.
TEST(DecoderHistory, ShortMembersLeaveTheWindowTheyWroteOver) {
  const std::string history = history_text();
  const std::string first = history.substr(0, 20000);
  const std::string second = history.substr(20000, 5000);
  // The window after both: index i holds the last byte written at i (zero where none was).
  std::string window = second + first.substr(5000);
  window.resize(32768, '\0');
  // Copies of stretches of both, reached back to from the new member's start.
  const std::string third = window.substr(1000, 300) + window.substr(12000, 300) + "own words";

  auto d = std::make_unique<Decoder>();
  d->reset();
  std::vector<uint8_t> out_bytes;
  MemorySink out(out_bytes);
  for (const std::string* member : {&first, &second}) {
    out_bytes.clear();
    ASSERT_EQ(decode(*d, bytes_of(test::test_encode(*member)), &out,
                     static_cast<uint32_t>(member->size()), nullptr).status,
              CodecStatus::ok);
    EXPECT_FALSE(d->reached_before_start());
  }
  test::TestEncoderOptions options;
  options.history = window.size();
  out_bytes.clear();
  EXPECT_EQ(decode(*d, bytes_of(test::test_encode(window + third, options)), &out,
                   static_cast<uint32_t>(third.size()), nullptr).status,
            CodecStatus::ok);
  EXPECT_TRUE(d->reached_before_start());
  EXPECT_EQ(std::string(out_bytes.begin(), out_bytes.end()), third);
}

// What a caller is told of the last member (a worker decodes a member again in its turn
// unless it went well), and what reset() undoes: the history, the codes and the stop.
TEST(DecoderHistory, LastStatusAndReset) {
  const std::string history = history_text();
  test::TestEncoderOptions options;
  options.history = history.size();
  const std::string tail = history.substr(30000, 400);
  const std::string reaching = test::test_encode(history + tail, options);
  BitWriter w;
  w.put(0x19, 8);  // block flags
  w.put(3, 5);     // code-length code of three lengths of 1: refused
  for (int i = 0; i < 3; ++i) w.put(1, 3);
  const std::string refused = w.finish();
  class FullSink final : public ByteSink {
   public:
    size_t write(const uint8_t*, size_t) override { return 0; }
  } full;

  auto d = std::make_unique<Decoder>();
  std::vector<uint8_t> out_bytes;
  MemorySink out(out_bytes);
  const std::string whole = test::test_encode(history);
  struct Step {
    std::string packed;
    uint32_t size;
    ByteSink* sink;
    CodecStatus status;
  } steps[] = {
      {refused, 100, &out, CodecStatus::tables_refused},
      {whole, static_cast<uint32_t>(history.size()), &out, CodecStatus::ok},
      {reaching, 400, &full, CodecStatus::write_failed},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(decode(*d, bytes_of(step.packed), step.sink, step.size, nullptr).status, step.status);
    EXPECT_EQ(d->last_status(), step.status);
  }

  // The history of the member before is there: a match reaching back reads it, and with the
  // stop set the member ends at that match.
  (void)decode(*d, bytes_of(whole), &out, static_cast<uint32_t>(history.size()), nullptr);
  d->set_stop_before_start(true);
  out_bytes.clear();
  EXPECT_EQ(decode(*d, bytes_of(reaching), &out, 400, nullptr).status, CodecStatus::ok);
  EXPECT_TRUE(d->reached_before_start());
  EXPECT_LT(out_bytes.size(), tail.size());

  // After reset() the stop is gone and the history is zero bytes, as for a new decoder.
  d->reset();
  auto fresh = std::make_unique<Decoder>();
  std::vector<uint8_t> fresh_bytes;
  MemorySink fresh_out(fresh_bytes);
  out_bytes.clear();
  EXPECT_EQ(decode(*d, bytes_of(reaching), &out, 400, nullptr).status, CodecStatus::ok);
  (void)decode(*fresh, bytes_of(reaching), &fresh_out, 400, nullptr);
  EXPECT_TRUE(d->reached_before_start());
  EXPECT_EQ(out_bytes.size(), tail.size());
  EXPECT_EQ(out_bytes, fresh_bytes);
  EXPECT_NE(std::string(out_bytes.begin(), out_bytes.end()), tail);
}

}  // namespace
}  // namespace ox2
