// Match finder: the longest earlier string in the circular window that agrees with the text
// at a position, among the live entries of its three-byte hash bucket, at most search_limit
// of them counted from the newest, nearer candidates winning ties.
//
// The buckets are those of hash_at, with their live counts qsize. A walk of a bucket visits
// entries whose first three bytes differ from the searched ones, and entries that cannot
// beat a long match found already. To skip both, every position is also linked into two
// chains of finer hashes: one of its first three bytes, one of its first five. A search walks
// the first, moves to the second once it holds a match of five bytes or more (any longer
// candidate agrees on those five), and, when the bucket holds more live entries than
// search_limit, stops at the first entry of the same three bytes whose rank in the bucket
// lies beyond them. It finds exactly what the walk of the bucket's own chain finds.
//
// Positions are inserted in window order, one per step, and once the window is full every
// step retires the oldest: so while the parser stands at p, the positions before it are the
// ones inserted, the last of them p - 1, and the live ones are the last insert_count of them
// (insert_count grows by one per step up to window_size - 256, as the live part does). A
// position's age, its distance behind p - 1, tells whether it is live. A walk along a chain
// sees ages grow; a link to a position inserted again since shows as an age that does not
// grow or is not live, and beyond such a link nothing is live.
#pragma once
#include <bit>
#include <cstdint>

#include "codec/bits.h"
#include "codec/stream.h"

namespace ox2 {

constexpr uint16_t max_window_size = 32730;
constexpr uint16_t max_hash_size = 16384;
constexpr unsigned window_mirror = 256;  // positions 0-255 repeat from window_size upward
constexpr unsigned max_match_length = 255;
constexpr unsigned long_prefix = 5;      // bytes that the long chain's entries share
constexpr unsigned chain_hash_bits = 16;
constexpr uint16_t no_entry = 0xFFFF;    // a chain's end

// Set by alloc_compressor_memory (or the tests' set_compressor_sizes), read by the compressor.
extern uint16_t window_size;  // positions of the circular window and entries of queue
extern uint16_t hash_size;    // buckets: a power of two, 512 to 16384
extern uint16_t* queue;       // per position: the position before it in its short chain
extern uint16_t* hash_head;   // per bucket: positions inserted into it so far (modulo 2^16)
extern int16_t* qsize;        // per bucket: how many of its entries, newest first, are live

extern uint16_t search_limit;  // most bucket entries one search examines, 1 to 65535
extern uint16_t insert_count;  // positions inserted in the member, held at window_size - 256

// Result of find_match, and the parser's decision for the current position.
extern int match_length;        // 0, or 3 to 255
extern unsigned match_offset;   // distance minus one; left alone by a search that finds nothing

// Decisions the parser took ahead of time (length 0: none pending).
struct PendingMatch {
  int length;
  unsigned offset;
};
extern PendingMatch one_ahead;
extern PendingMatch two_ahead;

// The finer chains (match_finder.cc).
extern uint16_t short_head[1u << chain_hash_bits];  // newest position of each short chain
extern uint16_t long_head[1u << chain_hash_bits];   // newest position of each long chain
extern uint16_t long_link[max_window_size];         // per position: as queue, for its long chain
extern uint16_t bucket_rank[max_window_size];       // per position: hash_head of its bucket then
extern uint16_t last_inserted;                      // the position inserted last

// The match finder's state as the encode loop keeps it, in locals: the tables are reached
// through pointers that could alias the globals, which would otherwise be reloaded after
// every store.
struct MatchFinder {
  uint16_t* queue;
  uint16_t* hash_head;
  int16_t* qsize;
  unsigned window_size;
  unsigned hash_mask;
  unsigned search_limit;
  unsigned insert_cap;  // window_size - 256
  unsigned insert_count;   // also the number of live positions
  unsigned last_inserted;  // set by the caller before a search: the parser's position - 1
};

inline MatchFinder match_finder_state() {
  return {queue,       hash_head,     qsize,         window_size,   hash_size - 1u,
          search_limit, window_size - window_mirror, insert_count, last_inserted};
}

inline void keep_match_finder_state(const MatchFinder& m) {
  insert_count = static_cast<uint16_t>(m.insert_count);
  last_inserted = static_cast<uint16_t>(m.last_inserted);
}

// The hashes of the string at q, from its first eight bytes read at once (little-endian).
inline uint64_t bytes_at(unsigned q) { return load_le64(window + q); }

inline unsigned bucket_of(const MatchFinder& m, uint64_t bytes) {
  unsigned x = static_cast<unsigned>(bytes) & 0xFFFF;  // first byte + 256 x second
  x = (x >> 1) | ((x & 1) << 15);
  return (x ^ (static_cast<unsigned>(bytes >> 16) & 0xFF)) & m.hash_mask;
}

inline unsigned short_hash_of(uint64_t bytes) {
  return (static_cast<uint32_t>(bytes & 0xFFFFFF) * 2654435761u) >> (32 - chain_hash_bits);
}

inline unsigned long_hash_of(uint64_t bytes) {
  uint64_t key = bytes << (64 - 8 * long_prefix);
  return static_cast<unsigned>((key * 0x9E3779B97F4A7C15ull) >> (64 - chain_hash_bits));
}

inline unsigned hash_at(const MatchFinder& m, unsigned q) { return bucket_of(m, bytes_at(q)); }

inline uint32_t prefix_at(unsigned q) { return load_le32(window + q) & 0xFFFFFF; }

[[gnu::always_inline]] inline void insert_position(MatchFinder& m, unsigned p) {
  const uint64_t bytes = bytes_at(p);
  const unsigned h = bucket_of(m, bytes);
  const uint16_t rank = m.hash_head[h];
  bucket_rank[p] = rank;
  m.hash_head[h] = static_cast<uint16_t>(rank + 1);
  m.qsize[h] = static_cast<int16_t>(m.qsize[h] + 1);
  const unsigned s = short_hash_of(bytes);
  m.queue[p] = short_head[s];
  short_head[s] = static_cast<uint16_t>(p);
  const unsigned l = long_hash_of(bytes);
  long_link[p] = long_head[l];
  long_head[l] = static_cast<uint16_t>(p);
}

// Called for the position about to receive the next input byte, before it is written: once
// the window is full, the oldest inserted position leaves the live part of its bucket.
[[gnu::always_inline]] inline void retire_position(MatchFinder& m, unsigned q) {
  if (m.insert_count >= m.insert_cap) {
    unsigned h = hash_at(m, q);
    m.qsize[h] = static_cast<int16_t>(m.qsize[h] - 1);
  } else {
    m.insert_count += 1;
  }
}

// The word compare reads up to 258 bytes from a position below window_size.
static_assert(max_window_size + 258 <= window_bytes);

// Length of agreement of two strings whose first three bytes agree, at most 255.
inline unsigned agreement(const uint8_t* a, const uint8_t* b) {
  for (unsigned k = 3; k < max_match_length; k += 8) {
    uint64_t x = load_le64(a + k) ^ load_le64(b + k);
    if (x != 0) {
      unsigned len = k + static_cast<unsigned>(std::countr_zero(x)) / 8;
      return len < max_match_length ? len : max_match_length;
    }
  }
  return max_match_length;
}

// One search in progress: the chains are walked one entry per call of walk_step, so that
// two searches can take turns and their chains' loads overlap.
struct Search {
  unsigned q;             // the position searched (below window_size)
  unsigned n;             // the bucket entries examined, counted from the newest
  bool ranked;            // the bucket holds more live entries than n
  bool active;
  uint32_t prefix;        // q's first three bytes
  uint16_t newest_rank;   // rank of the bucket's newest entry
  const uint16_t* link;   // the chain walked: short, then long
  unsigned c;             // the entry to examine next
  int previous_age;
  unsigned best_length;   // below 3: nothing found
  unsigned best_position;
};

// Starts the search for the string at p (p up to window_size + 1 stands for p - window_size).
[[gnu::always_inline]] inline Search start_search(const MatchFinder& m, unsigned p) {
  Search s;
  s.q = p >= m.window_size ? p - m.window_size : p;
  const uint64_t bytes = bytes_at(s.q);
  const unsigned h = bucket_of(m, bytes);
  const int count = m.qsize[h];
  s.ranked = static_cast<unsigned>(count) > m.search_limit;
  s.n = s.ranked ? m.search_limit : static_cast<unsigned>(count);
  s.prefix = static_cast<uint32_t>(bytes & 0xFFFFFF);
  s.newest_rank = static_cast<uint16_t>(m.hash_head[h] - 1);
  s.link = m.queue;
  s.c = short_head[short_hash_of(bytes)];
  s.active = count > 0 && s.c != no_entry;
  s.previous_age = -1;
  s.best_length = 2;
  s.best_position = 0;
  return s;
}

// Examines one entry. An entry that is not live, or that the chain reaches without growing
// older, ends the search. With `ranked`, so does the first entry with q's three bytes whose
// rank in the bucket lies beyond the n examined (all older ones lie beyond too). A candidate
// that differs at the best length so far cannot be longer; only a strictly longer one
// replaces the best, so the nearer one wins ties. Once the best agrees on four bytes, only
// candidates that agree with q on five can beat it: they are all in q's long chain, older than
// the entry just examined (a newer one would have been found), so the walk starts again at
// the newest entry of that chain; from a match of five bytes on, the best's own long chain is
// q's, and the walk goes on along it.
template <bool ranked>
[[gnu::always_inline]] inline void walk_step(const MatchFinder& m, Search& s) {
  const unsigned c = s.c;
  const unsigned last = m.last_inserted;
  const int age = static_cast<int>(last >= c ? last - c : last + m.window_size - c);
  if (age <= s.previous_age || age >= static_cast<int>(m.insert_count)) {
    s.active = false;
    return;
  }
  s.previous_age = age;
  const uint8_t* wc = window + c;
  const uint8_t* wq = window + s.q;
  if constexpr (ranked) {
    if ((load_le32(wc) & 0xFFFFFF) == s.prefix &&
        static_cast<uint16_t>(s.newest_rank - bucket_rank[c]) >= s.n) {
      s.active = false;
      return;
    }
  }
  if (wc[s.best_length] == wq[s.best_length] && (load_le32(wc) & 0xFFFFFF) == s.prefix &&
      c != s.q) {
    unsigned len = agreement(wc, wq);
    if (len > s.best_length) {
      s.best_length = len;
      s.best_position = c;
      if (len == max_match_length) {
        s.active = false;
        return;
      }
      if (len + 1 == long_prefix && s.link != long_link) {
        s.link = long_link;
        s.c = long_head[long_hash_of(bytes_at(s.q))];
        s.previous_age = -1;
        if (s.c == no_entry) s.active = false;
        return;
      }
      if (len >= long_prefix) s.link = long_link;
    }
  }
  s.c = s.link[c];
  if (s.c == no_entry) s.active = false;
}

[[gnu::always_inline]] inline void walk_step(const MatchFinder& m, Search& s) {
  if (s.ranked)
    walk_step<true>(m, s);
  else
    walk_step<false>(m, s);
}

// The search's result as find_match gives it: length 0 or 3 to 255, and the offset only
// when a match was found.
inline void finish_search(const MatchFinder& m, const Search& s, int& length, unsigned& offset) {
  length = 0;
  if (s.best_length >= 3) {
    length = static_cast<int>(s.best_length);
    offset = s.q > s.best_position ? s.q - s.best_position - 1
                                   : s.q + m.window_size - s.best_position - 1;
  }
}

// Sets length (0, or 3 to 255) and, when a match is found, offset (distance minus one) for
// the string at p; p up to window_size + 1 stands for p - window_size.
[[gnu::always_inline]] inline void find_match(const MatchFinder& m, unsigned p, int& length,
                                              unsigned& offset) {
  Search s = start_search(m, p);
  if (s.ranked) {
    while (s.active) walk_step<true>(m, s);
  } else {
    while (s.active) walk_step<false>(m, s);
  }
  finish_search(m, s, length, offset);
}

// Two searches at once, taking turns; the same results as one after the other.
[[gnu::always_inline]] inline void find_two_matches(const MatchFinder& m, unsigned p1,
                                                    unsigned p2, int& length1, unsigned& offset1,
                                                    int& length2, unsigned& offset2) {
  Search a = start_search(m, p1);
  Search b = start_search(m, p2);
  while (a.active && b.active) {
    walk_step(m, a);
    walk_step(m, b);
  }
  while (a.active) walk_step(m, a);
  while (b.active) walk_step(m, b);
  finish_search(m, a, length1, offset1);
  finish_search(m, b, length2, offset2);
}

// The same operations on the process-wide state.
unsigned hash_at(unsigned q);
void insert_position(unsigned p);
void retire_position(unsigned q);
void find_match(unsigned p);  // sets match_length and match_offset

// All bucket counts to 0, the chains empty, no pending decisions: the start of a member.
void reset_match_finder();

}  // namespace ox2
