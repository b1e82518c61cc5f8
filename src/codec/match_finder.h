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
// Positions are inserted in window order and retired oldest first, so a position's age (the
// insertions since its own) is its distance behind last_inserted, and it is live exactly when
// that age is below live_entries. A walk along a chain sees ages grow; a link to a position
// inserted again since shows as an age that does not grow or is not live, and beyond such a
// link nothing is live.
#pragma once
#include <cstdint>

#include "codec/bits.h"
#include "codec/stream.h"

namespace ox2 {

constexpr uint16_t max_window_size = 32730;
constexpr uint16_t max_hash_size = 16384;
constexpr unsigned window_mirror = 256;  // positions 0-255 repeat from window_size upward
constexpr unsigned max_match_length = 255;
constexpr unsigned long_prefix = 5;      // bytes that the second chain's entries share
constexpr unsigned chain_hash_bits = 16;
constexpr uint16_t no_entry = 0xFFFF;    // a chain's end; never a live age difference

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
extern uint16_t live_entries;                       // live positions: the sum of qsize

inline unsigned hash_at(unsigned q) {
  unsigned x = window[q] | (unsigned{window[q + 1]} << 8);
  x = (x >> 1) | ((x & 1) << 15);
  return (x ^ window[q + 2]) & (hash_size - 1u);
}

inline uint32_t prefix_at(unsigned q) { return load_le32(window + q) & 0xFFFFFF; }

inline unsigned short_hash(unsigned q) {
  return (prefix_at(q) * 2654435761u) >> (32 - chain_hash_bits);
}

inline unsigned long_hash(unsigned q) {
  uint64_t key = load_le64(window + q) << (64 - 8 * long_prefix);
  return static_cast<unsigned>((key * 0x9E3779B97F4A7C15ull) >> (64 - chain_hash_bits));
}

// Everything is loaded before anything is stored: the tables are reached through pointers
// that could alias, and loads held back behind stores would wait for each other.
inline void insert_position(unsigned p) {
  const unsigned h = hash_at(p);
  const unsigned s = short_hash(p);
  const unsigned l = long_hash(p);
  const uint16_t rank = hash_head[h];
  const int16_t count = qsize[h];
  const uint16_t short_newest = short_head[s];
  const uint16_t long_newest = long_head[l];
  hash_head[h] = static_cast<uint16_t>(rank + 1);
  qsize[h] = static_cast<int16_t>(count + 1);
  bucket_rank[p] = rank;
  queue[p] = short_newest;
  short_head[s] = static_cast<uint16_t>(p);
  long_link[p] = long_newest;
  long_head[l] = static_cast<uint16_t>(p);
  last_inserted = static_cast<uint16_t>(p);
  ++live_entries;
}

// Called for the position about to receive the next input byte, before it is written: once
// the window is full, the oldest inserted position leaves the live part of its bucket.
inline void retire_position(unsigned q) {
  if (insert_count >= window_size - window_mirror) {
    unsigned h = hash_at(q);
    qsize[h] = static_cast<int16_t>(qsize[h] - 1);
    --live_entries;
  } else {
    ++insert_count;
  }
}

// The longest earlier string agreeing with the one at p (p up to window_size + 1 stands for
// p - window_size); on equal lengths the nearer candidate wins.
void find_match(unsigned p);

// All bucket counts to 0, the chains empty, no pending decisions: the start of a member.
void reset_match_finder();

}  // namespace ox2
