#include "codec/match_finder.h"

#include <bit>
#include <cstring>

#include "codec/bits.h"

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

// The word compare reads up to 258 bytes from a position below window_size.
static_assert(max_window_size + 258 <= window_bytes);

void find_match(unsigned p) {
  match_length = 0;
  const unsigned ws = window_size;
  const unsigned q = p >= ws ? p - ws : p;
  const unsigned h = hash_at(q);
  int n = qsize[h];
  if (n <= 0) return;
  if (n > search_limit) n = search_limit;

  const uint8_t* wq = window + q;
  const uint32_t head = load_le32(wq) & 0xFFFFFF;
  const uint16_t* chain = queue;
  unsigned best = 2;  // below 3: nothing found yet
  unsigned best_c = 0;
  unsigned c = hash_head[h];
  do {
    const uint8_t* wc = window + c;
    // A candidate that differs at the best length so far cannot be longer; the test comes
    // first because it rejects most candidates. Every entry visited counts toward the limit.
    if (wc[best] == wq[best] && c != q && (load_le32(wc) & 0xFFFFFF) == head) {
      unsigned len = max_match_length;
      for (unsigned k = 3; k < max_match_length; k += 8) {
        uint64_t x = load_le64(wc + k) ^ load_le64(wq + k);
        if (x != 0) {
          len = k + static_cast<unsigned>(std::countr_zero(x)) / 8;
          break;
        }
      }
      if (len > max_match_length) len = max_match_length;
      if (len > best) {
        best = len;
        best_c = c;
        if (len == max_match_length) break;
      }
    }
    c = chain[c];
  } while (--n > 0);

  if (best >= 3) {
    match_length = static_cast<int>(best);
    unsigned back = q >= best_c + 1 ? q - best_c - 1 : q + ws - best_c - 1;
    match_offset = back;
  }
}

void reset_match_finder() {
  std::memset(qsize, 0, sizeof(int16_t) * hash_size);
  one_ahead = {0, 0};
  two_ahead = {0, 0};
}

}  // namespace ox2
