// The product's compressor against the slow reference reading: the same packed bytes and the
// same progress text for every input, level and buffer size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_io.h"
#include "codec/compressor.h"
#include "codec/huffman.h"
#include "codec/match_finder.h"
#include "support/archive_builder.h"
#include "support/codec_events.h"
#include "support/compress_fixture.h"
#include "support/corpus.h"
#include "support/reference_codec.h"

namespace ox2::test {
namespace {

struct Sizes {
  uint16_t window_size = 32730;
  uint16_t hash_size = 16384;
  uint16_t haf_size = 16384;
};

struct Packed {
  std::string bytes;
  std::string console;
  uint32_t crc = 0;
  uint32_t bytes_read = 0;
  uint32_t packed_size = 0;
};

// A compressor object as the add command drives it: CRC on input, progress reported, from a
// source to a sink; the fixture's compressor, or one of the given sizes.
Packed product_compress(const std::string& input, int16_t level, const Sizes* sizes = nullptr) {
  std::unique_ptr<Compressor> own;
  if (sizes) {
    own = make_compressor({sizes->window_size, sizes->hash_size, sizes->haf_size});
    EXPECT_NE(own, nullptr);
    if (own == nullptr) return {};
  }
  Compressor& c = sizes ? *own : fixture_compressor();
  MemorySource source({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  std::vector<uint8_t> out;
  MemorySink sink(out);
  ConsoleText console;
  const CompressResult r = compress(c, source, &sink, static_cast<uint32_t>(input.size()), level,
                                    true, &console);
  Packed result;
  result.bytes.assign(out.begin(), out.end());
  result.console = console.text;
  result.crc = r.crc;
  result.bytes_read = r.bytes_read;
  result.packed_size = static_cast<uint32_t>(r.packed_count);
  EXPECT_EQ(r.status, CodecStatus::ok);
  return result;
}

// Where the two streams part, with what the bytes around there hold.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  std::ostringstream text;
  text << "first differing byte at offset " << i << " (sizes " << a.size() << " and " << b.size()
       << ")";
  auto hex = [](const std::string& s, size_t at) {
    std::ostringstream h;
    for (size_t k = at; k < std::min(s.size(), at + 8); ++k)
      h << std::hex << ((static_cast<unsigned>(static_cast<uint8_t>(s[k])) >> 4) & 0xF)
        << (static_cast<unsigned>(static_cast<uint8_t>(s[k])) & 0xF) << ' ';
    return h.str();
  };
  size_t from = i >= 4 ? i - 4 : 0;
  text << "; product from " << from << ": " << hex(a, from) << "; reference: " << hex(b, from);
  return text.str();
}

void expect_same(const std::string& input, int16_t level, const Sizes* sizes = nullptr) {
  ReferenceCompressorOptions options;
  options.method_level = level;
  if (sizes) {
    options.window_size = sizes->window_size;
    options.hash_size = sizes->hash_size;
    options.haf_size = sizes->haf_size;
  }
  std::string reference_console;
  std::string reference = reference_compress(input, options, &reference_console);
  Packed product = product_compress(input, level, sizes);
  if (product.bytes != reference) {
    // Tell a different parse from a broken stream.
    ReferenceDecoder decoder;
    bool decodes = decoder.decode(product.bytes, static_cast<uint32_t>(input.size())) == input;
    ADD_FAILURE() << first_difference(product.bytes, reference) << "; the product's stream "
                  << (decodes ? "decodes to the input" : "does not decode to the input");
  }
  EXPECT_EQ(product.console, reference_console);
  EXPECT_EQ(product.packed_size, reference.size());
  EXPECT_EQ(product.bytes_read, input.size());
  EXPECT_EQ(product.crc, crc32_of(input));
}

// ---- Inputs ----

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Words from a small vocabulary with random bytes mixed in.
std::string text(size_t size, uint32_t seed) {
  static const char* words[] = {"the ",   "quick ",  "brown ",   "fox ",    "jumps ",
                                "over ",  "lazy ",   "dog ",     "\n",      "archive ",
                                "member ", "window ", "offset ", "length ", "block "};
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < size) {
    uint32_t r = random() % 18;
    if (r < 15) s += words[r];
    else s += static_cast<char>('a' + random() % 26);
  }
  s.resize(size);
  return s;
}

// Runs, short periods and long repeated stretches with a few changed bytes.
std::string repetitive(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < size) {
    switch (random() % 4) {
      case 0: s += std::string(1 + random() % 600, static_cast<char>(random())); break;
      case 1: {
        std::string unit = random_bytes(1 + random() % 5, random());
        for (int k = random() % 200; k > 0; --k) s += unit;
        break;
      }
      case 2:
        if (s.size() > 10) {
          size_t from = random() % s.size();
          size_t length = std::min<size_t>(s.size() - from, 3 + random() % 400);
          std::string piece = s.substr(from, length);
          if (!piece.empty()) piece[random() % piece.size()] ^= 0x20;
          s += piece;
        }
        break;
      default: s += random_bytes(1 + random() % 30, random()); break;
    }
  }
  s.resize(size);
  return s;
}

const int16_t all_levels[] = {0, 1, 2, 3, -1, -3, -33};

// ---- Tests ----

TEST(CompressorDifferential, SizesAroundBlockAndWindowEdges) {
  // 14504 literals fill a first block of a small member; 1760 the first block of a large one.
  const size_t sizes[] = {0,     1,     2,     3,     4,     255,   256,   257,   258,
                          511,   1760,  1761,  14503, 14504, 14505, 14513, 16383, 16384,
                          16385, 23999, 24000, 24001, 32474, 32729, 32730, 32731, 32768,
                          32986, 32987, 49152, 65535, 65536, 65537};
  for (int16_t level : all_levels) {
    for (size_t size : sizes) {
      for (int kind = 0; kind < 3; ++kind) {
        uint32_t seed = static_cast<uint32_t>(size * 7 + kind);
        std::string input = kind == 0 ? random_bytes(size, seed)
                            : kind == 1 ? text(size, seed)
                                        : repetitive(size, seed);
        SCOPED_TRACE("level " + std::to_string(level) + " size " + std::to_string(size) +
                     (kind == 0 ? " random" : kind == 1 ? " text" : " repetitive"));
        expect_same(input, level);
      }
    }
  }
}

TEST(CompressorDifferential, LongerInputs) {
  struct Row {
    const char* name;
    std::string input;
  } rows[] = {
      {"random 200000", random_bytes(200000, 1)},
      {"text 300000", text(300000, 2)},
      {"repetitive 300000", repetitive(300000, 3)},
      {"zeros 100000", std::string(100000, '\0')},
      {"one byte value 70000", std::string(70000, 'x')},
      // After the short first block, blocks of matches only: 256 zero lengths before symbol 256.
      {"one byte value 400000", std::string(400000, 'x')},
  };
  for (const Row& row : rows) {
    for (int16_t level : all_levels) {
      SCOPED_TRACE(std::string(row.name) + " level " + std::to_string(level));
      expect_same(row.input, level);
    }
  }
}

TEST(CompressorDifferential, CorpusFiles) {
  std::vector<std::string> names;
  for (const std::string& path : corpus_paths()) names.push_back(std::filesystem::path(path).filename().string());
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    std::string input = corpus_file(name);
    for (int16_t level : all_levels) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      expect_same(input, level);
    }
  }
}

// Members one after the other through one compressor, each against the reference's fresh one:
// what a member leaves in the chains and the window must never be offered to the next. Each
// follows one that filled the window with strings it shares (some at positions it reaches,
// some beyond its end), and one runs after the window's sizes changed.
TEST(CompressorDifferential, MembersAfterOneAnother) {
  const std::string filled = text(60000, 11) + repetitive(20000, 12);
  const std::string shared = filled.substr(40000, 3000);
  const struct Row {
    const char* name;
    std::string input;
  } rows[] = {
      {"the window filled", filled},
      {"its strings, short", shared.substr(0, 300)},
      {"its strings, then others", shared + text(5000, 13)},
      {"others, then its strings far in", text(20000, 14) + shared},
      {"nothing", ""},
      {"one byte", "t"},
      {"the same again", filled},
      {"a run", std::string(5000, 'e')},
  };
  for (int16_t level : {int16_t{0}, int16_t{2}, int16_t{-3}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " level " + std::to_string(level));
      expect_same(row.input, level);
    }
  }
  // Smaller sizes, set on the compressor that has just run a member with a string at a
  // position beyond the new window's end: that position must not count as a live one of the
  // new window, where its age would say it is (the string is left in the window too, past
  // what the next member clears).
  const std::string unique = "#ZQXJKV-only-here-";
  const Sizes smaller{8182, 2048, 4096};
  std::string before = random_bytes(9000, 15);
  before.replace(smaller.window_size + 100, unique.size(), unique);
  expect_same(before, 0);
  Compressor& c = fixture_compressor();
  ASSERT_TRUE(set_compressor_sizes(c, {smaller.window_size, smaller.hash_size, smaller.haf_size}));
  const std::string after = random_bytes(7000, 16) + unique + random_bytes(50, 17);
  ReferenceCompressorOptions options;
  options.window_size = smaller.window_size;
  options.hash_size = smaller.hash_size;
  options.haf_size = smaller.haf_size;
  MemorySource source({reinterpret_cast<const uint8_t*>(after.data()), after.size()});
  std::vector<uint8_t> out;
  MemorySink sink(out);
  ConsoleText console;
  (void)compress(c, source, &sink, static_cast<uint32_t>(after.size()), 0, true, &console);
  EXPECT_EQ(std::string(out.begin(), out.end()), reference_compress(after, options, nullptr));
  reset_fixture_compressor();
}

// Levels whose search limit wraps in 16 bits (32 gives 32768, 64 gives 0 and so 1) and the
// smallest limits of -qN.
TEST(CompressorDifferential, ExtremeLevels) {
  const int16_t levels[] = {31, 32, 33, 63, 64, 65, -32, -100, -32768};
  std::string input = text(40000, 5) + repetitive(30000, 6);
  for (int16_t level : levels) {
    SCOPED_TRACE("level " + std::to_string(level));
    expect_same(input, level);
  }
}

// A literal/length tree deeper than 16 in the first block: both length repairs must agree.
TEST(CompressorDifferential, DeepLiteralTree) {
  std::string input = deep_literal_tree_input();
  ReferenceCompressStats stats;
  reference_compress(input, {}, nullptr, nullptr, &stats);
  ASSERT_EQ(stats.deep_tree_repairs, 1);
  ASSERT_EQ(stats.literal_code_repairs, 1);
  for (int16_t level : all_levels) {
    SCOPED_TRACE("level " + std::to_string(level));
    expect_same(input, level);
  }
}

// The sizes that memory retries leave: offsets, chains and blocks follow them.
TEST(CompressorDifferential, SmallerBuffers) {
  struct Row {
    Sizes sizes;
  } rows[] = {
      {{16365, 8192, 8192}}, {{8182, 4096, 6144}}, {{4091, 1024, 3072}}, {{2045, 512, 2048}},
  };
  std::string input = text(60000, 8) + repetitive(40000, 9) + random_bytes(5000, 10);
  for (const Row& row : rows) {
    for (int16_t level : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{-3}}) {
      SCOPED_TRACE("window " + std::to_string(row.sizes.window_size) + " level " +
                   std::to_string(level));
      expect_same(input, level, &row.sizes);
    }
  }
}

// A five-byte string whose long chain it shares with a frequent string of another bucket:
// the walk along it meets thousands of strangers before the older entries of its own. With
// the default limit those entries are examined; with a limit of 10, newer entries of the
// bucket push them out of reach.
TEST(CompressorDifferential, LongChainSharedWithAFrequentString) {
  const std::string own = "QRSTU";
  auto key = [](const std::string& five) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < 5; ++i) bytes |= uint64_t{static_cast<uint8_t>(five[i])} << (8 * i);
    return long_hash_of(bytes);
  };
  std::mt19937 random(11);
  std::string frequent;
  do {
    frequent.clear();
    for (int i = 0; i < 5; ++i) frequent += static_cast<char>('a' + random() % 26);
  } while (key(frequent) != key(own));

  std::string input = own + "0123456789";           // the old entry of the walked chain
  for (int i = 0; i < 12; ++i) input += "QRSx" + random_bytes(6, random());  // newer, same bucket
  for (int i = 0; i < 3000; ++i) input += frequent + random_bytes(2, random());
  input += "QRSTv" + random_bytes(4, random());      // four bytes: on to the long chain
  input += own + "0123456789";
  for (int16_t level : {int16_t{0}, int16_t{-3}, int16_t{1}}) {
    SCOPED_TRACE("level " + std::to_string(level));
    expect_same(input, level);
  }
}

// The same one level down: an eight-byte string whose deep chain it shares with a frequent
// string of another bucket. A newer entry of eight bytes leads the walk onto the deep
// chain, through the frequent string's entries, to the old entry of eighteen bytes.
TEST(CompressorDifferential, DeepChainSharedWithAFrequentString) {
  const std::string own = "QRSTUVWX";
  auto key = [](const std::string& eight) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < 8; ++i) bytes |= uint64_t{static_cast<uint8_t>(eight[i])} << (8 * i);
    return deep_hash_of(bytes);
  };
  std::mt19937 random(12);
  std::string frequent;
  do {
    frequent.clear();
    for (int i = 0; i < 8; ++i) frequent += static_cast<char>('a' + random() % 26);
  } while (key(frequent) != key(own));

  std::string input = own + "0123456789";           // the old entry of the walked chain
  for (int i = 0; i < 12; ++i) input += "QRSx" + random_bytes(6, random());  // newer, same bucket
  for (int i = 0; i < 3000; ++i) input += frequent + random_bytes(2, random());
  input += own + "v" + random_bytes(4, random());   // eight bytes: on to the deep chain
  input += own + "0123456789";
  for (int16_t level : {int16_t{0}, int16_t{-3}, int16_t{1}}) {
    SCOPED_TRACE("level " + std::to_string(level));
    expect_same(input, level);
  }
}

// The Huffman builder alone, on frequency tables that make deep and tied trees.
TEST(CompressorDifferential, HuffmanCodes) {
  std::vector<std::vector<uint16_t>> tables;
  std::vector<uint16_t> fibonacci = {1, 1};
  while (fibonacci.size() < 25)
    fibonacci.push_back(static_cast<uint16_t>(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]));
  tables.push_back(fibonacci);
  std::vector<uint16_t> spread(511, 0);
  for (size_t i = 0; i < fibonacci.size(); ++i) spread[i * 20] = fibonacci[i];
  tables.push_back(spread);
  std::mt19937 random(12);
  for (int t = 0; t < 300; ++t) {
    size_t n = t % 3 == 0 ? 511 : t % 3 == 1 ? 19 : 30;
    std::vector<uint16_t> freq(n, 0);
    int mode = t % 5;
    for (uint16_t& f : freq) {
      uint32_t r = random();
      if (mode == 0) f = static_cast<uint16_t>(r % 4 == 0 ? 0 : r % 50);     // ties
      else if (mode == 1) f = static_cast<uint16_t>(r % 2 == 0 ? 1 : 0);     // all equal
      else if (mode == 2) f = static_cast<uint16_t>(1u << (r % 14));         // skewed
      else if (mode == 3) f = static_cast<uint16_t>(r % 8 == 0 ? r % 3000 : 0);
      else f = static_cast<uint16_t>(r % 16384);
    }
    tables.push_back(freq);
  }
  tables.push_back({0, 0, 0});
  tables.push_back({0, 5, 0});
  for (size_t t = 0; t < tables.size(); ++t) {
    for (int max_length : {16, 15}) {
      SCOPED_TRACE("table " + std::to_string(t) + " limit " + std::to_string(max_length));
      const std::vector<uint16_t>& freq = tables[t];
      int n = static_cast<int>(freq.size());
      std::vector<uint16_t> product_freq(2 * n, 0);
      std::copy(freq.begin(), freq.end(), product_freq.begin());
      std::vector<uint8_t> len(n, 0xEE);
      std::vector<uint16_t> code(n, 0xEEEE);
      HuffmanScratch scratch;
      uint16_t root =
          build_huffman_code(scratch, n, product_freq.data(), len.data(), code.data(), max_length);
      ReferenceHuffmanCode reference = reference_build_huffman_code(freq, max_length);
      EXPECT_EQ(len, reference.lengths);
      EXPECT_EQ(code, reference.codes);
      EXPECT_EQ(root, reference.result);
    }
  }
}

}  // namespace
}  // namespace ox2::test
