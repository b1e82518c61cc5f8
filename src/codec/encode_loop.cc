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

int literal_estimate(unsigned q) {
  return estimate_literal_bits(literal_freq[window[q]], literal_total);
}

}  // namespace

int match3_gain(unsigned q, unsigned d) {
  return literal_estimate(q) + literal_estimate(q + 1) / 2 -
         (static_cast<int>(position_group(d)) + 1);
}

int match4_gain(unsigned q, unsigned d) {
  return literal_estimate(q) + literal_estimate(q + 1) - static_cast<int>(position_group(d)) + 8;
}

void select_match(unsigned p) {
  if (two_ahead.length != 0) {
    match_length = 0;
    one_ahead = two_ahead;
    two_ahead = {0, 0};
    return;
  }
  if (one_ahead.length != 0) {
    match_length = one_ahead.length;
    match_offset = one_ahead.offset;
    one_ahead = {0, 0};
    return;
  }
  find_match(p);
  if (match_length < 3) {
    match_length = 0;
    return;
  }
  if ((match_length == 3 && match3_gain(p, match_offset) < 0) ||
      (match_length == 4 && match4_gain(p, match_offset) < 0)) {
    match_length = 0;
    return;
  }
  if (match_length == static_cast<int>(max_match_length) || method_level < 0) return;

  const int l0 = match_length;
  const unsigned d0 = match_offset;
  find_match(p + 1);
  one_ahead = {match_length, match_offset};
  two_ahead = {0, 0};
  if (search_limit > 300) {
    find_match(p + 2);
    two_ahead = {match_length > 253 ? 253 : match_length, match_offset};
  }
  if (two_ahead.length > one_ahead.length && two_ahead.length > l0 + 1 &&
      match3_gain(p, d0) <= 1 && match3_gain(p + 1, one_ahead.offset) <= 1) {
    match_length = 0;
    one_ahead = {0, 0};
    return;
  }
  if (one_ahead.length > l0) {
    match_length = 0;
    two_ahead = {0, 0};
    return;
  }
  match_length = l0;
  match_offset = d0;
  one_ahead = {0, 0};
  two_ahead = {0, 0};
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
    if (--left >= 0) return *next++;
    input_left = left;
    int c = fill_input();
    next = input_next;
    left = input_left;
    return c;
  };

  const unsigned ws = window_size;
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
  select_match(p);
  insert_position(p);
  do {
    int len = match_length;
    if (len > lookahead) len = lookahead;
    if (len < 3) {
      len = 1;
      put_token(win[p], 0);
    } else {
      put_token(static_cast<unsigned>(len) + 254, match_offset);
    }
    if (packed_write_failed) break;
    bytes_coded += static_cast<uint32_t>(len);
    for (int step = 1;; ++step) {
      retire_position(w);
      int c = next_byte();
      if (c >= 0) {
        win[w] = static_cast<uint8_t>(c);
        if (w < window_mirror) win[w + ws] = static_cast<uint8_t>(c);
      } else {
        --lookahead;
      }
      if (++w == ws) w = 0;
      if (++p == ws) p = 0;
      if (step == len) break;
      insert_position(p);
    }
    select_match(p);
    insert_position(p);
  } while (lookahead > 0);

  input_next = next;
  input_left = left;
  if (packed_write_failed) return -1;
  end_member_blocks();
  if (finish_packed_output() < 0) return -1;
  return packed_count;
}

}  // namespace ox2
