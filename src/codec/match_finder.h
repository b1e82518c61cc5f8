// Match finder: the longest earlier string in the circular window that agrees with the text
// at a position, among the live entries of its three-byte hash bucket, at most search_limit
// of them counted from the newest, nearer candidates winning ties.
//
// The buckets are those of hash_at, with their live counts qsize. A walk of a bucket visits
// entries whose first three bytes differ from the searched ones, and entries that cannot
// beat a long match found already. To skip both, every position is also linked into two
// finer chains. Its short chain lies inside its bucket and holds only the strings of the
// bucket that a second hash of the three bytes puts there; its long chain holds the strings
// that share its first five bytes (and a few others of the same hash). Every position keeps
// its rank in its bucket (the bucket's insertions before it), so a walk stops at the first
// entry of the bucket that lies beyond the ones a walk of the bucket's own chain would
// examine. A search walks the short chain, moves to the long one once it holds a match of
// four bytes or more (a longer candidate agrees on five), and finds exactly what the walk
// of the bucket's chain finds.
//
// Positions are inserted in window order, one per step, and once the window is full every
// step retires the oldest: so while the parser stands at p, the positions before it are the
// ones inserted, the last of them p - 1, and the live ones are the last insert_count of them
// (insert_count grows by one per step up to window_size - 256, as the live part does). A
// position's age, its distance behind p - 1, tells whether it is live. A walk along a chain
// sees ages grow; a link to a position inserted again since, or a chain's end, shows as an
// age that does not grow or is not live, and beyond such a link nothing is live.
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
// A link to no_entry shows as a negative age, which ends every walk.
static_assert(2 * max_window_size < no_entry);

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
extern uint16_t short_chain[max_window_size];       // per position: its short chain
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
  unsigned short_shift;  // bits of a short chain's number below its bucket's
  unsigned search_limit;
  unsigned insert_cap;  // window_size - 256
  unsigned insert_count;   // also the number of live positions
  unsigned last_inserted;  // set by the caller before a search: the parser's position - 1
};

inline MatchFinder match_finder_state() {
  return {queue,
          hash_head,
          qsize,
          window_size,
          hash_size - 1u,
          chain_hash_bits - static_cast<unsigned>(std::countr_zero(hash_size)),
          search_limit,
          window_size - window_mirror,
          insert_count,
          last_inserted};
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

// A short chain lies inside one bucket: its number is the bucket's, with the top bits of a
// second hash of the same three bytes below it, which part the strings sharing the bucket.
inline unsigned short_chain_of(const MatchFinder& m, uint64_t bytes, unsigned bucket) {
  const uint32_t mixed = static_cast<uint32_t>(bytes & 0xFFFFFF) * 2654435761u;
  return (bucket << m.short_shift) | (mixed >> (32 - m.short_shift));
}

inline unsigned long_hash_of(uint64_t bytes) {
  const uint64_t key = bytes << (64 - 8 * long_prefix);
  return static_cast<unsigned>((key * 0x9E3779B97F4A7C15ull) >> (64 - chain_hash_bits));
}

inline unsigned hash_at(const MatchFinder& m, unsigned q) { return bucket_of(m, bytes_at(q)); }

[[gnu::always_inline]] inline void insert_position(MatchFinder& m, unsigned p) {
  const uint64_t bytes = bytes_at(p);
  const unsigned h = bucket_of(m, bytes);
  const uint16_t rank = m.hash_head[h];
  bucket_rank[p] = rank;
  m.hash_head[h] = static_cast<uint16_t>(rank + 1);
  m.qsize[h] = static_cast<int16_t>(m.qsize[h] + 1);
  const unsigned s = short_chain_of(m, bytes, h);
  short_chain[p] = static_cast<uint16_t>(s);
  m.queue[p] = short_head[s];
  short_head[s] = static_cast<uint16_t>(p);
  const unsigned l = long_hash_of(bytes);
  long_link[p] = long_head[l];
  long_head[l] = static_cast<uint16_t>(p);
}

// Called for the position about to receive the next input byte, before it is written: once
// the window is full, the oldest inserted position leaves the live part of its bucket. Its
// three bytes are still those it was inserted with (the writes since went to the other
// positions), so its bucket is the one its short chain lies in.
inline unsigned retiring_bucket(const MatchFinder& m, unsigned q) {
  return short_chain[q] >> m.short_shift;
}

[[gnu::always_inline]] inline void retire_position(MatchFinder& m, unsigned q) {
  if (m.insert_count >= m.insert_cap) {
    unsigned h = retiring_bucket(m, q);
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
  bool active;
  bool on_long_chain;     // the walk has moved from q's short chain to its long one
  uint32_t prefix;        // q's first three bytes
  uint16_t newest_rank;   // rank of the bucket's newest entry
  unsigned bucket;
  int age_limit;          // entries this old or older are not examined
  unsigned strangers;     // entries of other strings met on the long chain
  unsigned c;             // the entry to examine next
  int previous_age;
  unsigned best_length;   // below 3: nothing found
  unsigned best_position;
  // A candidate can beat the best only if it agrees with q on the four bytes that end at
  // the best length (on the three of the prefix while nothing is found).
  unsigned tail_at;
  uint32_t tail_mask;
  uint32_t tail;
};

inline void aim_tail(Search& s) {
  s.tail_at = s.best_length < 3 ? 0 : s.best_length - 3;
  s.tail_mask = s.best_length < 3 ? 0xFFFFFFu : 0xFFFFFFFFu;
  s.tail = load_le32(window + s.q + s.tail_at) & s.tail_mask;
}

// Starts the search for the string at p (p up to window_size + 1 stands for p - window_size).
[[gnu::always_inline]] inline Search start_search(const MatchFinder& m, unsigned p) {
  Search s;
  s.q = p >= m.window_size ? p - m.window_size : p;
  const uint64_t bytes = bytes_at(s.q);
  const unsigned h = bucket_of(m, bytes);
  const int count = m.qsize[h];
  s.n = static_cast<unsigned>(count) > m.search_limit ? m.search_limit
                                                       : static_cast<unsigned>(count);
  s.prefix = static_cast<uint32_t>(bytes & 0xFFFFFF);
  s.newest_rank = static_cast<uint16_t>(m.hash_head[h] - 1);
  s.bucket = h;
  s.age_limit = static_cast<int>(m.insert_count);
  s.strangers = 0;
  s.on_long_chain = false;
  s.c = short_head[short_chain_of(m, bytes, h)];
  s.active = count > 0 && s.c != no_entry;
  s.previous_age = -1;
  s.best_length = 2;
  s.best_position = 0;
  aim_tail(s);
  return s;
}

// The age of the oldest of the n newest entries of q's bucket, plus one: no entry of the
// bucket at least that old is examined. Found on the bucket's short chains, each walked
// while its entries are genuine (the chain's own, growing older, live) and among the n.
[[gnu::noinline]] inline int bucket_age_limit(const MatchFinder& m, const Search& s) {
  const unsigned last = m.last_inserted;
  int oldest = -1;
  const unsigned first = s.bucket << m.short_shift;
  for (unsigned chain = first; chain < first + (1u << m.short_shift); ++chain) {
    int previous = -1;
    for (unsigned c = short_head[chain]; c != no_entry; c = m.queue[c]) {
      const int age = static_cast<int>(last >= c ? last - c : last + m.window_size - c);
      if (age <= previous || age >= static_cast<int>(m.insert_count) || short_chain[c] != chain ||
          static_cast<uint16_t>(s.newest_rank - bucket_rank[c]) >= s.n)
        break;
      previous = age;
    }
    if (previous > oldest) oldest = previous;
  }
  return oldest + 1;
}

// A long chain met this many entries of other strings is walked on only as far as the age
// of the bucket's oldest examined entry: a chain that shares its hash with a frequent
// string would otherwise be walked through all of that string's entries.
constexpr unsigned strangers_before_bound = 32;

// Examines one entry. An entry that is not live, or that the chain reaches without growing
// older (a link to a position inserted again since, or the chain's end), ends the search; so
// does an entry of q's bucket whose rank lies beyond the n examined (all older ones lie
// beyond too). Every entry of q's short chain is one of its bucket; on the long chain only
// those with q's three bytes are known to be.
//
// A candidate that differs from q before the best length plus one cannot be longer; only a
// strictly longer one replaces the best, so the nearer one wins ties. Once the best agrees
// on four bytes, only candidates that agree with q on five can beat it: they are all in q's
// long chain, older than the entry just examined (a newer one would have been found on the
// short chain, which holds it), so the walk starts again at the newest entry of that chain;
// from a match of five bytes on, the best's own long chain is q's, and the walk goes on
// along it.
template <bool on_long_chain>
[[gnu::always_inline]] inline void walk_step(const MatchFinder& m, Search& s) {
  const unsigned c = s.c;
  const unsigned last = m.last_inserted;
  const int age = static_cast<int>(last >= c ? last - c : last + m.window_size - c);
  if (age <= s.previous_age || age >= s.age_limit) {
    s.active = false;
    return;
  }
  s.previous_age = age;
  const uint8_t* wc = window + c;
  const uint8_t* wq = window + s.q;
  const bool same_prefix = (load_le32(wc) & 0xFFFFFF) == s.prefix;
  if ((!on_long_chain || same_prefix) &&
      static_cast<uint16_t>(s.newest_rank - bucket_rank[c]) >= s.n) {
    s.active = false;
    return;
  }
  if (on_long_chain && !same_prefix && ++s.strangers == strangers_before_bound) {
    s.age_limit = bucket_age_limit(m, s);
    if (age >= s.age_limit) {
      s.active = false;
      return;
    }
  }
  if ((load_le32(wc + s.tail_at) & s.tail_mask) == s.tail && same_prefix && c != s.q) {
    unsigned len = agreement(wc, wq);
    if (len > s.best_length) {
      s.best_length = len;
      s.best_position = c;
      if (len == max_match_length) {
        s.active = false;
        return;
      }
      aim_tail(s);
      if (!on_long_chain && len + 1 >= long_prefix) {
        s.on_long_chain = true;
        if (len + 1 == long_prefix) {
          s.c = long_head[long_hash_of(bytes_at(s.q))];
          s.previous_age = -1;
          return;
        }
      }
    }
  }
  s.c = on_long_chain || s.on_long_chain ? long_link[c] : m.queue[c];
}

[[gnu::always_inline]] inline void walk_step(const MatchFinder& m, Search& s) {
  if (s.on_long_chain)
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
  while (s.active && !s.on_long_chain) walk_step<false>(m, s);
  while (s.active) walk_step<true>(m, s);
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
