#include "codec/match_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "codec/compressor.h"
#include "codec/compressor_state.h"
#include "support/compress_fixture.h"

namespace ox2 {
namespace {

Compressor& compressor() { return test::fixture_compressor(); }

// The bucket of the string at q as the hash of its first three bytes gives it: first byte +
// 256 x second rotated right by one bit within 16 bits, the third exclusive-ored into the low
// byte, the low bits kept.
unsigned bucket_of(uint64_t bytes, unsigned hash_mask) {
  const unsigned third = static_cast<unsigned>(bytes >> 16) & 0xFF;
  return (std::rotr(static_cast<uint16_t>(bytes), 1) ^ third) & hash_mask;
}

unsigned hash_at(const MatchFinder& m, unsigned q) {
  return bucket_of(load_le64(m.tables->window + q), m.hash_mask);
}
MatchFinderState& finder() { return state_of(compressor()).match; }

// Puts `text` at the start of a cleared window (with its mirror) and inserts the positions
// before q in order as the encode loop does (one step each, so that insert_count follows,
// up to window_size - 256): the match finder as the parser finds it at q.
MatchFinder prepare(const std::string& text, unsigned q, unsigned first_inserted = 0) {
  MatchFinderState& s = finder();
  uint8_t* const window = s.tables.window;
  std::memset(window, 0, window_bytes);
  std::memcpy(window, text.data(), text.size());
  std::memcpy(window + s.window_size, window, window_mirror);
  reset_match_finder(s);
  MatchFinder m = match_finder_state(s);
  for (unsigned p = first_inserted; p < q; ++p) {
    insert_position(m, p);
    m.last_inserted = p;
  }
  m.insert_count = std::min(q - first_inserted, m.window_size - window_mirror);
  keep_match_finder_state(s, m);
  return m;
}

struct Found {
  int length;
  unsigned offset;
};

// The search at p as the parser makes it; a search that finds nothing leaves `offset`.
Found search_at(const MatchFinder& m, unsigned p, unsigned offset) {
  Found f{0, offset};
  find_match(m, p, f.length, f.offset);
  return f;
}

Found search(const std::string& text, unsigned q, unsigned offset = 0) {
  return search_at(prepare(text, q), q, offset);
}

TEST(MatchFinder, LongestEarlierStringNearestFirst) {
  ASSERT_TRUE(set_compressor_sizes(compressor(), {32730, 16384, 16384}));
  finder().search_limit = 128;
  struct Case {
    const char* name;
    std::string text;
    unsigned q;
    Found found;
  };
  const Case cases[] = {
      {"abcabc: distance 3", "abcabc", 3, {3, 2}},
      {"no earlier occurrence", "abcdef", 3, {0, 0}},
      {"two prefixes only", "abXabY", 3, {0, 0}},
      {"equal lengths: the nearer wins", "abcdXabceYabcf", 10, {3, 4}},
      {"a longer older string beats a nearer one", "abcdXYabcQabcdZ", 10, {4, 9}},
      {"a run: one back, capped at 255", std::string(300, 'a'), 1, {255, 0}},
      {"a run reaching into the cleared window", std::string(20, 'a'), 1, {19, 0}},
      {"comparison goes on past the three bytes", "xyz0123456789-xyz0123456789+", 14, {13, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found f = search(c.text, c.q);
    EXPECT_EQ(f.length, c.found.length);
    EXPECT_EQ(f.offset, c.found.offset);
  }
}

// With a floor, only candidates longer than it count: the longest and nearest of them, or
// nothing (the offset left as it was). Text: "abcdefgh" at 0, "abcdeXYZ" at 10, "abcdQ" at
// 20, and the searched "abcdefgh" at 30.
TEST(MatchFinder, OnlyCandidatesLongerThanTheFloorCount) {
  ASSERT_TRUE(set_compressor_sizes(compressor(), {32730, 16384, 16384}));
  finder().search_limit = 128;
  const std::string text = std::string("abcdefgh..abcdeXYZ..abcdQ.....abcdefgh!");
  struct Case {
    unsigned floor;
    Found found;
  };
  const Case cases[] = {
      {2, {8, 29}},  // no floor: the longest
      {3, {8, 29}},  // from the short chain on
      {4, {8, 29}},  // the long chain alone
      {5, {8, 29}},
      {7, {8, 29}},
      {8, {0, 1234}},  // none longer than 8
      {20, {0, 1234}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("floor " + std::to_string(c.floor));
    const MatchFinder m = prepare(text, 30);
    int length = -1;
    unsigned offset = 1234;
    find_match(m, 30u, length, offset, c.floor);
    EXPECT_EQ(length, c.found.length);
    EXPECT_EQ(offset, c.found.offset);
  }
  // Below the best, the floor changes nothing: "abcdeXYZ" is the nearest of five bytes.
  const std::string five = std::string("abcdefgh..abcdeXYZ..abcdQ.....abcdeZ");
  const MatchFinder m = prepare(five, 30);
  int length = -1;
  unsigned offset = 1234;
  find_match(m, 30u, length, offset, 4);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(offset, 19u);
  find_match(m, 30u, length, offset, 3);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(offset, 19u);
}

// A search that finds nothing leaves the previous offset in place.
TEST(MatchFinder, NoMatchKeepsTheOffset) {
  ASSERT_TRUE(set_compressor_sizes(compressor(), {32730, 16384, 16384}));
  finder().search_limit = 128;
  const Found f = search("abcdef", 3, 1234);
  EXPECT_EQ(f.length, 0);
  EXPECT_EQ(f.offset, 1234u);
}

// "abc" and "`bc" fall into one bucket (the hash drops the lowest bit of the first byte).
// A search examines the newest search_limit entries of the bucket, counting those of other
// strings: here, from the newest, "`bc" at 20, "abcQ" at 10, "abcXYZW1" at 0.
TEST(MatchFinder, SearchLimitCountsEveryBucketEntry) {
  ASSERT_TRUE(set_compressor_sizes(compressor(), {32730, 16384, 16384}));
  std::string text = "abcXYZW1..0123456789abcQ.........`bc.9876abcXYZW2";
  ASSERT_EQ(text.substr(41, 3), "abc");
  const unsigned q = 41;
  const MatchFinder empty = prepare(text, 0);
  unsigned bucket = hash_at(empty, q);
  for (unsigned p = 0; p < q; ++p) {
    bool expected = p == 0 || p == 20 || p == 33;
    EXPECT_EQ(hash_at(empty, p) == bucket, expected) << p;
  }
  struct Case {
    uint16_t limit;
    Found found;
  };
  const Case cases[] = {{1, {0, 7}}, {2, {3, 20}}, {3, {7, 40}}, {128, {7, 40}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    finder().search_limit = c.limit;
    const Found f = search(text, q, 7);
    EXPECT_EQ(f.length, c.found.length);
    EXPECT_EQ(f.offset, c.found.offset);
  }
}

// The parser looks one and two positions ahead of the last position of the circle: such a
// search stands for positions 0 and 1 and its offsets stay below window_size.
TEST(MatchFinder, SearchPastTheEndOfTheCircle) {
  ASSERT_TRUE(set_compressor_sizes(compressor(), {2045, 512, 16384}));
  finder().search_limit = 128;
  std::string text(2045, '.');
  for (unsigned i = 2; i < 2045; ++i) text[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  text.replace(0, 4, "wxyz");
  text.replace(1000, 5, "wxyz!");
  struct Case {
    unsigned p;
    Found found;
  };
  const Case cases[] = {{2045, {4, 2045 - 1001}}, {2046, {3, 2045 - 1001}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    const MatchFinder m = prepare(text, 2043, 2);  // the parser stands at 2043; 254 to 2042 are live
    const Found f = search_at(m, c.p, 0);
    EXPECT_EQ(f.length, c.found.length);
    EXPECT_EQ(f.offset, c.found.offset);
  }
  test::reset_fixture_compressor();
}

// Once the window is full, every step retires its oldest position. At the end of the input
// no byte arrives, so a retired position keeps its bytes; it is never offered all the same.
// With a window of 2045 (1789 live positions), 16 bytes repeated at distance 1716 are a match,
// while at distance 1816 their first copy was retired (though never overwritten).
TEST(MatchFinder, RetiredPositionsAreNeverOffered) {
  struct Case {
    size_t distance;
    test::Token last;
  };
  const Case cases[] = {{1716, test::match(16, 1715)}, {1816, test::literal('z')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    ASSERT_TRUE(set_compressor_sizes(compressor(), {2045, 512, 16384}));
    std::string input = test::unique_trigrams(c.distance - 1);
    input[15] = 'z';
    input += '#' + input.substr(0, 16);
    test::Compressed out = test::compress_bytes(input, 0);
    std::vector<test::Token> tokens = test::last_block_tokens();
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back(), c.last);
    EXPECT_EQ(test::decompress_bytes(out.packed, static_cast<uint32_t>(input.size())), input);
  }
  test::reset_fixture_compressor();
}

// A position's bucket is taken from its short chain's low bits: for every three bytes and every
// bucket count they must be the bucket the hash of the three bytes gives, or a search would
// walk another bucket's entries. The bytes past the third must not count.
TEST(MatchFinder, BucketOfEveryPrefixIsItsShortChainsBucket) {
  for (const unsigned hash_size : {512u, 1024u, 2048u, 4096u, 8192u, 16384u}) {
    const unsigned mask = hash_size - 1;
    unsigned wrong = 0;
    for (uint64_t prefix = 0; prefix < (uint64_t{1} << 24); ++prefix) {
      const uint64_t bytes = prefix | (~prefix << 24);  // every later bit set against the prefix
      if (bucket_of(bytes, mask) != (short_chain_of(bytes) & mask) ||
          bucket_of(bytes, mask) != bucket_of(prefix, mask))
        ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "hash_size " << hash_size;
  }
}

}  // namespace
}  // namespace ox2
