// Match finder: the longest earlier string in the circular window that agrees with the text
// at a position, among the live entries of its three-byte hash bucket, at most search_limit
// of them counted from the newest, nearer candidates winning ties.
//
// A string's bucket is the low bits of its short chain (short_chain_of). A walk of a bucket visits
// entries whose first three bytes differ from the searched ones, and entries that cannot
// beat a long match found already. To skip both, every position is also linked into three
// finer chains. Its short chain lies inside its bucket and holds only the strings of the
// bucket that the bits the bucket leaves out put there; its long chain holds the strings
// that share its first five bytes (and a few others of the same hash), its deep chain those
// that share its first eight (and a few others of the same hash). Every position keeps
// its rank in its bucket (the bucket's insertions before it), so a walk stops at the first
// entry of the bucket that lies beyond the ones a walk of the bucket's own chain would
// examine. Every candidate of four bytes or more can be found on the long chain once one of
// four is known, and every one of five or more at once; every one of nine or more is on the
// deep chain once one of eight is known. A search walks the chain that its first entries
// point to, and finds exactly what the walk of the bucket's chain finds.
//
// Positions are inserted in window order, one per step, and once the window is full every
// step retires the oldest: so while the parser stands at p, the positions before it are the
// ones inserted, the last of them p - 1, and the live ones are the last insert_count of them
// (insert_count grows by one per step up to window_size - 256, as the live part does). A
// position's age, its distance behind p - 1, tells whether it is live. A walk along a chain
// sees ages grow. A link to a position inserted again since shows as an age that does not
// grow, or as an entry of another chain; a chain's end shows as a negative age. Beyond such
// a link nothing is live.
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
constexpr uint64_t long_prefix_mask = (uint64_t{1} << (8 * long_prefix)) - 1;
constexpr unsigned deep_prefix = 8;      // bytes that the deep chain's entries share
constexpr unsigned chain_hash_bits = 16;  // the short chains
constexpr unsigned prefix_hash_bits = 15;  // the long and deep chains
constexpr uint16_t no_entry = 0xFFFF;    // a chain's end
// A link to no_entry shows as a negative age, which ends every walk.
static_assert(2 * max_window_size < no_entry);

// What a position's insertion records: the links of its three chains and its rank in its
// bucket. Packed, so that a chain step loads one word where it would touch four arrays,
// and an insertion stores one. (Its short chain follows from its first bytes, which stay
// as they were inserted while it is live.)
struct PositionNode {
  uint16_t short_link;  // the position before it in its short chain
  uint16_t long_link;   // the position before it in its long chain
  uint16_t deep_link;   // the position before it in its deep chain
  uint16_t rank;        // hash_head of its bucket when it was inserted
};
static_assert(sizeof(PositionNode) == 8);

// The finer chains and the window, in one object, so that the inner loops reach every table
// from one base register.
struct MatchTables {
  // Positions 0 to window_size - 1 hold the text circularly; the 256 bytes from window_size
  // on mirror positions 0 to 255. Cleared at the start of every member. First, so that the
  // window and the chains share one base address (one register fewer in the walks).
  alignas(64) uint8_t window[window_bytes];
  uint16_t short_head[1u << chain_hash_bits];  // newest position of each short chain
  uint16_t long_head[1u << prefix_hash_bits];  // newest position of each long chain
  uint16_t deep_head[1u << prefix_hash_bits];  // newest position of each deep chain
  // Per bucket, in one word, so that an insertion reads and writes one: its low half counts
  // the positions inserted into it (modulo 2^16, from anywhere), its high half holds the one
  // inserted last (no_entry: none).
  uint32_t bucket[max_hash_size];
  PositionNode node[max_window_size];          // per position
};

// The match finder of one compressor. Its sizes and arrays come from the compressor's memory.
struct MatchFinderState {
  uint16_t window_size;  // positions of the circular window and entries of queue
  uint16_t hash_size;    // buckets: a power of two, 512 to 16384
  uint16_t* queue;       // window_size entries, reserved with the other tables (the short
                         // chain's links themselves are kept in tables.node)
  // Per bucket, reserved with queue: the chains keep a bucket's insertions and its newest
  // position in tables.bucket instead. No live count is kept: a position's age tells whether
  // it is live (see above), and a bucket's live entries are its newest ones up to the first
  // that is not, so that no step has a count to take away from.
  uint16_t* hash_head;
  int16_t* qsize;
  uint16_t search_limit;   // most bucket entries one search examines, 1 to 65535
  uint16_t insert_count;   // positions inserted in the member, held at window_size - 256
  uint16_t last_inserted;  // the position inserted last
  MatchTables tables;
};

// Decisions the parser took ahead of time (length 0: none pending).
struct PendingMatch {
  int length;
  unsigned offset;
};

// The match finder's state as the encode loop keeps it, in locals: the tables are reached
// through pointers that could alias the object's fields, which would otherwise be reloaded
// after every store.
struct MatchFinder {
  MatchTables* tables;
  unsigned window_size;
  unsigned hash_mask;
  unsigned search_limit;
  unsigned insert_cap;  // window_size - 256
  unsigned insert_count;   // also the number of live positions
  unsigned last_inserted;  // set by the caller before a search: the parser's position - 1
};

inline MatchFinder match_finder_state(MatchFinderState& s) {
  return {&s.tables,
          s.window_size,
          s.hash_size - 1u,
          s.search_limit,
          s.window_size - window_mirror,
          s.insert_count,
          s.last_inserted};
}

inline void keep_match_finder_state(MatchFinderState& s, const MatchFinder& m) {
  s.insert_count = static_cast<uint16_t>(m.insert_count);
  s.last_inserted = static_cast<uint16_t>(m.last_inserted);
}

// The hashes of the string at q, from its first eight bytes read at once (little-endian).
inline uint64_t bytes_at(const MatchFinder& m, unsigned q) {
  return load_le64(m.tables->window + q);
}

// The short chain: the bucket's hash before it is cut to hash_size, all 16 bits of it, its
// top two bits mixed with the third byte's lowest two. The hash_size bits of the bucket are
// kept, so a short chain lies inside one bucket; the strings that share the bucket are
// parted by the bits it leaves out (in text, the second byte's top bit, always 0, would
// part nothing without the third byte's).
inline unsigned short_chain_of(uint64_t bytes) {
  const unsigned third = static_cast<unsigned>(bytes >> 16) & 0xFF;
  // first byte + 256 x second, rotated right by one bit within 16 bits
  const unsigned x = std::rotr(static_cast<uint16_t>(bytes), 1);
  // third x 0x4001 puts the third byte at bit 0 and its lowest two bits at bits 14 and 15
  return (x ^ (third * 0x4001u)) & 0xFFFF;
}
static_assert(max_hash_size <= 1u << 14);

inline unsigned long_hash_of(uint64_t bytes) {
  const uint64_t key = bytes << (64 - 8 * long_prefix);
  return static_cast<unsigned>((key * 0x9E3779B97F4A7C15ull) >> (64 - prefix_hash_bits));
}

inline unsigned deep_hash_of(uint64_t bytes) {
  return static_cast<unsigned>((bytes * 0xD6E8FEB86659FD93ull) >> (64 - prefix_hash_bits));
}

// How far e lies behind `last` (the position inserted last) around a circle of ws positions:
// 0 to ws - 1 for a position, negative for no_entry.
inline int age_behind(unsigned last, unsigned ws, unsigned e) {
  const int behind = static_cast<int>(last) - static_cast<int>(e);
  return behind < 0 ? behind + static_cast<int>(ws) : behind;  // a conditional move
}

// The string at a position (below window_size) as the chains know it: its first eight
// bytes, its short chain (which holds its bucket in its low bits), its long chain and its
// deep chain. Worked out once for the position the parser stands at, for its search and its
// insertion.
struct Keys {
  uint64_t bytes;
  unsigned chain;
  unsigned long_chain;
  unsigned deep_chain;
};

[[gnu::always_inline]] inline Keys keys_at(const MatchFinder& m, unsigned q) {
  const uint64_t bytes = bytes_at(m, q);
  return {bytes, short_chain_of(bytes), long_hash_of(bytes), deep_hash_of(bytes)};
}

// The part of an insertion past the bucket's word: p, of the given rank in its bucket, becomes
// the newest entry of its chains.
[[gnu::always_inline]] inline void link_position(MatchFinder& m, unsigned p, const Keys& k,
                                                 uint16_t rank) {
  MatchTables& chains = *m.tables;
  const unsigned s = k.chain;
  const unsigned l = k.long_chain;
  const unsigned d = k.deep_chain;
  chains.node[p] = {chains.short_head[s], chains.long_head[l], chains.deep_head[d], rank};
  chains.short_head[s] = static_cast<uint16_t>(p);
  chains.long_head[l] = static_cast<uint16_t>(p);
  chains.deep_head[d] = static_cast<uint16_t>(p);
}

[[gnu::always_inline]] inline void insert_position(MatchFinder& m, unsigned p, const Keys& k) {
  uint32_t& bucket = m.tables->bucket[k.chain & m.hash_mask];
  const uint16_t rank = static_cast<uint16_t>(bucket);
  bucket = ((rank + 1u) & 0xFFFF) | (p << 16);
  link_position(m, p, k, rank);
}

[[gnu::always_inline]] inline void insert_position(MatchFinder& m, unsigned p) {
  insert_position(m, p, keys_at(m, p));
}

// Called once per step, before the position about to receive the next input byte is written:
// once the window is full, the oldest inserted position leaves the live part, which its age
// shows from then on; until then the live part grows.
[[gnu::always_inline]] inline void retire_position(MatchFinder& m) {
  if (m.insert_count < m.insert_cap) m.insert_count += 1;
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

// A long chain met this many entries of other strings is walked on only as far as the age
// of the bucket's oldest examined entry: a chain that shares its hash with a frequent
// string would otherwise be walked through all of that string's entries.
constexpr unsigned strangers_before_bound = 32;

// The age of the oldest of the n newest entries of bucket h (whose newest has rank
// `newest_rank`), plus one: no entry of the bucket at least that old is examined. Found on
// the bucket's short chains, each walked while its entries are genuine (the chain's own,
// growing older, live) and among the n.
int bucket_age_limit(const MatchFinder& m, unsigned h, uint16_t newest_rank, unsigned n);

// Sets length (0, or 3 to 255) and, when a match is found, offset (distance minus one) for
// the string at p; p up to window_size + 1 stands for p - window_size. Out of line, so that
// the walk keeps its state in registers.
//
// An entry that is not live, or that the chain reaches without growing older, ends a walk;
// so does one that the chain reaches though it was inserted again since into another chain
// (the chain then holds nothing live beyond it), and an entry of the bucket whose rank lies
// beyond the n examined (all older ones lie beyond too). Every entry of the short chain is
// one of the bucket; on the long chain only those with q's three bytes are known to be.
//
// A candidate can beat the best only if it agrees with q on the four bytes that end at the
// best length plus one (on the three of the prefix while nothing is found); only a strictly
// longer one replaces the best, so the nearer one wins ties. Every candidate of five bytes
// or more is in q's long chain. Walked first, that chain settles the search if it holds one;
// otherwise the short chain decides between 3 and 4, and its first 4 ends the walk. Walked
// second, it takes over once the short chain holds a match of four bytes or more: the
// candidates that can beat it are all older than the entry just examined (a newer one would
// have been found on the short chain, which holds it), so the walk starts at the newest
// entry of the long chain, or, from a match of five bytes on, goes on along the best's own
// long chain, which is q's. The same holds one level down: once the best is eight bytes or
// more, the candidates that can beat it share q's first eight bytes, and the walk goes on
// along the best's own deep chain, which is q's.
//
// A search that only needs to know whether q has a candidate longer than `floor` (3 or more)
// starts with that best: from 4 on, every such candidate is in the long chain, from 8 on in
// the deep chain.
struct Found {
  unsigned length;  // 0: nothing (longer than the floor)
  unsigned offset;
};

Found walk_chains(const MatchFinder& m, unsigned q, uint64_t bytes, unsigned chain,
                  unsigned long_chain, unsigned floor);

// Whether bucket h holds a live entry: its newest one is live (if that position was inserted
// again since, into another bucket, the answer is yes and the walk finds nothing).
[[gnu::always_inline]] inline bool bucket_is_live(const MatchFinder& m, unsigned h) {
  const int age = age_behind(m.last_inserted, m.window_size, m.tables->bucket[h] >> 16);
  return static_cast<unsigned>(age) < m.insert_count;  // a negative age: no entry
}

// The search at q (below window_size) whose keys are known; a bucket without live entries
// needs no walk. With a floor of 3 or more only longer candidates count: length stays 0 (and
// offset as it was) when there is none.
[[gnu::always_inline]] inline void find_match(const MatchFinder& m, unsigned q, const Keys& k,
                                              int& length, unsigned& offset,
                                              unsigned floor = 2) {
  length = 0;
  if (bucket_is_live(m, k.chain & m.hash_mask)) {
    const Found found = walk_chains(m, q, k.bytes, k.chain, k.long_chain, floor);
    if (found.length >= 3) {
      length = static_cast<int>(found.length);
      offset = found.offset;
    }
  }
}

[[gnu::always_inline]] inline void find_match(const MatchFinder& m, unsigned p, int& length,
                                              unsigned& offset, unsigned floor = 2) {
  const unsigned q = p >= m.window_size ? p - m.window_size : p;
  find_match(m, q, keys_at(m, q), length, offset, floor);
}

// The start of a member: nothing is live. The chains keep what the last member left in them:
// its positions are never offered, as no insertion of this member has made them live (a
// position the member has not reached yet is older than every live one, and one it has
// reached was inserted again, into the chains of its new bytes, which a walk checks).
void reset_match_finder(MatchFinderState& s);

// Every chain and bucket empty: for new sizes, under which a position of the old ones could
// look live.
void clear_match_tables(MatchFinderState& s);

// The match finder as the parse has it while it stands at p with `live` positions live (the
// ones before p, p - 1 the newest), from the window alone: the buckets and chains are emptied
// and the live positions inserted again in order. Their bytes in the window are those
// they were inserted with, so every search from here finds what it would have found.
void rebuild_live_positions(MatchFinder& m, unsigned p, unsigned live);

// A match finder rebuilt (or caught up) at p brought to where the parse stands `steps`
// positions later, the window having gone on without it: each position is inserted and the
// step taken. The positions inserted must all still be live, steps at most
// window_size - 256.
void catch_up_positions(MatchFinder& m, unsigned p, unsigned steps);

}  // namespace ox2
