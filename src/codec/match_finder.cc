#include "codec/match_finder.h"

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
      if (age <= previous || age >= static_cast<int>(m.insert_count) || chains.node[c].chain != chain ||
          static_cast<uint16_t>(newest_rank - chains.node[c].rank) >= n)
        break;
      previous = age;
    }
    if (previous > oldest) oldest = previous;
  }
  return oldest + 1;
}

void reset_match_finder(MatchFinderState& s) {
  std::memset(s.qsize, 0, sizeof(int16_t) * s.hash_size);
  std::memset(s.tables.short_head, 0xFF, sizeof s.tables.short_head);
  std::memset(s.tables.long_head, 0xFF, sizeof s.tables.long_head);
  s.last_inserted = 0;
}

}  // namespace ox2
