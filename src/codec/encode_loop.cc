#include "codec/encode_loop.h"

#include "codec/bit_output.h"
#include "codec/block_encoder.h"
#include "codec/match_finder.h"
#include "codec/stream.h"
#include "base/settings.h"

namespace ox2 {

int estimate_literal_bits(unsigned f, unsigned t) {
  if (f == 0) return 16;
  int bits = 0;
  for (; f <= t; t >>= 1) ++bits;
  return bits;
}

namespace {

// The parser's decision for the current position and its pending decisions, in locals.
struct Parser {
  int length;  // match_length
  unsigned offset;  // match_offset
  PendingMatch one;
  PendingMatch two;
};

inline int literal_estimate(const TokenBuffer& t, unsigned q) {
  return estimate_literal_bits(literal_freq[window[q]], t.literal_total);
}

inline int gain3(const TokenBuffer& t, unsigned q, unsigned d) {
  return literal_estimate(t, q) + literal_estimate(t, q + 1) / 2 -
         (static_cast<int>(t.position_groups[d]) + 1);
}

inline int gain4(const TokenBuffer& t, unsigned q, unsigned d) {
  return literal_estimate(t, q) + literal_estimate(t, q + 1) -
         static_cast<int>(t.position_groups[d]) + 8;
}

// The lazy evaluation: a pending decision is taken as it stands; otherwise the match at p
// (short ones only if they beat their literals) is weighed against the matches one and two
// positions ahead.
[[gnu::always_inline]] inline void select(const MatchFinder& m, const TokenBuffer& t, Parser& s,
                                         unsigned p, const Keys& keys, bool look_ahead,
                                         bool look_two_ahead) {
  if (s.two.length != 0) {
    s.length = 0;
    s.one = s.two;
    s.two = {0, 0};
    return;
  }
  if (s.one.length != 0) {
    s.length = s.one.length;
    s.offset = s.one.offset;
    s.one = {0, 0};
    return;
  }
  find_match(m, p, keys, s.length, s.offset);
  if (s.length < 3) {
    s.length = 0;
    return;
  }
  if ((s.length == 3 && gain3(t, p, s.offset) < 0) ||
      (s.length == 4 && gain4(t, p, s.offset) < 0)) {
    s.length = 0;
    return;
  }
  if (s.length == static_cast<int>(max_match_length) || !look_ahead) return;

  const int l0 = s.length;
  const unsigned d0 = s.offset;
  if (look_two_ahead) {
    // A search that finds nothing leaves the offset as the one before left it.
    int l1, l2;
    unsigned d1 = d0, d2;
    find_match(m, p + 1, l1, d1);
    find_match(m, p + 2, l2, d2);
    if (l2 == 0) d2 = d1;
    s.one = {l1, d1};
    s.two = {l2 > 253 ? 253 : l2, d2};
    s.length = l2;
    s.offset = d2;
  } else {
    // Only a longer match one ahead changes the decision, and nothing else is kept of it.
    find_match(m, p + 1, s.length, s.offset, static_cast<unsigned>(l0));
    s.one = {s.length, s.offset};
    s.two = {0, 0};
  }
  if (s.two.length > s.one.length && s.two.length > l0 + 1 && gain3(t, p, d0) <= 1 &&
      gain3(t, p + 1, s.one.offset) <= 1) {
    s.length = 0;
    s.one = {0, 0};
    return;
  }
  if (s.one.length > l0) {
    s.length = 0;
    s.two = {0, 0};
    return;
  }
  s.length = l0;
  s.offset = d0;
  s.one = {0, 0};
  s.two = {0, 0};
}

Parser parser_state() { return {match_length, match_offset, one_ahead, two_ahead}; }

void keep_parser_state(const Parser& s) {
  match_length = s.length;
  match_offset = s.offset;
  one_ahead = s.one;
  two_ahead = s.two;
}

}  // namespace

int match3_gain(unsigned q, unsigned d) { return gain3(token_buffer_state(), q, d); }

int match4_gain(unsigned q, unsigned d) { return gain4(token_buffer_state(), q, d); }

void select_match(unsigned p) {
  Parser s = parser_state();
  const MatchFinder m = match_finder_state();
  select(m, token_buffer_state(), s, p, keys_at(p), method_level >= 0, search_limit > 300);
  keep_parser_state(s);
}

namespace {

// Where the encode loop stands: the input stream's read_byte on local copies of its
// position (fill_input runs exactly where read_byte would call it, so the progress display
// comes at the same moments), the write position w, the current position p and the bytes
// of look-ahead.
struct Cursor {
  const uint8_t* next;
  int32_t left;
  unsigned w;
  unsigned p;
  int lookahead;

  int next_byte() {
    if (--left >= 0) [[likely]]
      return *next++;
    input_left = left;
    int c = fill_input();
    next = input_next;
    left = input_left;
    return c;
  }
};

// One step forward: the position about to be written leaves the live window, the next
// input byte (if one arrives) goes there and into the mirror, and both positions advance.
[[gnu::always_inline]] inline void step(MatchFinder& m, Cursor& at) {
  retire_position(m, at.w);
  int c = at.next_byte();
  if (c >= 0) [[likely]] {
    window[at.w] = static_cast<uint8_t>(c);
    if (at.w < window_mirror) window[at.w + m.window_size] = static_cast<uint8_t>(c);
  } else {
    --at.lookahead;
  }
  if (++at.w == m.window_size) at.w = 0;
  if (++at.p == m.window_size) at.p = 0;
}

// The steps over a match of `len` bytes, inserting every position but the last. Kept out
// of line with its own copies of the state, which then fit in registers. Once the window is
// full and the input buffer holds a byte for every step, the steps need none of the checks
// for the filling window or the end of the input.
[[gnu::noinline]] void step_over(MatchFinder& state, Cursor& cursor, int len) {
  MatchFinder m = state;
  Cursor at = cursor;
  if (m.insert_count >= m.insert_cap && at.left >= len) {
    int16_t* const counts = m.qsize;
    const unsigned ws = m.window_size;
    const uint8_t* next = at.next;
    unsigned w = at.w;
    unsigned p = at.p;
    for (int i = 1;; ++i) {
      unsigned h = retiring_bucket(m, w);  // retire_position, the window being full
      counts[h] = static_cast<int16_t>(counts[h] - 1);
      uint8_t c = *next++;
      window[w] = c;
      if (w < window_mirror) window[w + ws] = c;
      if (++w == ws) w = 0;
      if (++p == ws) p = 0;
      if (i == len) break;
      insert_position(m, p);
    }
    at.next = next;
    at.left -= len;
    at.w = w;
    at.p = p;
  } else {
    for (int i = 1; i < len; ++i) {
      step(m, at);
      insert_position(m, at.p);
    }
    step(m, at);
  }
  state = m;
  cursor = at;
}

}  // namespace

int64_t encode_member(uint32_t size) {
  input_limit = size;
  insert_count = 0;
  bytes_coded = 0;
  reset_input();
  start_packed_output(packed_handle);
  start_member_blocks();

  MatchFinder m = match_finder_state();
  TokenBuffer t = token_buffer_state();
  Parser s = parser_state();
  Cursor at = {input_next, input_left, window_mirror, 0, 0};
  const bool look_ahead = method_level >= 0;
  const bool look_two_ahead = search_limit > 300;
  const unsigned ws = m.window_size;

  while (at.lookahead < static_cast<int>(window_mirror)) {
    int c = at.next_byte();
    if (c < 0) break;
    window[at.lookahead] = static_cast<uint8_t>(c);
    window[at.lookahead + ws] = static_cast<uint8_t>(c);
    ++at.lookahead;
  }

  m.last_inserted = ws - 1;  // nothing inserted yet: no position is live
  Keys keys = keys_at(at.p);
  select(m, t, s, at.p, keys, look_ahead, look_two_ahead);
  insert_position(m, at.p, keys);
  do {
    int len = s.length;
    if (len > at.lookahead) len = at.lookahead;
    if (len < 3) {
      put_token(t, window[at.p], 0);
      if (packed_write_failed) [[unlikely]]
        break;
      bytes_coded += 1;
      step(m, at);
    } else {
      put_token(t, static_cast<unsigned>(len) + 254, s.offset);
      if (packed_write_failed) [[unlikely]]
        break;
      bytes_coded += static_cast<uint32_t>(len);
      step_over(m, at, len);
    }
    m.last_inserted = at.p == 0 ? ws - 1 : at.p - 1;
    keys = keys_at(at.p);
    select(m, t, s, at.p, keys, look_ahead, look_two_ahead);
    insert_position(m, at.p, keys);
  } while (at.lookahead > 0);

  input_next = at.next;
  input_left = at.left;
  keep_match_finder_state(m);
  keep_token_buffer_state(t);
  keep_parser_state(s);
  if (packed_write_failed) return -1;
  end_member_blocks();
  if (finish_packed_output() < 0) return -1;
  return packed_count;
}

}  // namespace ox2
