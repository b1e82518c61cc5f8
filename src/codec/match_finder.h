// Match finder: hash chains over three-byte prefixes of the circular window, with a count per
// bucket of the chain entries that still describe text in the window.
#pragma once
#include <cstdint>

#include "codec/stream.h"

namespace ox2 {

constexpr uint16_t max_window_size = 32730;
constexpr uint16_t max_hash_size = 16384;
constexpr unsigned window_mirror = 256;  // positions 0-255 repeat from window_size upward
constexpr unsigned max_match_length = 255;

// Set by alloc_compressor_memory (or the tests' set_compressor_sizes), read by the compressor.
extern uint16_t window_size;  // positions of the circular window and entries of queue
extern uint16_t hash_size;    // buckets: a power of two, 512 to 16384
extern uint16_t* queue;       // per position: the position inserted before it with its hash
extern uint16_t* hash_head;   // per bucket: the position inserted last
extern int16_t* qsize;        // per bucket: how many chain entries from hash_head are live

extern uint16_t search_limit;  // most chain entries one search examines, 1 to 65535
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

inline unsigned hash_at(unsigned q) {
  unsigned x = window[q] | (unsigned{window[q + 1]} << 8);
  x = (x >> 1) | ((x & 1) << 15);
  return (x ^ window[q + 2]) & (hash_size - 1u);
}

inline void insert_position(unsigned p) {
  unsigned h = hash_at(p);
  queue[p] = hash_head[h];
  hash_head[h] = static_cast<uint16_t>(p);
  qsize[h] = static_cast<int16_t>(qsize[h] + 1);
}

// Called for the position about to receive the next input byte, before it is written: once
// the window is full, the oldest inserted position leaves the live part of its chain.
inline void retire_position(unsigned q) {
  if (insert_count >= window_size - window_mirror) {
    unsigned h = hash_at(q);
    qsize[h] = static_cast<int16_t>(qsize[h] - 1);
  } else {
    ++insert_count;
  }
}

// The longest earlier string agreeing with the one at p (p up to window_size + 1 stands for
// p - window_size); on equal lengths the nearer candidate wins.
void find_match(unsigned p);

// All bucket counts to 0 and no pending decisions: the start of a member.
void reset_match_finder();

}  // namespace ox2
