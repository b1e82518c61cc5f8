#include "codec/decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "codec/stream.h"
#include "files/names.h"
#include "frontend/console.h"
#include "frontend/settings.h"
#include "support/bit_writer.h"
#include "support/capture.h"

namespace ox2 {
namespace {

using test::BitWriter;

int memory_file(const std::string& bytes) {
  int fd = memfd_create("decoder_test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string file_bytes(int fd) {
  std::string bytes;
  lseek(fd, 0, SEEK_SET);
  char piece[65536];
  for (ssize_t n; (n = read(fd, piece, sizeof piece)) > 0;) bytes.append(piece, n);
  return bytes;
}

uint32_t crc_of(const std::string& bytes) {
  return crc_update_bytewise(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(bytes.data()),
                             bytes.size()) ^
         0xFFFFFFFF;
}

struct Decoded {
  std::string bytes;    // what was written
  uint32_t crc = 0;     // what extract_compressed returned
  std::string console;  // standard output after the name column and its two blanks
};

const std::string& name_column() {
  static const std::string text = test::capture_stdout([] {
    show_name("member");
    out_text("  ");
  });
  return text;
}

// Decodes one member from a file holding `stream` and then `after`.
Decoded decode(const std::string& stream, uint32_t size, const std::string& after = "") {
  int in = memory_file(stream + after);
  int out = memfd_create("decoded", 0);
  Decoded d;
  std::string console = test::capture_stdout([&] { d.crc = extract_compressed(in, out, size, "member"); });
  d.bytes = file_bytes(out);
  close(in);
  close(out);
  EXPECT_EQ(console.substr(0, name_column().size()), name_column());
  d.console = console.substr(std::min(console.size(), name_column().size()));
  return d;
}

std::string percent(const char* text) { return std::string(text) + "\b\b\b\b\b"; }

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_console_state();
    reset_names_state();
    reset_stream_state();
    reset_decoder_state();
  }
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
  EXPECT_EQ(d.crc, crc_of("aaaaaa"));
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
  EXPECT_EQ(d.crc, crc_of(s.expect));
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
  EXPECT_EQ(d.crc, crc_of("xxxxxxxxxx"));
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
  EXPECT_EQ(d.crc, crc_of(std::string(10, '\0')));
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

}  // namespace
}  // namespace ox2
