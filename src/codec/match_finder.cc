#include "codec/match_finder.h"

#include <algorithm>
#include <cstring>

namespace ox2 {

int bucket_age_limit(const MatchFinder& m, unsigned h, uint16_t newest_rank, unsigned n) {
  const unsigned last = m.last_inserted;
  const MatchTables& chains = *m.tables;
  int oldest = -1;
  for (unsigned chain = h; chain < (1u << chain_hash_bits); chain += m.hash_mask + 1) {
    int previous = -1;
    for (unsigned c = chains.short_head[chain]; c != no_entry; c = chains.node[c].short_link) {
      const int age = age_behind(last, m.window_size, c);
      if (age <= previous || age >= static_cast<int>(m.insert_count) ||
          short_chain_of(load_le64(chains.window + c)) != chain ||
          static_cast<uint16_t>(newest_rank - chains.node[c].rank) >= n)
        break;
      previous = age;
    }
    if (previous > oldest) oldest = previous;
  }
  return oldest + 1;
}

namespace {

// Asks for the node of position e and its first bytes in the window ahead of their use: a
// walk knows the next position one step before it reads them, and the request survives the
// mispredicted branches that a walk takes. e may be no_entry (the address is then never
// read), so the addresses are formed as integers.
[[gnu::always_inline]] inline void prefetch_position(const MatchTables& chains, unsigned e) {
  const auto nodes = reinterpret_cast<uintptr_t>(chains.node);
  const auto window = reinterpret_cast<uintptr_t>(chains.window);
  __builtin_prefetch(reinterpret_cast<const void*>(nodes + e * sizeof(PositionNode)));
  __builtin_prefetch(reinterpret_cast<const void*>(window + e));
}

// What one search compares against, fixed for the search.
struct Search {
  const MatchFinder* m;
  const MatchTables* chains;
  const uint8_t* wq;  // the searched string in the window
  uint64_t bytes;     // its first eight bytes
  unsigned q;
  unsigned last;  // the position inserted last
  unsigned ws;
  int live;
  unsigned h;  // the bucket
  unsigned long_chain;
  unsigned deep_chain;
  unsigned n;  // bucket entries examined
  uint16_t newest_rank;
};

// The best candidate so far: candidates must be longer than len, so they agree with q on
// the four bytes at tail_at (those that end at len + 1).
struct Best {
  unsigned len;
  unsigned position;
  unsigned tail_at;
  uint32_t tail;
};

inline Best aimed(const Search& s, unsigned len, unsigned position) {
  return {len, position, len - 3, load_le32(s.wq + len - 3)};
}

// The long chain (deep: the deep chain) from c on, for candidates longer than b.len (at
// least 4; deep: at least 8). Takes and gives the best by value and stores nothing, so
// that its state stays in registers. A long walk that finds eight bytes or more goes on
// along the deep chain of the candidate found.
template <bool deep>
[[gnu::noinline]] Best walk_long(const Search& s, Best b, unsigned c, int previous_age) {
  constexpr uint64_t prefix_mask = deep ? ~uint64_t{0} : long_prefix_mask;
  const MatchTables& chains = *s.chains;
  const uint8_t* const window = chains.window;
  const uint8_t* const wq = s.wq;
  const uint64_t bytes = s.bytes;
  const unsigned last = s.last;
  const unsigned ws = s.ws;
  const unsigned q = s.q;
  const unsigned n = s.n;
  const uint16_t newest_rank = s.newest_rank;
  const unsigned own_chain = deep ? s.deep_chain : s.long_chain;
  auto link = [&](unsigned e) { return deep ? chains.node[e].deep_link : chains.node[e].long_link; };
  int age_limit = s.live;
  unsigned strangers = 0;
  for (;; c = link(c)) {
    const int age = age_behind(last, ws, c);
    if (age <= previous_age || age >= age_limit) return b;
    previous_age = age;
    prefetch_position(chains, link(c));
    const uint8_t* wc = window + c;
    const uint64_t differ = load_le64(wc) ^ bytes;
    if ((differ & 0xFFFFFF) == 0) {  // q's three bytes: an entry of the bucket
      if (static_cast<uint16_t>(newest_rank - chains.node[c].rank) >= n) return b;
      if ((differ & prefix_mask) == 0) {
        if (load_le32(wc + b.tail_at) == b.tail && c != q) {
          const unsigned len = agreement(wc, wq);
          if (len > b.len) {
            b = aimed(s, len, c);
            if (len == max_match_length) return b;
            if (!deep && len >= deep_prefix)
              return walk_long<true>(s, b, chains.node[c].deep_link, age);
          }
        }
        continue;
      }
    }
    // Other first bytes: of the same hash, or a position inserted again since into
    // another chain.
    const uint64_t first = load_le64(wc);
    if ((deep ? deep_hash_of(first) : long_hash_of(first)) != own_chain) return b;
    if (++strangers == strangers_before_bound) {
      age_limit = bucket_age_limit(*s.m, s.h, newest_rank, n);
      if (age >= age_limit) return b;
    }
  }
}

// The short chain of the bucket from its newest entry: settles 3 against 4 and hands a
// match of four bytes or more to the long chain (at once the best, when the long chain was
// walked first and held nothing longer).
[[gnu::always_inline]] inline Best walk_short(const Search& s, Best b, unsigned chain,
                                              bool long_first) {
  const MatchTables& chains = *s.chains;
  const uint8_t* const window = chains.window;
  const uint32_t prefix = static_cast<uint32_t>(s.bytes & 0xFFFFFF);
  const uint32_t first_q = load_le32(s.wq);
  int previous_age = -1;
  for (unsigned c = chains.short_head[chain];; c = chains.node[c].short_link) {
    const int age = age_behind(s.last, s.ws, c);
    if (age <= previous_age || age >= s.live) return b;
    previous_age = age;
    prefetch_position(chains, chains.node[c].short_link);
    if (static_cast<uint16_t>(s.newest_rank - chains.node[c].rank) >= s.n) return b;
    const uint8_t* wc = window + c;
    const uint32_t first = load_le32(wc);
    if ((first & 0xFFFFFF) == prefix) {
      if (c == s.q) continue;
      if (b.len < 3) {
        b.len = 3;
        b.position = c;
      }
      if (first == first_q) {  // four bytes or more
        if (long_first) {
          b.len = 4;  // the long chain holds no more
          b.position = c;
          return b;
        }
        const unsigned len = agreement(wc, s.wq);
        b = aimed(s, len, c);
        if (len == max_match_length) return b;
        if (len + 1 == long_prefix)
          return walk_long<false>(s, b, chains.long_head[s.long_chain], -1);
        if (len >= deep_prefix) return walk_long<true>(s, b, chains.node[c].deep_link, age);
        return walk_long<false>(s, b, chains.node[c].long_link, age);
      }
    } else if (short_chain_of(first) != chain) {
      return b;  // inserted again since into another chain
    }
  }
}

}  // namespace

Found walk_chains(const MatchFinder& m, unsigned q, uint64_t bytes, unsigned chain,
                  unsigned long_chain, unsigned floor) {
  const unsigned ws = m.window_size;
  const unsigned h = chain & m.hash_mask;
  // At most search_limit of the bucket's entries; those beyond its live ones end the walk by
  // their age.
  const unsigned n = m.search_limit;
  const MatchTables& chains = *m.tables;
  const uint8_t* const window = chains.window;
  const Search s = {&m,
                    &chains,
                    window + q,
                    bytes,
                    q,
                    m.last_inserted,
                    ws,
                    static_cast<int>(m.insert_count),
                    h,
                    long_chain,
                    deep_hash_of(bytes),
                    n,
                    static_cast<uint16_t>(chains.bucket[h] - 1)};
  Best b = {2, 0, 0, 0};

  const unsigned long_newest = chains.long_head[long_chain];
  if (floor >= deep_prefix) {
    b = walk_long<true>(s, aimed(s, floor, 0), chains.deep_head[s.deep_chain], -1);
  } else if (floor >= long_prefix - 1) {
    b = walk_long<false>(s, aimed(s, floor, 0), long_newest, -1);
  } else {
    if (floor == 3) b.len = 3;  // the short chain then looks for four bytes at once
    // The long chain goes first when its newest entry agrees on five bytes: a candidate of
    // five bytes or more is then likely (if that entry is no longer live, the walk ends
    // there). Bytes 1 to 4 of the aim, with the first three, are the five of the long chain.
    const bool long_first = floor < 3 && long_newest != no_entry &&
                            ((load_le64(window + long_newest) ^ bytes) & long_prefix_mask) == 0;
    if (long_first) b = walk_long<false>(s, aimed(s, long_prefix - 1, 0), long_newest, -1);
    if (!long_first || b.len < long_prefix) {
      if (long_first) b.len = 2;
      b = walk_short(s, b, chain, long_first);
    }
  }
  if (b.len <= floor) return {0, 0};
  const unsigned at = b.position;
  return {b.len, q > at ? q - at - 1 : q + ws - at - 1};
}

void reset_match_finder(MatchFinderState& s) {
  s.insert_count = 0;
  s.last_inserted = 0;
}

namespace {

// No bucket (of the first `buckets`) holds a newest position, no chain an entry.
void empty_chains(MatchTables& chains, unsigned buckets) {
  std::memset(chains.bucket, 0xFF, sizeof(uint32_t) * buckets);
  std::memset(chains.short_head, 0xFF, sizeof chains.short_head);
  std::memset(chains.long_head, 0xFF, sizeof chains.long_head);
  std::memset(chains.deep_head, 0xFF, sizeof chains.deep_head);
}

}  // namespace

void clear_match_tables(MatchFinderState& s) {
  empty_chains(s.tables, max_hash_size);
  reset_match_finder(s);
}

void catch_up_positions(MatchFinder& state, unsigned p, unsigned steps) {
  // A copy of the state, which then stays in registers, and the positions in stretches that
  // do not wrap; the live part grows by the steps, up to its cap, which no insertion reads.
  MatchFinder m = state;
  const unsigned ws = m.window_size;
  for (unsigned left = steps; left != 0;) {
    const unsigned n = std::min(left, ws - p);
    for (unsigned i = 0; i < n; ++i) insert_position(m, p + i);
    p += n;
    if (p == ws) p = 0;
    left -= n;
  }
  state.insert_count = std::min(m.insert_count + steps, m.insert_cap);
}

void rebuild_live_positions(MatchFinder& m, unsigned p, unsigned live) {
  empty_chains(*m.tables, m.hash_mask + 1);
  const unsigned ws = m.window_size;
  catch_up_positions(m, p >= live ? p - live : p + ws - live, live);
  m.insert_count = live;
}

}  // namespace ox2
