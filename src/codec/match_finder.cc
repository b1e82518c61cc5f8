#include "codec/match_finder.h"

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
ChainTables chains;
uint16_t last_inserted = 0;

int bucket_age_limit(const MatchFinder& m, unsigned h, uint16_t newest_rank, unsigned n) {
  const unsigned last = m.last_inserted;
  int oldest = -1;
  for (unsigned chain = h; chain < (1u << chain_hash_bits); chain += m.hash_mask + 1) {
    int previous = -1;
    for (unsigned c = chains.short_head[chain]; c != no_entry; c = m.queue[c]) {
      const int age = age_behind(last, m.window_size, c);
      if (age <= previous || age >= static_cast<int>(m.insert_count) || chains.short_chain[c] != chain ||
          static_cast<uint16_t>(newest_rank - chains.bucket_rank[c]) >= n)
        break;
      previous = age;
    }
    if (previous > oldest) oldest = previous;
  }
  return oldest + 1;
}

unsigned hash_at(unsigned q) { return hash_at(match_finder_state(), q); }

void insert_position(unsigned p) {
  MatchFinder m = match_finder_state();
  insert_position(m, p);
  m.last_inserted = p;
  keep_match_finder_state(m);
}

void retire_position(unsigned q) {
  MatchFinder m = match_finder_state();
  retire_position(m, q);
  keep_match_finder_state(m);
}

void find_match(unsigned p) { find_match(match_finder_state(), p, match_length, match_offset); }

void reset_match_finder() {
  std::memset(qsize, 0, sizeof(int16_t) * hash_size);
  std::memset(chains.short_head, 0xFF, sizeof chains.short_head);
  std::memset(chains.long_head, 0xFF, sizeof chains.long_head);
  last_inserted = 0;
  one_ahead = {0, 0};
  two_ahead = {0, 0};
}

}  // namespace ox2
