#include "codec/match_finder.h"

#include <bit>
#include <cstring>

namespace ox2 {

uint16_t window_size = max_window_size;
uint16_t hash_size = max_hash_size;
uint16_t* queue = nullptr;
uint16_t* hash_head = nullptr;
int16_t* qsize = nullptr;
uint16_t search_limit = 128;
uint16_t insert_count = 0;
int match_length = 0;
unsigned match_offset = 0;
PendingMatch one_ahead = {0, 0};
PendingMatch two_ahead = {0, 0};
uint16_t short_head[1u << chain_hash_bits];
uint16_t long_head[1u << chain_hash_bits];
uint16_t long_link[max_window_size];
uint16_t bucket_rank[max_window_size];
uint16_t last_inserted = 0;
uint16_t live_entries = 0;

namespace {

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

struct Best {
  unsigned length;  // below 3: nothing found
  unsigned position;
};

// Walks the chains from the newest entry of q's short chain. With `ranked`, the bucket h has
// more live entries than the n that a search examines: an entry with q's three bytes whose
// rank lies beyond them ends the walk (all older ones lie beyond too). Otherwise every live
// entry of the bucket counts.
template <bool ranked>
Best walk(unsigned q, unsigned h, unsigned n) {
  const unsigned ws = window_size;
  const unsigned last = last_inserted;
  const unsigned live = live_entries;
  const uint8_t* wq = window + q;
  const uint32_t prefix = prefix_at(q);
  const uint16_t newest_rank = static_cast<uint16_t>(hash_head[h] - 1);
  Best best = {2, 0};

  const uint16_t* link = queue;
  int previous_age = -1;
  for (unsigned c = short_head[short_hash(q)]; c != no_entry; c = link[c]) {
    const int age = static_cast<int>(last >= c ? last - c : last + ws - c);
    if (age <= previous_age || age >= static_cast<int>(live)) break;
    previous_age = age;
    const uint8_t* wc = window + c;
    if constexpr (ranked) {
      if ((load_le32(wc) & 0xFFFFFF) != prefix) continue;
      if (static_cast<uint16_t>(newest_rank - bucket_rank[c]) >= n) break;
    }
    // A candidate that differs at the best length so far cannot be longer.
    if (wc[best.length] != wq[best.length]) continue;
    if constexpr (!ranked) {
      if ((load_le32(wc) & 0xFFFFFF) != prefix) continue;
    }
    if (c == q) continue;
    unsigned len = agreement(wc, wq);
    if (len > best.length) {
      best = {len, c};
      if (len == max_match_length) break;
      if (len >= long_prefix) link = long_link;
    }
  }
  return best;
}

}  // namespace

void find_match(unsigned p) {
  match_length = 0;
  const unsigned ws = window_size;
  const unsigned q = p >= ws ? p - ws : p;
  const unsigned h = hash_at(q);
  const int count = qsize[h];
  if (count <= 0) return;
  Best best = count > search_limit ? walk<true>(q, h, search_limit)
                                   : walk<false>(q, h, static_cast<unsigned>(count));
  if (best.length >= 3) {
    match_length = static_cast<int>(best.length);
    match_offset = q > best.position ? q - best.position - 1 : q + ws - best.position - 1;
  }
}

void reset_match_finder() {
  std::memset(qsize, 0, sizeof(int16_t) * hash_size);
  std::memset(short_head, 0xFF, sizeof short_head);
  std::memset(long_head, 0xFF, sizeof long_head);
  live_entries = 0;
  last_inserted = 0;
  one_ahead = {0, 0};
  two_ahead = {0, 0};
}

}  // namespace ox2
