#include "files/wildcard.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ox2 {

namespace {

struct ClassResult {
  bool fits;    // the character belongs to the class (after "!")
  bool closed;  // the scan stopped at a "]"
  size_t next;  // the pattern position after that "]"
};

// Tests `c` against the class that opens at pattern[at] == '['. A hit skips to the next "]",
// wherever it stands, so where the class ends can depend on the character. Bounds compare as
// signed bytes.
ClassResult match_class(const char* pattern, size_t at, signed char c) {
  size_t p = at + 1;
  bool fits = false;
  bool hit_value = true;
  if (pattern[p] == '!') {
    ++p;
    fits = true;
    hit_value = false;
  }
  while (pattern[p] != ']' && pattern[p] != '\0') {
    signed char low = static_cast<signed char>(pattern[p++]);
    signed char high = low;
    if (pattern[p] == '-') {
      ++p;
      if (pattern[p] == '\0') break;  // a range cut off by the end of the pattern holds nothing
      high = static_cast<signed char>(pattern[p++]);
    }
    if (low <= c && c <= high) {
      fits = hit_value;
      while (pattern[p] != ']' && pattern[p] != '\0') ++p;
      break;
    }
  }
  if (pattern[p] == ']') return {fits, true, p + 1};
  return {fits, false, p};
}

// The pattern positions that the name read so far can have reached, one bit each. Matching
// advances every position at once over each character of the name, so a pattern costs at most
// (name length) x (pattern length) steps whatever its stars do, with exactly the answers of
// trying every way the stars can stretch.
bool has_position(const uint64_t* bits, size_t k) { return (bits[k / 64] >> (k % 64)) & 1; }

// Sets k and every position that a run of stars starting at k reaches without reading.
void add_position(uint64_t* bits, const char* pattern, size_t k) {
  for (;;) {
    if (has_position(bits, k)) return;  // already there, and so are the positions after its stars
    bits[k / 64] |= uint64_t{1} << (k % 64);
    if (pattern[k] != '*') return;
    ++k;
  }
}

constexpr size_t inline_words = 8;  // patterns of up to 511 characters need no allocation

}  // namespace

bool wild_match(const char* name, const char* pattern) {
  const size_t end = strlen(pattern);  // the position after the last pattern character
  const size_t words = end / 64 + 1;
  uint64_t inline_bits[2 * inline_words];
  std::vector<uint64_t> heap_bits;
  uint64_t* now = inline_bits;
  if (words > inline_words) {
    heap_bits.assign(2 * words, 0);
    now = heap_bits.data();
  }
  uint64_t* next = now + words;
  memset(now, 0, words * sizeof(uint64_t));
  add_position(now, pattern, 0);
  for (; *name != '\0'; ++name) {
    const signed char c = static_cast<signed char>(*name);
    memset(next, 0, words * sizeof(uint64_t));
    bool reached = false;  // some position can still go on
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t word = now[w]; word != 0; word &= word - 1) {
        const size_t k = w * 64 + static_cast<size_t>(std::countr_zero(word));
        switch (pattern[k]) {
          case '\0':
            continue;  // the pattern is used up but the name is not
          case '*':
            add_position(next, pattern, k);
            break;
          case '?':
            add_position(next, pattern, k + 1);
            break;
          case '[': {
            ClassResult r = match_class(pattern, k, c);
            if (!r.fits) continue;
            if (!r.closed) return true;  // a class left open decides alone
            add_position(next, pattern, r.next);
            break;
          }
          default:
            if (pattern[k] != *name) continue;
            add_position(next, pattern, k + 1);
        }
        reached = true;
      }
    }
    if (!reached) return false;
    std::swap(now, next);
  }
  return has_position(now, end);
}

bool has_wildcards(const char* text) { return strpbrk(text, "*?[]") != nullptr; }

}  // namespace ox2
