// The decoder against the slow reference reading: valid, mutated and random streams must give
// the same bytes, the same CRC and the same console text, member after member.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "codec/codec_io.h"
#include "codec/decoder.h"
#include "codec/stream_format.h"
#include "support/archive_builder.h"
#include "support/bit_writer.h"
#include "support/codec_events.h"
#include "support/corpus.h"
#include "support/reference_codec.h"

namespace ox2 {
namespace {

struct Outcome {
  std::string bytes;
  uint32_t crc = 0;
  std::string console;
};

// The product's decoder on one member: the stream is the rest of the packed data, read from a
// source or taken from memory.
Outcome product_decode(Decoder& d, const std::string& stream, uint32_t size, bool in_memory) {
  const std::span<const uint8_t> packed(reinterpret_cast<const uint8_t*>(stream.data()),
                                        stream.size());
  std::vector<uint8_t> out;
  MemorySink sink(out);
  test::ConsoleText console;
  DecodeResult r;
  if (in_memory) {
    r = decode(d, packed, &sink, size, &console);
  } else {
    MemorySource source(packed);
    r = decode(d, source, &sink, size, &console);
  }
  EXPECT_EQ(r.status == CodecStatus::tables_refused, console.refusals != 0);
  return {std::string(out.begin(), out.end()), r.crc, console.text};
}

Outcome reference_decode(test::ReferenceDecoder& reference, const std::string& stream,
                         uint32_t size) {
  Outcome o;
  o.bytes = reference.decode(stream, size, &o.console);
  o.crc = test::crc32_of(o.bytes);
  return o;
}

class DecoderDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reference = test::ReferenceDecoder();
    from_source = std::make_unique<Decoder>();
    from_memory = std::make_unique<Decoder>();
  }
  // Decodes one member with the reference and with two product decoders, one reading from a
  // source and one from memory; the decoders keep their state for the next.
  void both(const std::string& stream, uint32_t size) {
    Outcome theirs = reference_decode(reference, stream, size);
    for (bool in_memory : {false, true}) {
      SCOPED_TRACE(in_memory ? "from memory" : "from a source");
      Outcome mine = product_decode(in_memory ? *from_memory : *from_source, stream, size, in_memory);
      ASSERT_EQ(mine.bytes.size(), theirs.bytes.size());
      ASSERT_TRUE(mine.bytes == theirs.bytes);
      EXPECT_EQ(mine.crc, theirs.crc);
      EXPECT_EQ(mine.console, theirs.console);
    }
  }
  test::ReferenceDecoder reference;
  std::unique_ptr<Decoder> from_source;
  std::unique_ptr<Decoder> from_memory;
};

// Valid streams from the reference compressor and from the test encoder.
std::vector<std::pair<std::string, std::string>> valid_streams(std::vector<std::string>* inputs) {
  const std::string alice = test::corpus_file("alice29.txt");
  const std::string jpeg = test::corpus_file("fireworks.jpeg");
  const std::string urls = test::corpus_file("urls.10K");
  std::vector<std::pair<std::string, std::string>> streams;
  auto add = [&](const std::string& name, const std::string& data, const std::string& stream) {
    streams.emplace_back(name, stream);
    inputs->push_back(data);
  };
  for (int level : {0, 2}) {
    test::ReferenceCompressorOptions options;
    options.method_level = static_cast<int16_t>(level);
    add("reference compressor alice " + std::to_string(level), alice.substr(0, 70000),
        test::reference_compress(alice.substr(0, 70000), options));
  }
  add("reference compressor jpeg", jpeg.substr(0, 40000),
      test::reference_compress(jpeg.substr(0, 40000), {}));
  test::TestEncoderOptions b;
  b.table = test::TestEncoderOptions::alternate;
  b.block_tokens = 700;
  add("test encoder urls, alternating tables", urls.substr(0, 120000),
      test::test_encode(urls.substr(0, 120000), b));
  test::TestEncoderOptions reuse;
  reuse.reuse_codes = true;
  reuse.block_tokens = 2000;
  add("test encoder alice, codes reused", alice, test::test_encode(alice, reuse));
  return streams;
}

TEST_F(DecoderDifferentialTest, ValidStreams) {
  std::vector<std::string> inputs;
  const auto streams = valid_streams(&inputs);
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(streams[i].first);
    SetUp();
    both(streams[i].second, static_cast<uint32_t>(inputs[i].size()));
    // And once more shorter, and longer than the data (the stream runs out into 0xFF bytes).
    both(streams[i].second, static_cast<uint32_t>(inputs[i].size() / 3));
    both(streams[i].second, static_cast<uint32_t>(inputs[i].size() + 50000));
  }
}

TEST_F(DecoderDifferentialTest, MutatedStreams) {
  std::vector<std::string> inputs;
  const auto streams = valid_streams(&inputs);
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    const size_t which = random() % streams.size();
    std::string stream = streams[which].second;
    const uint32_t size = static_cast<uint32_t>(inputs[which].size());
    SCOPED_TRACE(streams[which].first + ", round " + std::to_string(round));
    const int kind = static_cast<int>(random() % 5);
    const size_t near_start = std::min<size_t>(stream.size(), 600);
    for (int k = 0, n = 1 + static_cast<int>(random() % 4); k < n; ++k) {
      // Most damage goes into the headers, where the tables are.
      const size_t at = (random() % 2 ? random() % near_start : random() % stream.size());
      if (kind == 0) stream[at] = static_cast<char>(stream[at] ^ (1 << (random() % 8)));
      else if (kind == 1) stream[at] = static_cast<char>(random());
      else if (kind == 2) stream.resize(at);
      else if (kind == 3) stream.insert(at, 1, static_cast<char>(random()));
      else stream.erase(at, 1 + random() % 3);
      if (stream.empty()) break;
    }
    // A fresh run now and then; otherwise the codes and window of the last member stay.
    if (round % 7 == 0) SetUp();
    both(stream, size);
    if (HasFatalFailure()) return;
  }
}

TEST_F(DecoderDifferentialTest, RandomStreams) {
  std::mt19937 random(99);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string stream(random() % 200, 0);
    for (auto& c : stream) c = static_cast<char>(random());
    // Headers that announce tables, with and without codes kept from before.
    if (!stream.empty() && round % 2 == 0) stream[0] = static_cast<char>(0x01 | (stream[0] & 0xFE));
    const uint32_t size = static_cast<uint32_t>(random() % 70000);
    both(stream, size);
    if (HasFatalFailure()) return;
  }
}

// A header with the literal code but no position code leaves the code-length code in the
// small tables, and positions are decoded with it (codes up to 16 bits, so through its tree).
TEST_F(DecoderDifferentialTest, PositionsThroughTheCodeLengthCode) {
  std::vector<uint8_t> cl(19);
  for (int t = 0; t < 17; ++t) cl[t] = static_cast<uint8_t>(t < 16 ? t + 1 : 16);
  std::vector<uint8_t> lit(511);
  for (int c = 'a'; c < 'a' + 7; ++c) lit[c] = 4;
  for (int c = 256; c <= 264; ++c) lit[c] = 4;
  std::mt19937 random(5);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    test::BitWriter w;
    w.put(round % 3 == 0 ? 0x49 : 0x09, 8);  // block flags: literal code only (table B or A)
    test::put_small_code(w, cl, true);      // code-length code, lengths 1 to 16
    w.put(265, 9);                          // literal/length count
    for (int i = 0; i < 265;) {
      if (lit[i] != 0) {
        w.put_code(cl, 3 + lit[i]);  // one length
        ++i;
        continue;
      }
      int run = 0;
      while (i + run < 265 && lit[i + run] == 0) ++run;
      if (run >= 19) {
        run = std::min(run, 274);
        w.put_code(cl, 2);                              // zero run
        w.put(static_cast<uint32_t>(run - 19), 8);
      } else if (run >= 3) {
        w.put_code(cl, 1);                              // zero run
        w.put(static_cast<uint32_t>(run - 3), 4);
      } else {
        run = 1;
        w.put_code(cl, 3);                              // length 0
      }
      i += run;
    }
    std::string stream = w.finish();
    for (int k = 0; k < 3000; ++k) stream.push_back(static_cast<char>(random()));
    if (round % 10 == 9) SetUp();
    both(stream, 1 + static_cast<uint32_t>(random() % 40000));
    if (HasFatalFailure()) return;
  }
}

// ---- Codes loaded again and again: blocks that load the same tables, tables that change
// every block, codes longer than the lookups, codes kept across members, and codes in force
// beside lengths that were refused.

// Lengths that fill the code space: `runs` of {length, count}, given to the symbols of
// `order` first and then to the others from the start.
std::vector<uint8_t> code_of(size_t n, std::vector<std::pair<int, int>> runs,
                             const std::vector<int>& order = {}) {
  std::vector<int> symbols = order;
  for (int s = 0; s < static_cast<int>(n); ++s)
    if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(s);
  std::vector<uint8_t> lengths(n);
  size_t k = 0;
  for (auto [length, count] : runs)
    for (int i = 0; i < count; ++i) lengths[static_cast<size_t>(symbols[k++])] = static_cast<uint8_t>(length);
  return lengths;
}

struct Codes {
  std::vector<uint8_t> lit, pos;
  bool table_b = false;
};

// A block: flags, the codes `c` (per the flags), then `tokens` random symbols of the codes
// with random extra bits (literals only for a negative count), and the end of block. Returns
// the bytes the tokens produce.
uint32_t put_block(test::BitWriter& w, const Codes& c, uint8_t flags, int tokens,
                   std::mt19937& random) {
  uint32_t produced = 0;
  const bool literals_only = tokens < 0;
  tokens = literals_only ? -tokens : tokens;
  w.put(flags, 8);  // block flags
  if ((flags & 0x01) && (flags & 0x08)) test::put_literal_lengths(w, c.lit);
  int used = 0;
  for (uint8_t l : c.pos) used += l != 0;
  if ((flags & 0x01) && (flags & 0x10)) {
    if (used == 1) {
      w.put(0, 5);  // position code: count 0...
      w.put(static_cast<uint32_t>(std::find(c.pos.begin(), c.pos.end(), 1) - c.pos.begin()), 5);  // ... one symbol
    } else {
      test::put_small_code(w, c.pos, false);
    }
  }
  std::vector<int> lit_symbols, pos_symbols;
  for (int s = 0; s < (literals_only ? 256 : 511); ++s)
    if (c.lit[s] != 0 && s != 256) lit_symbols.push_back(s);
  for (int p = 0; p < 29; ++p)
    if (c.pos[p] != 0) pos_symbols.push_back(p);
  const bool b = (flags & 0x41) == 0x41;
  for (int t = 0; t < tokens && !lit_symbols.empty(); ++t) {
    const int s = lit_symbols[random() % lit_symbols.size()];
    w.put_code(c.lit, s);  // a literal or a length symbol
    if (s < 257) {
      produced += 1;
      continue;
    }
    const int g = s - 257;
    const uint32_t extra = g < length_groups ? random() & ((1u << length_extra_bits[g]) - 1) : 0;
    if (g < length_groups) w.put(extra, length_extra_bits[g]);
    produced += min_match + (g < length_groups ? length_base[g] : length_base[length_groups]) + extra;
    if (pos_symbols.empty()) continue;
    const int p = pos_symbols[random() % pos_symbols.size()];
    if (used > 1) w.put_code(c.pos, p);  // one symbol takes no bits
    const int groups = b ? position_groups_b : position_groups_a;
    if (p < groups) w.put(random(), b ? position_extra_bits_b[p] : position_extra_bits_a[p]);
  }
  if (c.lit[256] != 0) w.put_code(c.lit, 256);  // end of block
  w.align();
  return produced;
}

TEST_F(DecoderDifferentialTest, CodesLoadedAgainAndAgain) {
  const Codes short_codes{code_of(511, {{8, 1}, {9, 510}}), code_of(29, {{4, 3}, {5, 26}})};
  const Codes long_codes{
      code_of(511, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {14, 7}, {15, 498}},
              {'e', 't', 257, 256, 'a', 262}),
      code_of(29, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1},
                   {10, 1}, {11, 1}, {15, 14}, {16, 4}},
              {3, 0, 24, 21, 28}),
      true};
  const Codes text{code_of(511, {{4, 8}, {5, 8}, {6, 8}, {7, 8}, {8, 8}, {9, 8}, {10, 16}},
                           {' ', 'e', 't', 'a', 'o', 256, 257, 258, 'i', 'n', 's', 'h', 'r', 259, 260, 261,
                            262, 263, 264, 265, 'd', 'l', 'u', 'c', 'm', 'w', 'f', 'g', 'y', 'p', 'b',
                            'v', 'k', 266, 267, 268, 269, 270, 271, 272}),
                   code_of(29, {{3, 4}, {4, 8}}), false};
  Codes one_symbol_position = text;
  one_symbol_position.pos = code_of(29, {{0, 0}});
  one_symbol_position.pos[7] = 1;  // sent as the one-symbol form, decoded without bits
  Codes two_symbols = text;
  two_symbols.lit = code_of(511, {{1, 2}}, {'q', 256});
  Codes refused = text;
  refused.lit = text.lit;
  refused.lit['e'] = 0;  // the code space is no longer filled
  auto space = [](const std::vector<uint8_t>& lengths) {
    uint32_t sum = 0;
    for (uint8_t l : lengths) sum += l != 0 ? 65536u >> l : 0;
    return sum;
  };
  for (const Codes* c : std::vector<const Codes*>{&short_codes, &long_codes, &text, &two_symbols}) {
    ASSERT_EQ(space(c->lit), 65536u);
    ASSERT_EQ(space(c->pos), 65536u);
  }
  ASSERT_NE(space(refused.lit), 65536u);
  const std::vector<const Codes*> all = {&short_codes, &long_codes, &text, &one_symbol_position,
                                         &two_symbols};
  struct Row {
    const char* name;
    // Members, each a list of blocks: {codes, flags, tokens}.
    std::vector<std::vector<std::tuple<const Codes*, uint8_t, int>>> members;
  };
  const Row rows[] = {
      {"the same tables every block",
       {{{&short_codes, 0x19, 3}, {&short_codes, 0x19, 3}, {&short_codes, 0x19, 3},
         {&short_codes, 0x19, 200}}}},
      {"codes longer than the lookups",
       {{{&long_codes, 0x59, 500}, {&long_codes, 0x59, 500}, {&long_codes, 0x00, 500}}}},
      {"tables that change every block",
       {{{&short_codes, 0x19, 5}, {&text, 0x19, 5}, {&long_codes, 0x59, 5}, {&two_symbols, 0x19, 5},
         {&one_symbol_position, 0x59, 5}, {&text, 0x19, 5}, {&short_codes, 0x59, 300}}}},
      {"the position code alone, and the literal code alone",
       {{{&text, 0x19, 50}, {&long_codes, 0x51, 50}, {&text, 0x11, 50}, {&long_codes, 0x09, 50},
         {&text, 0x49, 50}, {&text, 0x00, 50}}}},
      // Positions decoded through the code-length code, which changes with the literal code.
      {"the literal code alone, twice",
       {{{&long_codes, 0x09, 100}, {&text, 0x09, 100}, {&short_codes, 0x09, 100},
         {&short_codes, 0x09, 100}}}},
      {"codes kept from member to member",
       {{{&text, 0x19, 100}}, {{&text, 0x00, 100}}, {{&long_codes, 0x59, 100}}, {{&text, 0x40, 100}}}},
      // A refused code-length code leaves its lengths beside the table of the last code read;
      // the same lengths later stand beside another table.
      {"refused small-code lengths beside two tables",
       {{{&text, 0x19, 60}, {nullptr, 0x19, 0}},
        {{&text, 0x00, -60}, {&refused, 0x19, 0}},
        {{nullptr, 0x19, 0}},
        {{&text, 0x00, 200}}}},
      {"refused lengths beside the codes in force",
       {{{&text, 0x19, 100}}, {{&refused, 0x19, 0}}, {{&text, 0x00, 300}}, {{&text, 0x19, 100}},
        {{&refused, 0x19, 0}}, {{&refused, 0x19, 0}}, {{&text, 0x11, 300}}}},
  };
  std::mt19937 random(31);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    for (size_t m = 0; m < row.members.size(); ++m) {
      SCOPED_TRACE("member " + std::to_string(m));
      test::BitWriter w;
      uint32_t produced = 0;
      for (auto [codes, flags, n] : row.members[m]) {
        if (codes == nullptr) {  // a code-length code of lengths 1, 1, 1: refused
          w.put(flags, 8);  // block flags
          w.put(3, 5);      // count 3
          for (int k = 0; k < 3; ++k) w.put(1, 3);  // length 1
          continue;
        }
        produced += put_block(w, *codes, flags, n, random);
      }
      // One byte more than the blocks produce: the header after the last block is read.
      std::string stream = w.finish();
      for (int k = 0; k < 64; ++k) stream.push_back(static_cast<char>(random()));
      both(stream, produced + 1);
      if (HasFatalFailure()) return;
    }
  }
  // Random flags and payloads over the same codes, member after member.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    test::BitWriter w;
    const uint8_t flags_of[] = {0x19, 0x59, 0x09, 0x11, 0x00, 0x40, 0x51, 0x49};
    uint32_t produced = 0;
    for (int k = 0; k < 6; ++k)
      produced += put_block(w, *all[random() % all.size()], flags_of[random() % 8],
                            static_cast<int>(random() % 40), random);
    both(w.finish(), 1 + random() % (produced + 2));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ox2
