#include "codec/block_encoder.h"

#include <array>
#include <cstring>

#include "codec/bit_output.h"
#include "codec/huffman.h"
#include "codec/stream_format.h"

namespace ox2 {

namespace {

// Group of every value below 32768 under one extra-bit table: the largest g whose base is
// not above the value.
template <size_t N>
constexpr std::array<uint8_t, 32768> make_groups(const std::array<uint32_t, N>& base) {
  std::array<uint8_t, 32768> group{};
  size_t g = 0;
  for (uint32_t v = 0; v < 32768; ++v) {
    while (g + 1 < N && base[g + 1] <= v) ++g;
    group[v] = static_cast<uint8_t>(g);
  }
  return group;
}

constexpr auto position_groups_of_a = make_groups(position_base_a);
constexpr auto position_groups_of_b = make_groups(position_base_b);
static_assert(length_group_of[0] == 0 && length_group_of[252] == 18);
static_assert(position_groups_of_a[32767] == 24 && position_groups_of_b[32767] == 21);

constexpr PositionTable table_a = {position_groups_of_a.data(), position_extra_bits_a.data(),
                                   position_base_a.data(), 0};
constexpr PositionTable table_b = {position_groups_of_b.data(), position_extra_bits_b.data(),
                                   position_base_b.data(), block_position_table_b};

// top starts here and drops by two per match, so the stored offsets are the slots above top. For
// haf_size 16384 the first is 16380; top equal to it means no matches.
uint32_t first_offset_slot(const BlockEncoder& b) { return b.haf_size - 4u; }

uint16_t offset_at(const BlockEncoder& b, uint32_t slot) {
  return static_cast<uint16_t>(b.haf_buffer[slot] | b.haf_buffer[slot + 1] << 8);
}

// Counts afresh from the stored offsets, because the group depends on the table: offset 2 is group
// 1 in A and group 0 in B.
void count_positions(BlockEncoder& b) {
  std::memset(b.position_freq, 0, sizeof b.position_freq);
  for (uint32_t slot = first_offset_slot(b); slot > b.top; slot -= 2)
    b.position_freq[b.loaded.group[offset_at(b, slot)]] += 1;
}

// Bits that send_tree_lengths writes for the first n lengths (without the zero field).
uint32_t tree_length_bits(int n, const uint8_t* len) {
  int k = n;
  while (k > 0 && len[k - 1] == 0) --k;
  // Five bits for the count, then each length: 7 takes four bits (1110), 9 takes six, hence L - 3.
  // Must agree with send_tree_lengths, or the table choice compares wrong costs.
  uint32_t bits = 5;
  for (int i = 0; i < k; ++i) bits += len[i] <= 6 ? 3 : len[i] - 3u;
  return bits;
}

// A small code's lengths: the count k in b bits, then each length in 3 bits, or for 7 and
// more as L-4 one bits and a zero. The code-length code has, after its fourth length, the
// number of zero lengths that follow (up to 3), which are then not sent.
void send_tree_lengths(BitOutput& out, int n, int b, bool zero_field, const uint8_t* len) {
  int k = n;
  while (k > 0 && len[k - 1] == 0) --k;
  put_bits(out, b, k);
  for (int i = 0; i < k; ++i) {
    uint32_t l = len[i];
    if (l <= 6)
      put_bits(out, 3, l);
    else
      put_bits(out, l - 3, 0xFFFE);
    if (zero_field && i == 3) {
      int z = 0;
      while (z < 3 && len[4 + z] == 0) ++z;
      put_bits(out, 2, z);
      i += z;
    }
  }
}

// The code-length symbols of the block's literal/length lengths: counted, then sent.
void count_length_codes(BlockEncoder& b) {
  std::memset(b.length_code_freq, 0, sizeof b.length_code_freq);
  for_each_length_symbol(b.literal_len, literal_symbols,
                         [&b](LengthSymbol s) { b.length_code_freq[s.symbol] += 1; });
}

void send_code_lengths(BlockEncoder& b) {
  BitOutput& out = *b.out;
  int m = literal_symbols - 1;
  while (b.literal_len[m] == 0) --m;
  put_bits(out, 9, m + 1);
  for_each_length_symbol(b.literal_len, literal_symbols, [&](LengthSymbol s) {
    put_code(out, b.small_len[s.symbol], b.small_code[s.symbol]);
    put_bits(out, s.extra_bits, s.extra);
  });
}

// Cost in bits of the block's offsets under one position table, with its code's description.
uint32_t position_table_cost(BlockEncoder& b, const PositionTable& table) {
  // Leaves its table loaded and overwrites position_freq and the small code, so the caller must
  // set them again for the winner.
  b.loaded = table;
  count_positions(b);
  uint16_t r = build_huffman_code(b.scratch, position_code_symbols, b.position_freq, b.small_len,
                                  b.small_code);
  // A result below position_code_symbols is the one symbol in use, sent as a zero count and the
  // symbol in five bits each, hence 10.
  uint32_t cost = r >= position_code_symbols ? tree_length_bits(position_symbols, b.small_len) : 10;
  for (uint32_t slot = first_offset_slot(b); slot > b.top; slot -= 2) {
    unsigned p = table.group[offset_at(b, slot)];
    cost += b.small_len[p] + table.extra[p];
  }
  return cost;
}

// Table A only when it is strictly cheaper; it stays loaded for the block and what follows.
uint8_t choose_position_table(BlockEncoder& b) {
  uint32_t cost_a = position_table_cost(b, table_a);
  uint32_t cost_b = position_table_cost(b, table_b);
  b.loaded = cost_a < cost_b ? table_a : table_b;
  return b.loaded.header_bit;
}

void send_tokens(BlockEncoder& b) {
  const PositionTable table = b.loaded;
  const uint8_t* h = b.haf_buffer;
  const uint8_t* const literal_len = b.literal_len;
  const uint16_t* const literal_code = b.literal_code;
  const uint8_t* const small_len = b.small_len;
  const uint16_t* const small_code = b.small_code;
  uint32_t slot = first_offset_slot(b);
  uint32_t i = 0;
  BitCursor out(*b.out);
  for (;;) {
    uint8_t flags = h[i++];
    for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
      uint8_t t = h[i++];
      if ((flags & bit) == 0) {
        out.code(literal_len[t], literal_code[t]);
        continue;
      }
      // A match's token byte is c - 256, at least 1, so 0 is free to mark the end; nothing else
      // stops this loop. c = 257 gives 1, k = 0 and length 3.
      if (t == 0) {
        out.code(literal_len[end_of_block], literal_code[end_of_block]);
        goto done;
      }
      unsigned k = t - 1u;
      unsigned g = length_group_of[k];
      out.code(literal_len[first_length_symbol + g], literal_code[first_length_symbol + g]);
      if (length_extra_bits[g] != 0) out.bits(length_extra_bits[g], k - length_base[g]);
      unsigned d = static_cast<uint16_t>(h[slot] | h[slot + 1] << 8);
      slot -= 2;
      unsigned p = table.group[d];
      out.code(small_len[p], small_code[p]);
      // Offset 5 under table B is group 0 with base 0, so the value 5 goes out in four extra bits.
      if (table.extra[p] != 0) out.bits(table.extra[p], d - table.base[p]);
    }
  }
done:
  out.leave();
  std::memset(b.literal_freq, 0, sizeof b.literal_freq);
  b.literal_total = 0;
  std::memset(b.position_freq, 0, sizeof b.position_freq);
}

// table_chosen: the block's position table was chosen and loaded when it was handed off.
void write_block(BlockEncoder& b, bool table_chosen = false) {
  BitOutput& out = *b.out;
  b.literal_freq[end_of_block] = 1;
  align_output(out);
  uint8_t sel = block_position_table_b;
  if (b.method_level >= 2) {
    sel = table_chosen ? b.loaded.header_bit : choose_position_table(b);
    std::memset(b.position_freq, 0, sizeof b.position_freq);
  }
  build_huffman_code(b.scratch, literal_symbols, b.literal_freq, b.literal_len, b.literal_code, 15);
  put_bits(out, 8, block_has_tables | block_has_literal_code | block_has_position_code | sel);

  count_positions(b);

  count_length_codes(b);
  uint16_t r = build_huffman_code(b.scratch, code_length_symbols, b.length_code_freq, b.small_len,
                                  b.small_code);
  if (r >= code_length_symbols)
    send_tree_lengths(out, code_length_symbols, 5, true, b.small_len);
  else
    put_bits(out, 10, r);
  send_code_lengths(b);

  r = build_huffman_code(b.scratch, position_code_symbols, b.position_freq, b.small_len,
                         b.small_code);
  if (r >= position_code_symbols)
    send_tree_lengths(out, position_symbols, 5, false, b.small_len);
  else
    put_bits(out, 10, r);

  send_tokens(b);
}

void empty_haf_buffer(BlockEncoder& b) {
  b.bottom = 0;
  b.top = first_offset_slot(b);
}

// In place of write_block: the table that the parse of the next block reads is chosen here,
// the rest of the work goes to the hand-off, and the statistics are cleared as send_tokens
// clears them.
void hand_off_block(BlockEncoder& b, bool last) {
  if (b.method_level >= 2) choose_position_table(b);
  b.hand_off->take_block(b, last);
  std::memset(b.literal_freq, 0, sizeof b.literal_freq);
  b.literal_total = 0;
  std::memset(b.position_freq, 0, sizeof b.position_freq);
}

}  // namespace

unsigned position_group(const BlockEncoder& b, unsigned d) { return b.loaded.group[d]; }

unsigned length_group(unsigned k) { return length_group_of[k]; }

void start_member_blocks(BlockEncoder& b) {
  b.loaded = table_b;
  std::memset(b.literal_freq, 0, sizeof b.literal_freq);
  std::memset(b.position_freq, 0, sizeof b.position_freq);
  b.literal_total = 0;
  empty_haf_buffer(b);
  b.block_fill = 0;
  // Bit 0 set means a full group, so the first token opens a new one and sets flag_byte.
  b.flag_mask = 1;
  reset_bit_output(*b.out);
}

TokenBuffer token_buffer_state(BlockEncoder& b) {
  return {&b,
          b.haf_buffer,
          b.literal_freq,
          b.bottom,
          b.top,
          b.flag_byte,
          b.flag_mask,
          b.block_fill,
          b.block_limit,
          b.literal_total,
          b.loaded.group,
          b.out != nullptr && b.out->packed_write_failed};
}

// haf and literal_freq point into the encoder, so their contents are already current; only values
// held as copies need writing back.
void keep_token_buffer_state(BlockEncoder& b, const TokenBuffer& t) {
  b.bottom = t.bottom;
  b.top = t.top;
  b.flag_byte = t.flag_byte;
  b.flag_mask = static_cast<uint8_t>(t.flag_mask);
  b.block_fill = static_cast<uint16_t>(t.fill);
  b.block_limit = static_cast<uint16_t>(t.limit);
  b.literal_total = static_cast<uint16_t>(t.literal_total);
}

void close_block(TokenBuffer& t) {
  BlockEncoder& b = *t.blocks;
  t.haf[t.bottom++] = 0x80;  // the end-of-block mark: a match flag with token byte 0
  t.haf[t.bottom++] = 0;
  keep_token_buffer_state(b, t);
  if (b.hand_off != nullptr)
    hand_off_block(b, false);
  else
    write_block(b);
  b.block_fill = 0;
  b.block_limit = static_cast<uint16_t>(b.haf_size - 72);
  empty_haf_buffer(b);
  t = token_buffer_state(b);
}

void put_token(BlockEncoder& b, unsigned c, unsigned d) {
  TokenBuffer t = token_buffer_state(b);
  put_token(t, c, d);
  keep_token_buffer_state(b, t);
}

void end_member_blocks(BlockEncoder& b) {
  if (b.flag_mask & 1) {
    b.flag_mask = 0x80;
    b.flag_byte = b.bottom;
    b.haf_buffer[b.bottom++] = 0;
  } else {
    b.flag_mask >>= 1;
  }
  b.haf_buffer[b.bottom++] = 0;
  b.haf_buffer[b.flag_byte] |= b.flag_mask;
  if (b.hand_off != nullptr) {
    hand_off_block(b, true);
    return;
  }
  write_block(b);
  put_code(*b.out, 7, 0);
}

void write_handed_off_block(BlockEncoder& b, bool last) {
  write_block(b, true);
  if (last)
    put_code(*b.out, 7, 0);
  else
    align_output(*b.out);
}

}  // namespace ox2
