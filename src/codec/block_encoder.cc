#include "codec/block_encoder.h"

#include <array>
#include <cstring>

#include "codec/bit_output.h"
#include "codec/huffman.h"
#include "codec/stream_format.h"
#include "base/settings.h"

namespace ox2 {

uint8_t* haf_buffer = nullptr;
uint16_t haf_size = 16384;
uint16_t block_limit = 16384 - 72;
uint16_t block_fill = 0;
uint16_t literal_freq[max_huffman_nodes];
uint16_t literal_total = 0;

namespace {

constexpr int position_code_symbols = 30;  // built over 30, sent for 29
constexpr int small_code_nodes = 2 * position_code_symbols - 1;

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

// The position table loaded now: its groups, extra bits and bases.
struct PositionTable {
  const uint8_t* group;
  const uint8_t* extra;
  const uint32_t* base;
  uint8_t header_bit;  // 0 for table A, 0x40 for table B
};
constexpr PositionTable table_a = {position_groups_of_a.data(), position_extra_bits_a.data(),
                                   position_base_a.data(), 0};
constexpr PositionTable table_b = {position_groups_of_b.data(), position_extra_bits_b.data(),
                                   position_base_b.data(), block_position_table_b};
PositionTable loaded = table_b;

uint16_t position_freq[small_code_nodes];
uint16_t length_code_freq[2 * code_length_symbols - 1];
uint8_t literal_len[literal_symbols];
uint16_t literal_code[literal_symbols];
uint8_t small_len[position_code_symbols];  // the code-length code, then the position code
uint16_t small_code[position_code_symbols];

// The two ends of haf_buffer: token bytes grow up from 0, offsets grow down from S - 4.
uint32_t bottom = 0;
uint32_t top = 0;         // where the next offset goes
uint32_t flag_byte = 0;   // index of the current group's flag byte
uint8_t flag_mask = 1;    // bit of the flag byte the next token owns; bit 0: the group is full

uint32_t first_offset_slot() { return haf_size - 4u; }

uint16_t offset_at(uint32_t slot) {
  return static_cast<uint16_t>(haf_buffer[slot] | haf_buffer[slot + 1] << 8);
}

void count_positions() {
  std::memset(position_freq, 0, sizeof position_freq);
  for (uint32_t slot = first_offset_slot(); slot > top; slot -= 2)
    position_freq[loaded.group[offset_at(slot)]] += 1;
}

// Bits that send_tree_lengths writes for the first n lengths (without the zero field).
uint32_t tree_length_bits(int n, const uint8_t* len) {
  int k = n;
  while (k > 0 && len[k - 1] == 0) --k;
  uint32_t bits = 5;
  for (int i = 0; i < k; ++i) bits += len[i] <= 6 ? 3 : len[i] - 3u;
  return bits;
}

// A small code's lengths: the count k in b bits, then each length in 3 bits, or for 7 and
// more as L-4 one bits and a zero. The code-length code has, after its fourth length, the
// number of zero lengths that follow (up to 3), which are then not sent.
void send_tree_lengths(int n, int b, bool zero_field, const uint8_t* len) {
  int k = n;
  while (k > 0 && len[k - 1] == 0) --k;
  put_bits(b, k);
  for (int i = 0; i < k; ++i) {
    uint32_t l = len[i];
    if (l <= 6)
      put_bits(3, l);
    else
      put_bits(l - 3, 0xFFFE);
    if (zero_field && i == 3) {
      int z = 0;
      while (z < 3 && len[4 + z] == 0) ++z;
      put_bits(2, z);
      i += z;
    }
  }
}

// The code-length symbols of the block's literal/length lengths: counted, then sent.
void count_length_codes() {
  std::memset(length_code_freq, 0, sizeof length_code_freq);
  for_each_length_symbol(literal_len, literal_symbols,
                         [](LengthSymbol s) { length_code_freq[s.symbol] += 1; });
}

void send_code_lengths() {
  int m = literal_symbols - 1;
  while (literal_len[m] == 0) --m;
  put_bits(9, m + 1);
  for_each_length_symbol(literal_len, literal_symbols, [](LengthSymbol s) {
    put_code(small_len[s.symbol], small_code[s.symbol]);
    put_bits(s.extra_bits, s.extra);
  });
}

// Cost in bits of the block's offsets under one position table, with its code's description.
uint32_t position_table_cost(const PositionTable& table) {
  loaded = table;
  count_positions();
  uint16_t r = build_huffman_code(position_code_symbols, position_freq, small_len, small_code);
  uint32_t cost = r >= position_code_symbols ? tree_length_bits(position_symbols, small_len) : 10;
  for (uint32_t slot = first_offset_slot(); slot > top; slot -= 2) {
    unsigned p = table.group[offset_at(slot)];
    cost += small_len[p] + table.extra[p];
  }
  return cost;
}

// Table A only when it is strictly cheaper; it stays loaded for the block and what follows.
uint8_t choose_position_table() {
  uint32_t cost_a = position_table_cost(table_a);
  uint32_t cost_b = position_table_cost(table_b);
  loaded = cost_a < cost_b ? table_a : table_b;
  return loaded.header_bit;
}

void send_tokens() {
  const PositionTable table = loaded;
  const uint8_t* h = haf_buffer;
  uint32_t slot = first_offset_slot();
  uint32_t i = 0;
  BitCursor out;
  for (;;) {
    uint8_t flags = h[i++];
    for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
      uint8_t t = h[i++];
      if ((flags & bit) == 0) {
        out.code(literal_len[t], literal_code[t]);
        continue;
      }
      if (t == 0) {
        out.code(literal_len[end_of_block], literal_code[end_of_block]);
        goto done;
      }
      unsigned k = t - 1u;
      unsigned g = length_group_of[k];
      out.code(literal_len[first_length_symbol + g], literal_code[first_length_symbol + g]);
      if (length_extra_bits[g] != 0) out.bits(length_extra_bits[g], k - length_base[g]);
      unsigned d = offset_at(slot);
      slot -= 2;
      unsigned p = table.group[d];
      out.code(small_len[p], small_code[p]);
      if (table.extra[p] != 0) out.bits(table.extra[p], d - table.base[p]);
    }
  }
done:
  out.leave();
  std::memset(literal_freq, 0, sizeof literal_freq);
  literal_total = 0;
  std::memset(position_freq, 0, sizeof position_freq);
}

void write_block() {
  literal_freq[end_of_block] = 1;
  align_output();
  uint8_t sel = block_position_table_b;
  if (method_level >= 2) {
    sel = choose_position_table();
    std::memset(position_freq, 0, sizeof position_freq);
  }
  build_huffman_code(literal_symbols, literal_freq, literal_len, literal_code, 15);
  put_bits(8, block_has_tables | block_has_literal_code | block_has_position_code | sel);

  count_positions();

  count_length_codes();
  uint16_t r = build_huffman_code(code_length_symbols, length_code_freq, small_len, small_code);
  if (r >= code_length_symbols)
    send_tree_lengths(code_length_symbols, 5, true, small_len);
  else
    put_bits(10, r);
  send_code_lengths();

  r = build_huffman_code(position_code_symbols, position_freq, small_len, small_code);
  if (r >= position_code_symbols)
    send_tree_lengths(position_symbols, 5, false, small_len);
  else
    put_bits(10, r);

  send_tokens();
}

void empty_haf_buffer() {
  bottom = 0;
  top = first_offset_slot();
}

}  // namespace

unsigned position_group(unsigned d) { return loaded.group[d]; }

unsigned length_group(unsigned k) { return length_group_of[k]; }

void start_member_blocks() {
  loaded = table_b;
  std::memset(literal_freq, 0, sizeof literal_freq);
  std::memset(position_freq, 0, sizeof position_freq);
  literal_total = 0;
  empty_haf_buffer();
  block_fill = 0;
  flag_mask = 1;
  reset_bit_output();
}

TokenBuffer token_buffer_state() {
  return {haf_buffer, bottom, top, flag_byte, flag_mask, block_fill, block_limit, literal_total,
          loaded.group};
}

void keep_token_buffer_state(const TokenBuffer& t) {
  bottom = t.bottom;
  top = t.top;
  flag_byte = t.flag_byte;
  flag_mask = static_cast<uint8_t>(t.flag_mask);
  block_fill = static_cast<uint16_t>(t.fill);
  block_limit = static_cast<uint16_t>(t.limit);
  literal_total = static_cast<uint16_t>(t.literal_total);
}

void close_block(TokenBuffer& t) {
  t.haf[t.bottom++] = 0x80;  // the end-of-block mark: a match flag with token byte 0
  t.haf[t.bottom++] = 0;
  keep_token_buffer_state(t);
  write_block();
  block_fill = 0;
  block_limit = static_cast<uint16_t>(haf_size - 72);
  empty_haf_buffer();
  t = token_buffer_state();
}

void put_token(unsigned c, unsigned d) {
  TokenBuffer t = token_buffer_state();
  put_token(t, c, d);
  keep_token_buffer_state(t);
}

void end_member_blocks() {
  if (flag_mask & 1) {
    flag_mask = 0x80;
    flag_byte = bottom;
    haf_buffer[bottom++] = 0;
  } else {
    flag_mask >>= 1;
  }
  haf_buffer[bottom++] = 0;
  haf_buffer[flag_byte] |= flag_mask;
  write_block();
  put_code(7, 0);
}

}  // namespace ox2
