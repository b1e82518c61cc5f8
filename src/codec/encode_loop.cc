#include "codec/encode_loop.h"

#include "codec/bit_output.h"
#include "codec/block_encoder.h"
#include "codec/match_finder.h"
#include "codec/stream.h"
#include "frontend/settings.h"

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
[[gnu::always_inline]] inline void select(const MatchFinder& m, const TokenBuffer& t, Parser& s, unsigned p,
                   bool look_ahead, bool look_two_ahead) {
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
  find_match(m, p, s.length, s.offset);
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
  find_match(m, p + 1, s.length, s.offset);
  s.one = {s.length, s.offset};
  s.two = {0, 0};
  if (look_two_ahead) {
    find_match(m, p + 2, s.length, s.offset);
    s.two = {s.length > 253 ? 253 : s.length, s.offset};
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
  select(match_finder_state(), token_buffer_state(), s, p, method_level >= 0, search_limit > 300);
  keep_parser_state(s);
}

int64_t encode_member(uint32_t size) {
  input_limit = size;
  insert_count = 0;
  bytes_coded = 0;
  reset_input();
  start_packed_output(packed_handle);
  start_member_blocks();

  // The input stream's read_byte on local copies of its position; fill_input runs exactly
  // where read_byte would call it, so the progress display comes at the same moments.
  const uint8_t* next = input_next;
  int32_t left = input_left;
  auto next_byte = [&]() -> int {
    if (--left >= 0) [[likely]]
      return *next++;
    input_left = left;
    int c = fill_input();
    next = input_next;
    left = input_left;
    return c;
  };

  MatchFinder m = match_finder_state();
  TokenBuffer t = token_buffer_state();
  Parser s = parser_state();
  const bool look_ahead = method_level >= 0;
  const bool look_two_ahead = search_limit > 300;
  const unsigned ws = m.window_size;
  uint8_t* const win = window;

  int lookahead = 0;
  while (lookahead < static_cast<int>(window_mirror)) {
    int c = next_byte();
    if (c < 0) break;
    win[lookahead] = static_cast<uint8_t>(c);
    win[lookahead + ws] = static_cast<uint8_t>(c);
    ++lookahead;
  }

  unsigned w = window_mirror;
  unsigned p = 0;
  select(m, t, s, p, look_ahead, look_two_ahead);
  insert_position(m, p);
  do {
    int len = s.length;
    if (len > lookahead) len = lookahead;
    if (len < 3) {
      len = 1;
      put_token(t, win[p], 0);
    } else {
      put_token(t, static_cast<unsigned>(len) + 254, s.offset);
    }
    if (packed_write_failed) [[unlikely]]
      break;
    bytes_coded += static_cast<uint32_t>(len);
    for (int step = 1;; ++step) {
      retire_position(m, w);
      int c = next_byte();
      if (c >= 0) [[likely]] {
        win[w] = static_cast<uint8_t>(c);
        if (w < window_mirror) win[w + ws] = static_cast<uint8_t>(c);
      } else {
        --lookahead;
      }
      if (++w == ws) w = 0;
      if (++p == ws) p = 0;
      if (step == len) break;
      insert_position(m, p);
    }
    select(m, t, s, p, look_ahead, look_two_ahead);
    insert_position(m, p);
  } while (lookahead > 0);

  input_next = next;
  input_left = left;
  keep_match_finder_state(m);
  keep_token_buffer_state(t);
  keep_parser_state(s);
  if (packed_write_failed) return -1;
  end_member_blocks();
  if (finish_packed_output() < 0) return -1;
  return packed_count;
}

}  // namespace ox2
