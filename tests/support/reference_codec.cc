/*
 * Decodes and compresses single members with plain tables and searches. For decoding,
 * MemberDecoder keeps the bit position and output of one call and works on the window and codes of
 * a ReferenceDecoder, which live on between members. For compressing, select_match decides at each
 * position, put_token stores the choice in haf_buffer and counts its symbol, and write_block turns
 * a finished buffer into codes and bits. The codes come from reference_build_huffman_code,
 * left-aligned in 16 bits, the form that ReferenceBitOutput::put_code takes.
 */
#include "support/reference_codec.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace ox2::test {

namespace {

// ---- Group tables of the stream, written out here once more on purpose ----

constexpr uint8_t length_extra_bits[21] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2,
                                           2, 3, 3, 3, 3, 5, 5, 7, 0, 0};
// Table A starts with groups of two values and reaches 32767 in 25 groups; table B starts with
// groups of 16 and reaches 32799 in 22, so it spends fewer groups on short distances.
constexpr uint8_t position_extra_bits_a[25] = {1, 1, 2,  3,  4,  4,  4,  5,  5,  6,  6,  7, 7,
                                               8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t position_extra_bits_b[22] = {4, 4, 6,  6,  6,  6,  7,  7,  8,  8,  9,
                                               9, 10, 10, 11, 11, 12, 12, 12, 12, 12, 12};

// base[0] = 0 and base[g+1] = base[g] + 2^extra[g], one entry beyond the last group; held at
// 65535 should it ever get there.
template <size_t N, size_t M>
void build_group_bases(const uint8_t (&extra)[N], size_t groups, std::array<uint32_t, M>& base) {
  base.fill(0);
  base[0] = 0;
  // Writes groups + 1 entries, so base must be longer than the table. The length table gives
  // base[5] = 5, base[6] = 7 and, as the end, base[21] = 255.
  for (size_t g = 0; g < groups; ++g) {
    uint32_t next = base[g] + (uint32_t{1} << extra[g]);
    base[g + 1] = next >= 65535 ? 65535 : next;
  }
}

std::string percent_text(int64_t total, int64_t part) {
  return reference_format_percent(total, part) + std::string(5, '\b');
}

// ---- Decoder: one member ----

struct MemberDecoder {
  // Codes and window stay here between blocks and members, which lets a block header without
  // tables go on with the codes already loaded.
  ReferenceDecoder& d;
  std::string_view stream;
  std::string* console;
  size_t next = 0;

  // The next 16 bits of the stream, first bit at the top. held_byte is the last byte read, and its
  // low bits_left bits have not entered the buffer yet.
  uint16_t bit_buffer = 0;
  uint8_t held_byte = 0;
  int bits_left = 0;

  uint32_t member_size = 0;
  int64_t bytes_owed = 0;
  std::string out;

  void say(const std::string& text) {
    if (console) *console += text;
  }
  void corrupt() { say("File corrupt! "); }

  // The input stream: the member's bytes, then -1 for ever.
  int read_byte() {
    if (next < stream.size()) return static_cast<uint8_t>(stream[next++]);
    return -1;
  }

  void fill_bits(int n) {
    // Drops n bits and takes in n new ones. n is 16 at the start and can reach 17 for an overlong
    // small length, when nothing of the old buffer is left.
    bit_buffer = n >= 16 ? 0 : static_cast<uint16_t>(bit_buffer << n);
    while (n > bits_left) {
      n -= bits_left;
      // The upper bits of held_byte may be in the buffer already; they land on their own copies,
      // so no mask is needed.
      if (n < 16) bit_buffer = static_cast<uint16_t>(bit_buffer | (held_byte << n));
      // At the end of the input read_byte gives -1, whose low 8 bits are 0xFF.
      held_byte = static_cast<uint8_t>(read_byte() & 0xFF);
      bits_left = 8;
    }
    bits_left -= n;
    bit_buffer = static_cast<uint16_t>(bit_buffer | (held_byte >> bits_left));
  }

  uint16_t get_bits(int n) {
    uint16_t v = n == 0 ? 0 : static_cast<uint16_t>(bit_buffer >> (16 - n));
    fill_bits(n);
    return v;
  }

  void start_bit_input() {
    bit_buffer = 0;
    held_byte = 0;
    bits_left = 0;
    fill_bits(16);
  }

  // The buffer runs exactly two bytes ahead, so the bits left in held_byte equal the bits left in
  // the byte being decoded.
  void align_input() { get_bits(bits_left & 7); }

  bool make_decode_table(int nchar, const uint8_t* lengths, int tablebits, uint16_t* table) {
    uint32_t count[18] = {};
    uint32_t start[18] = {};
    uint32_t weight[18] = {};
    bool too_long = false;
    for (int ch = 0; ch < nchar; ++ch) {
      if (lengths[ch] > 16) too_long = true;
      else if (lengths[ch] != 0) count[lengths[ch]] += 1;
    }
    start[1] = 0;
    // start[L] is the first code of length L, left-aligned in 16 bits. Lengths 1, 2, 2 add 32768 +
    // 16384 + 16384 = 65536, which is what a complete code must reach.
    for (int L = 1; L <= 16; ++L) start[L + 1] = start[L] + (count[L] << (16 - L));
    // Both gaps and overlaps are refused, so each bit pattern leads to exactly one symbol below.
    if (too_long || start[17] != 65536) {
      corrupt();
      return false;
    }
    int shift = 16 - tablebits;
    for (int L = 1; L <= tablebits; ++L) {
      // Lengths that fit the table now count in table entries: with 8 table bits a code of length
      // 3 fills 32 of them. Longer lengths keep their 16-bit starts.
      start[L] >>= shift;
      weight[L] = uint32_t{1} << (tablebits - L);
    }
    for (int L = tablebits + 1; L <= 16; ++L) weight[L] = uint32_t{1} << (16 - L);
    // First entry that belongs to codes longer than the table. It is cleared because 0 means no
    // node yet. Some code must be short enough for the table, as 511 symbols of 11 bits or more
    // could not fill the code space.
    uint32_t i = start[tablebits + 1] >> shift;
    uint32_t table_size = uint32_t{1} << tablebits;
    if (i != 0) {
      for (; i < table_size; ++i) table[i] = 0;
    }
    // Tree nodes are numbered from nchar on, so an entry below nchar is a symbol and any other a
    // node to follow.
    uint32_t avail = static_cast<uint32_t>(nchar);
    // Picks the first bit after those that index the table; k moves left one bit per step, so the
    // mask can stay.
    uint32_t mask = uint32_t{1} << (15 - tablebits);
    for (int ch = 0; ch < nchar; ++ch) {
      int L = lengths[ch];
      if (L == 0) continue;
      uint32_t next_code = start[L] + weight[L];
      if (L <= tablebits) {
        for (uint32_t e = start[L]; e < next_code; ++e) table[e] = static_cast<uint16_t>(ch);
      } else {
        uint32_t k = start[L];
        uint16_t* slot = &table[k >> shift];
        for (int step = 0; step < L - tablebits; ++step) {
          // 0 can mean empty here: no node has that number, and in a complete code no longer code
          // passes through a finished leaf, even that of symbol 0.
          if (*slot == 0) {
            if (avail >= d.tree_left.size()) return false;  // cannot happen for a complete code
            *slot = static_cast<uint16_t>(avail);
            d.tree_left[avail] = 0;
            d.tree_right[avail] = 0;
            avail += 1;
          }
          slot = (k & mask) != 0 ? &d.tree_right[*slot] : &d.tree_left[*slot];
          k = (k << 1) & 0xFFFF;
        }
        *slot = static_cast<uint16_t>(ch);
      }
      // Symbols of one length take consecutive codes in symbol order.
      start[L] = next_code;
    }
    return true;
  }

  // One symbol of a code: the table on the top bits, then the tree for longer codes.
  int decode_symbol(int nchar, const uint16_t* table, int tablebits, const uint8_t* lengths) {
    uint32_t e = table[bit_buffer >> (16 - tablebits)];
    uint32_t mask = uint32_t{1} << (15 - tablebits);
    int guard = 0;
    while (e >= static_cast<uint32_t>(nchar) && e < d.tree_left.size() && guard++ < 1024) {
      e = (bit_buffer & mask) != 0 ? d.tree_right[e] : d.tree_left[e];
      mask >>= 1;
    }
    if (e >= static_cast<uint32_t>(nchar)) e = 0;  // unreachable: every walk ends on a symbol
    // In the one-symbol form the lengths are 0, so decoding that symbol uses up no bits.
    fill_bits(lengths[e]);
    return static_cast<int>(e);
  }

  bool read_small_lengths(int nn, int nbit, int special) {
    int n = get_bits(nbit);
    if (n == 0) {
      // A count of 0 means that one symbol follows and stands for the whole code.
      int s = get_bits(nbit);
      if (s >= nn) {
        corrupt();
        return false;
      }
      for (int i = 0; i < nn; ++i) d.small_lengths[i] = 0;
      d.small_table.fill(static_cast<uint16_t>(s));
      return true;
    }
    if (n > nn) {
      corrupt();
      return false;
    }
    int i = 0;
    while (i < n) {
      int v = bit_buffer >> 13;
      if (v == 7) {
        // Count the 1 bits from the fourth bit on, up to the first 0 (13 bits at most).
        uint16_t m = uint16_t{1} << 12;
        while (m != 0 && (bit_buffer & m) != 0) {
          m >>= 1;
          v += 1;
        }
      }
      // Length 9 arrives as 111110: v counts up from 7 to 9 and 9 - 3 = 6 bits are used. A value
      // above 16 is stored here and refused by make_decode_table.
      fill_bits(v < 7 ? 3 : v - 3);
      d.small_lengths[i] = static_cast<uint8_t>(v);
      i += 1;
      // The zeros may carry i past n, which ends the loop; the fill below goes on from i. With
      // special = -1 the field is not read.
      if (i == special) {
        int z = get_bits(2);
        while (z-- > 0) {
          d.small_lengths[i] = 0;
          i += 1;
        }
      }
    }
    for (; i < nn; ++i) d.small_lengths[i] = 0;
    return make_decode_table(nn, d.small_lengths.data(), 8, d.small_table.data());
  }

  bool read_literal_lengths() {
    int n = get_bits(9);
    if (n == 0) {
      int s = get_bits(9);
      if (s >= 511) {
        corrupt();
        return false;
      }
      d.literal_lengths.fill(0);
      d.literal_table.fill(static_cast<uint16_t>(s));
      return true;
    }
    int i = 0;
    int last = 0;
    while (i < n) {
      // Reads with the code-length code, which read_small_lengths has just put in small_table.
      int t = decode_symbol(19, d.small_table.data(), 8, d.small_lengths.data());
      if (t <= 2) {
        // Symbol 0 repeats the last length 4 to 7 times, 1 gives 3 to 18 zeros and 2 gives 19 to
        // 274.
        int r = t == 0 ? get_bits(2) + 4 : t == 1 ? get_bits(4) + 3 : get_bits(8) + 19;
        // last is set only by lengths sent singly, so a zero run leaves it as it was.
        int value = t == 0 ? last : 0;
        // A run may pass n but not the 511 entries of the array.
        if (i + r > 511) {
          corrupt();
          return false;
        }
        for (int k = 0; k < r; ++k) d.literal_lengths[i + k] = static_cast<uint8_t>(value);
        i += r;
      } else {
        d.literal_lengths[i] = static_cast<uint8_t>(t - 3);
        last = t - 3;
        i += 1;
      }
    }
    for (; i < 511; ++i) d.literal_lengths[i] = 0;
    return make_decode_table(511, d.literal_lengths.data(), 10, d.literal_table.data());
  }

  void load_position_table(bool table_b) {
    if (table_b) {
      std::copy(std::begin(position_extra_bits_b), std::end(position_extra_bits_b),
                d.position_extra.begin());
      d.position_groups = 22;
      build_group_bases(position_extra_bits_b, 22, d.position_base);
    } else {
      std::copy(std::begin(position_extra_bits_a), std::end(position_extra_bits_a),
                d.position_extra.begin());
      d.position_groups = 25;
      build_group_bases(position_extra_bits_a, 25, d.position_base);
    }
  }

  bool read_block_header(int flags) {
    std::copy(std::begin(length_extra_bits), std::end(length_extra_bits), d.length_extra.begin());
    build_group_bases(length_extra_bits, 21, d.length_base);
    // Table A comes back with each header, and B is loaded only when the header also carries 0x01.
    // So 0x59 means new codes with B, 0x19 new codes with A, and 0x00 the old codes with A.
    load_position_table(false);
    if ((flags & 0x01) == 0) return true;
    if ((flags & 0x08) != 0) {
      if (!read_small_lengths(19, 5, 4)) return false;
      if (!read_literal_lengths()) return false;
    }
    if ((flags & 0x10) != 0) {
      // The position code takes the place of the code-length code in small_table, so it can be
      // read only after the literal lengths.
      if (!read_small_lengths(29, 5, -1)) return false;
    }
    if ((flags & 0x40) != 0) load_position_table(true);
    return true;
  }

  // A literal (0-255), 256 for the end of a block, or 257 + (match length - 3).
  int decode_literal() {
    int c = decode_symbol(511, d.literal_table.data(), 10, d.literal_lengths.data());
    if (c < 257) return c;
    int g = c - 257;
    // Symbols past the last length group carry no extra bits and take the end base.
    if (g >= 21) return 257 + static_cast<int>(d.length_base[21]);
    // Symbol 262 is group 5, base 5, with one extra bit: the result is 262 or 263, and
    // decode_member turns that into length 8 or 9.
    return 257 + static_cast<int>(d.length_base[g]) + get_bits(d.length_extra[g]);
  }

  // The position value (distance - 1).
  uint32_t decode_position() {
    int p = decode_symbol(29, d.small_table.data(), 8, d.small_lengths.data());
    // The code has 29 symbols but the tables fewer groups; a symbol beyond them takes the end base
    // and no extra bits.
    if (p >= d.position_groups) return d.position_base[d.position_groups];
    return d.position_base[p] + get_bits(d.position_extra[p]);
  }

  void flush_window(uint32_t count) {
    out.append(reinterpret_cast<const char*>(d.window.data()), count);
    if (bytes_owed > 0)
      say(percent_text(member_size, static_cast<int64_t>(member_size) - bytes_owed));
  }

  void decode_member() {
    start_bit_input();
    // A refused first header leaves the output empty.
    if (!read_block_header(get_bits(8))) return;
    uint32_t w = 0;
    int64_t step = 1;
    for (;;) {
      // bytes_owed runs one below the bytes still missing and turns negative when the member is
      // complete. Three literals for size 3 give 2, 1, 0, then -1. A last match that runs past the
      // size is still copied whole.
      bytes_owed -= step;
      if (bytes_owed < 0) break;
      int c = decode_literal();
      if (c < 256) {
        d.window[w] = static_cast<uint8_t>(c);
        w += 1;
        step = 1;
        if (w == 32768) {
          flush_window(32768);
          w = 0;
        }
      } else if (c == 256) {
        // Block headers start on a byte boundary.
        align_input();
        if (!read_block_header(get_bits(8))) break;
        // The end mark produces no byte, so the next round must not subtract anything.
        step = 0;
      } else {
        int length = c - 254;
        uint32_t v = decode_position();
        // With w = 5 and v = 0 the source is 4, the byte just written. v can reach 32800 with
        // table B, so one window size would not keep the sum from going below zero.
        uint32_t src = (w + 32768u * 2 - v - 1) % 32768u;
        // Copied byte by byte, because a source closer than the length reads bytes this same match
        // has written.
        for (int k = 0; k < length; ++k) {
          d.window[w] = d.window[src];
          w += 1;
          src = (src + 1) % 32768u;
          if (w == 32768) {
            flush_window(32768);
            w = 0;
          }
        }
        step = length;
      }
    }
    // Also runs after a refused later header, so what was decoded before it is kept.
    if (w != 0) flush_window(w);
  }
};

// ---- Compressor ----

constexpr int eob_symbol = 256;

struct Compressor {
  // Options, as alloc_compressor_memory obtained them.
  int16_t method_level = 0;
  uint32_t window_size = 32730;
  uint32_t hash_size = 16384;
  uint32_t haf_size = 16384;  // S

  std::string* console = nullptr;
  std::vector<ReferenceToken>* tokens = nullptr;
  ReferenceCompressStats stats;

  // Input stream.
  std::string_view input;
  size_t input_pos = 0;  // how much of the source "file" has been read
  int64_t input_limit = 0;
  uint8_t input_buffer[16384] = {};
  int input_next = 0;
  int input_left = 0;
  uint64_t member_size = 0;
  uint64_t bytes_coded = 0;

  // Match finder.
  std::vector<uint8_t> window = std::vector<uint8_t>(33024, 0);
  // queue links a position to the one before it with the same hash. The links have no end mark;
  // qsize, the count of positions still in the window, tells how far a chain may be followed.
  std::vector<uint16_t> queue;
  std::vector<uint16_t> hash_head;
  std::vector<int16_t> qsize;
  uint16_t search_limit = 128;
  uint32_t insert_count = 0;
  int match_length = 0;
  int match_offset = 0;
  // Matches already settled for the next position or the one after it; a length of 0 means none is
  // pending.
  int one_ahead_length = 0, one_ahead_offset = 0;
  int two_ahead_length = 0, two_ahead_offset = 0;

  // Block encoder.
  std::vector<uint8_t> haf_buffer;
  uint32_t bottom = 0;     // next free byte at the bottom
  uint32_t top = 0;        // where the next offset word goes
  uint32_t flag_pos = 0;   // the current flag byte
  // Bytes used at both ends of haf_buffer since the block began, offsets included.
  uint32_t block_fill = 0;
  uint32_t block_limit = 0;
  // 1 means that the current flag group is full, so the next token opens a new one.
  uint8_t flag_mask = 1;
  uint16_t literal_freq[1021] = {};
  uint16_t literal_total = 0;
  uint16_t position_freq[59] = {};
  uint16_t length_code_freq[37] = {};
  std::vector<uint8_t> literal_lengths = std::vector<uint8_t>(511, 0);
  std::vector<uint16_t> literal_codes = std::vector<uint16_t>(511, 0);
  std::vector<uint8_t> small_lengths = std::vector<uint8_t>(30, 0);
  std::vector<uint16_t> small_codes = std::vector<uint16_t>(30, 0);
  std::array<uint32_t, 22> length_base{};
  uint8_t position_extra[25] = {};
  int position_groups = 0;
  std::array<uint32_t, 26> position_base{};

  ReferenceBitOutput out;

  // ---- input stream ----

  int fill_input() {
    if (input_limit <= 0) return -1;
    size_t n = std::min<size_t>(16384, input.size() - input_pos);
    memcpy(input_buffer, input.data() + input_pos, n);
    input_pos += n;
    // The CRC and bytes_read would be updated here; the progress shows once coding has begun.
    if (bytes_coded != 0 && console)
      *console += percent_text(static_cast<int64_t>(member_size), static_cast<int64_t>(bytes_coded));
    input_limit -= static_cast<int64_t>(n);
    input_next = 0;
    // One less than was read, since the first byte is returned right away; an empty read gives -1
    // here.
    input_left = static_cast<int>(n) - 1;
    if (input_left < 0) return -1;
    return input_buffer[input_next++];
  }

  int read_byte() {
    input_left -= 1;
    if (input_left >= 0) return input_buffer[input_next++];
    return fill_input();
  }

  // ---- match finder ----

  uint32_t hash(uint32_t q) const {
    // Bytes 2, 1, 3 give 258, rotated to 129, and 129 ^ 3 = 130. The mask requires hash_size to be
    // a power of two.
    uint16_t x = static_cast<uint16_t>(window[q] + 256 * window[q + 1]);
    x = static_cast<uint16_t>((x >> 1) | (x << 15));
    x = static_cast<uint16_t>(x ^ window[q + 2]);
    return x & (hash_size - 1);
  }

  void insert_position(uint32_t p) {
    uint32_t h = hash(p);
    queue[p] = hash_head[h];
    hash_head[h] = static_cast<uint16_t>(p);
    qsize[h] = static_cast<int16_t>(qsize[h] + 1);
  }

  void retire_position(uint32_t q) {
    // The write position starts at 256, so it first returns to position 0 after window_size - 256
    // calls. From then on the position about to be overwritten leaves its chain, which takes no
    // more than lowering the count, as the oldest link comes last.
    if (insert_count >= window_size - 256) {
      uint32_t h = hash(q);
      qsize[h] = static_cast<int16_t>(qsize[h] - 1);
    } else {
      insert_count += 1;
    }
  }

  void find_match(uint32_t p) {
    match_length = 0;
    // Looking one or two positions ahead can pass the end of the window.
    uint32_t q = p >= window_size ? p - window_size : p;
    uint32_t h = hash(q);
    int n = qsize[h];
    if (n <= 0) return;
    n = std::min<int>(n, search_limit);
    int best = 0;
    uint32_t best_c = 0;
    uint32_t c = hash_head[h];
    for (int examined = 0; examined < n; ++examined, c = queue[c]) {
      if (c == q) continue;
      if (window[c] != window[q] || window[c + 1] != window[q + 1] || window[c + 2] != window[q + 2])
        continue;
      int length = 3;
      while (length < 255 && window[c + length] == window[q + length]) length += 1;
      // Chains start at the newest position, so of equally long matches the nearest stays.
      if (length > best) {
        best = length;
        best_c = c;
        if (best == 255) break;
      }
    }
    if (best != 0) {
      match_length = best;
      // Distance minus one, across the wrap: q = 10 and best_c = 4 give 5, a distance of 6.
      match_offset = static_cast<int>((q + 2 * window_size - best_c - 1) % window_size);
    }
  }

  // ---- match selection ----

  static int estimate_literal_bits(uint16_t f, uint16_t total) {
    // A byte not yet seen in this block is taken to cost 16 bits.
    if (f == 0) return 16;
    int halvings = 0;
    // Counts the halvings that bring the total below f, roughly log2(total / f): for f = 10 and
    // total = 100 it passes 50, 25, 12 and 6 and returns 4.
    while (f <= total) {
      total = static_cast<uint16_t>(total >> 1);
      halvings += 1;
    }
    return halvings;
  }

  int literal_bits_at(uint32_t q) const {
    return estimate_literal_bits(literal_freq[window[q]], literal_total);
  }

  int match3_gain(uint32_t q, int d) const {
    // Sets the estimated cost of the literals against the position group in the table now loaded.
    // Two bytes of 8 bits and group 12 give 8 + 4 - 13 = -1, and select_match then drops the
    // match.
    return literal_bits_at(q) + literal_bits_at(q + 1) / 2 - (position_group(d) + 1);
  }

  int match4_gain(uint32_t q, int d) const {
    // The 8 favours length 4: two bytes of 5 bits hold out up to group 18, and group 19 gives -1.
    return literal_bits_at(q) + literal_bits_at(q + 1) - position_group(d) + 8;
  }

  void select_match(uint32_t p) {
    // An earlier call chose the match two positions ahead. This position becomes a literal, and
    // the match moves up to be taken by the next call.
    if (two_ahead_length != 0) {
      match_length = 0;
      one_ahead_length = two_ahead_length;
      one_ahead_offset = two_ahead_offset;
      two_ahead_length = 0;
      two_ahead_offset = 0;
      return;
    }
    // The match was found while looking ahead, so it is used without another search.
    if (one_ahead_length != 0) {
      match_length = one_ahead_length;
      match_offset = one_ahead_offset;
      one_ahead_length = one_ahead_offset = 0;
      two_ahead_length = two_ahead_offset = 0;
      return;
    }
    find_match(p);
    if (match_length < 3) {
      match_length = 0;
      return;
    }
    if (match_length == 3 && match3_gain(p, match_offset) < 0) {
      match_length = 0;
      return;
    }
    if (match_length == 4 && match4_gain(p, match_offset) < 0) {
      match_length = 0;
      return;
    }
    // The longest match cannot be beaten, and negative levels take the first acceptable one.
    if (match_length == 255 || method_level < 0) return;

    int l0 = match_length, d0 = match_offset;
    // find_match leaves match_offset alone when it finds nothing, so a one-ahead or two-ahead
    // decision without a match carries the offset found before it.
    find_match(p + 1);
    one_ahead_length = match_length;
    one_ahead_offset = match_offset;
    two_ahead_length = two_ahead_offset = 0;
    // True for positive levels, whose limit is 1024 or more; level 0 keeps 128 and looks only one
    // position ahead.
    if (search_limit > 300) {
      find_match(p + 2);
      // Of the 256 bytes read ahead, 254 remain from p + 2 on, so a 255-byte comparison runs past
      // them; 253 stays inside.
      two_ahead_length = std::min(match_length, 253);
      two_ahead_offset = match_offset;
    }
    int l1 = one_ahead_length, d1 = one_ahead_offset;
    int l2 = two_ahead_length;
    // Two literals are spent only if the later match beats both others, the current one by two or
    // more, and both of those promise little: lengths 3, 3 and 5 qualify if the gains are 1 or
    // less.
    if (l2 > l1 && l2 > l0 + 1 && match3_gain(p, d0) <= 1 && match3_gain(p + 1, d1) <= 1) {
      match_length = 0;
      one_ahead_length = one_ahead_offset = 0;
      return;
    }
    // A longer match at the next position wins: a literal goes out now and one_ahead stays
    // pending.
    if (l1 > l0) {
      match_length = 0;
      two_ahead_length = two_ahead_offset = 0;
      return;
    }
    // The searches ahead overwrote the current match, so it is put back.
    match_length = l0;
    match_offset = d0;
    one_ahead_length = one_ahead_offset = 0;
    two_ahead_length = two_ahead_offset = 0;
  }

  // ---- groups ----

  void load_length_table() { build_group_bases(length_extra_bits, 21, length_base); }

  void load_position_table(bool table_b) {
    if (table_b) {
      std::copy(std::begin(position_extra_bits_b), std::end(position_extra_bits_b), position_extra);
      position_groups = 22;
      build_group_bases(position_extra_bits_b, 22, position_base);
    } else {
      std::copy(std::begin(position_extra_bits_a), std::end(position_extra_bits_a), position_extra);
      position_groups = 25;
      build_group_bases(position_extra_bits_a, 25, position_base);
    }
  }

  int length_group(int k) const {
    int g = 0;
    // The bases ascend, so the last one not above k marks the group: k = 10 lies between bases 9
    // and 13 and gives group 7.
    for (int i = 0; i < 21; ++i)
      if (length_base[i] <= static_cast<uint32_t>(k)) g = i;
    return g;
  }

  int position_group(int d) const {
    int g = 0;
    for (int i = 0; i < position_groups; ++i)
      if (position_base[i] <= static_cast<uint32_t>(d)) g = i;
    return g;
  }

  // ---- block encoder ----

  void start_member_blocks() {
    // Table B is in force until write_block chooses otherwise, which it does only from level 2 on.
    load_position_table(true);
    load_length_table();
    std::fill(std::begin(literal_freq), std::end(literal_freq), 0);
    std::fill(std::begin(position_freq), std::end(position_freq), 0);
    literal_total = 0;
    bottom = 0;
    top = haf_size - 4;
    block_fill = 0;
    flag_mask = 1;
    out = ReferenceBitOutput{};
  }

  void append_byte(uint8_t b) { haf_buffer[bottom++] = b; }

  void start_flag_group() {
    flag_pos = bottom;
    append_byte(0);
  }

  // top moves down two bytes per match, so the count follows from it.
  uint32_t stored_offsets() const { return (haf_size - 4 - top) / 2; }
  uint16_t stored_offset(uint32_t i) const {
    uint32_t at = haf_size - 4 - 2 * i;
    return static_cast<uint16_t>(haf_buffer[at] | (haf_buffer[at + 1] << 8));
  }

  void put_token(int c, int d) {
    // A block can close only here, between groups of eight tokens, so its end mark opens a group
    // of its own.
    if ((flag_mask & 1) != 0) {
      flag_mask = 0x80;
      if (block_fill >= block_limit) {
        // Close the block with the end-of-block mark.
        append_byte(0x80);
        append_byte(0);
        write_block();
        block_fill = 0;
        // The limit set in run holds for the first block only. A group adds at most 25 bytes (a
        // flag byte, eight tokens, eight offsets), so the margin of 72 keeps the two ends of the
        // buffer apart.
        block_limit = haf_size - 72;
        bottom = 0;
        top = haf_size - 4;
      }
      start_flag_group();
      block_fill += 1;
    } else {
      flag_mask = static_cast<uint8_t>(flag_mask >> 1);
    }
    // A match is stored as length - 2: length 3 arrives as 257 and leaves 1, length 255 leaves
    // 253. So 0 under a set flag is free to mark the end.
    append_byte(static_cast<uint8_t>(c % 256));
    block_fill += 1;
    if (c < 256) {
      literal_freq[c] += 1;
      literal_total += 1;
      if (tokens) tokens->push_back({1, 0, static_cast<uint8_t>(c)});
    } else {
      literal_freq[257 + length_group(c - 257)] += 1;
      haf_buffer[top] = static_cast<uint8_t>(d & 0xFF);
      haf_buffer[top + 1] = static_cast<uint8_t>((d >> 8) & 0xFF);
      top -= 2;
      // Set only for matches, and in the byte that opened this group, which bottom has moved past.
      haf_buffer[flag_pos] |= flag_mask;
      block_fill += 2;
      if (tokens) tokens->push_back({static_cast<uint16_t>(c - 254), static_cast<uint16_t>(d), 0});
    }
  }

  void end_member_blocks() {
    if ((flag_mask & 1) != 0) {
      flag_mask = 0x80;
      start_flag_group();
    } else {
      flag_mask = static_cast<uint8_t>(flag_mask >> 1);
    }
    append_byte(0);
    haf_buffer[flag_pos] |= flag_mask;
    write_block();
    // Seven zero bits push out a last byte that holds at least one bit; on a byte boundary they
    // stay in partial and are not output.
    out.put_code(7, 0);
  }

  void count_position_frequencies() {
    for (uint32_t i = 0; i < stored_offsets(); ++i) position_freq[position_group(stored_offset(i))] += 1;
  }

  // The bits send_tree_lengths (n, 5, no zero field) writes for these lengths.
  static uint32_t tree_bits(const std::vector<uint8_t>& lengths, int n) {
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (lengths[i] != 0) k = i + 1;
    uint32_t bits = 5;
    for (int i = 0; i < k; ++i) bits += lengths[i] <= 6 ? 3 : lengths[i] - 3;
    return bits;
  }

  uint32_t position_table_cost(bool table_b) {
    // Leaves this table loaded, which choose_position_table relies on.
    load_position_table(table_b);
    std::fill(std::begin(position_freq), std::end(position_freq), 0);
    count_position_frequencies();
    ReferenceHuffmanCode code = reference_build_huffman_code(
        std::vector<uint16_t>(std::begin(position_freq), std::begin(position_freq) + 30));
    // A result of 30 or more is a tree root; anything lower is the one-symbol form, which takes 10
    // bits. Literal costs are left out because they are the same for both tables.
    uint32_t cost = code.result >= 30 ? tree_bits(code.lengths, 29) : 10;
    for (uint32_t i = 0; i < stored_offsets(); ++i) {
      int p = position_group(stored_offset(i));
      cost += code.lengths[p] + position_extra[p];
    }
    return cost;
  }

  int choose_position_table() {
    uint32_t cost_a = position_table_cost(false);
    // B is measured last and so is already loaded when it wins or ties; only A has to be loaded
    // again. The choice also steers the match gains of the next block.
    uint32_t cost_b = position_table_cost(true);
    if (cost_a < cost_b) {
      load_position_table(false);
      return 0;
    }
    return 0x40;
  }

  void send_tree_lengths(int n, int b, bool zero_field) {
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (small_lengths[i] != 0) k = i + 1;
    out.put_bits(b, static_cast<uint16_t>(k));
    int i = 0;
    while (i < k) {
      int L = small_lengths[i];
      // For L = 9 the low six bits of 0xFFFE are 111110, the form read_small_lengths counts.
      if (L <= 6) out.put_bits(3, static_cast<uint16_t>(L));
      else out.put_bits(L - 3, 0xFFFE);
      i += 1;
      if (zero_field && i == 4) {
        // Not bounded by k: when the fourth length is the last, the zeros after it are counted too
        // and the loop ends.
        int z = 0;
        while (z < 3 && small_lengths[4 + z] == 0) z += 1;
        out.put_bits(2, static_cast<uint16_t>(z));
        i += z;
      }
    }
  }

  void set_small_code(const ReferenceHuffmanCode& code) {
    // The code-length code has fewer entries than the arrays; without the fill, old lengths would
    // remain behind it.
    std::fill(small_lengths.begin(), small_lengths.end(), 0);
    std::fill(small_codes.begin(), small_codes.end(), 0);
    std::copy(code.lengths.begin(), code.lengths.end(), small_lengths.begin());
    std::copy(code.codes.begin(), code.codes.end(), small_codes.begin());
  }

  // Builds a small code over n symbols and sends it for `sent` of them: the lengths for a
  // tree, else the 10-bit one-symbol form.
  void send_small_code(const uint16_t* freq, int n, int sent, bool zero_field) {
    ReferenceHuffmanCode code =
        reference_build_huffman_code(std::vector<uint16_t>(freq, freq + n));
    if (code.deep_tree_repaired) stats.deep_tree_repairs += 1;
    set_small_code(code);
    // The 10 bits are a count of 0 in the upper five and the symbol in the lower five.
    if (code.result >= n) send_tree_lengths(sent, 5, zero_field);
    else out.put_bits(10, code.result);
  }

  void put_literal_symbol(int s) { out.put_code(literal_lengths[s], literal_codes[s]); }

  void send_tokens() {
    uint32_t at = 0;
    uint32_t next_offset = 0;
    for (;;) {
      uint8_t flags = haf_buffer[at++];
      for (int mask = 0x80; mask != 0; mask >>= 1) {
        uint8_t t = haf_buffer[at++];
        if ((flags & mask) == 0) {
          put_literal_symbol(t);
          continue;
        }
        if (t == 0) {
          put_literal_symbol(eob_symbol);
          goto done;
        }
        int k = t - 1;
        int g = length_group(k);
        put_literal_symbol(257 + g);
        if (length_extra_bits[g] != 0)
          out.put_bits(length_extra_bits[g], static_cast<uint16_t>(k - length_base[g]));
        // Offsets are taken in the order they were stored, one for each flagged token.
        int dist = stored_offset(next_offset++);
        int p = position_group(dist);
        out.put_code(small_lengths[p], small_codes[p]);
        if (position_extra[p] != 0)
          out.put_bits(position_extra[p], static_cast<uint16_t>(dist - position_base[p]));
      }
    }
  done:
    // Starts the counts afresh for the next block. Until its first tokens arrive, the literal
    // estimates fall back to 16 bits.
    std::fill(std::begin(literal_freq), std::end(literal_freq), 0);
    literal_total = 0;
    std::fill(std::begin(position_freq), std::end(position_freq), 0);
  }

  void write_block() {
    // A block holds at least one token besides the end mark, so the literal code has two symbols
    // or more and is a proper tree.
    literal_freq[eob_symbol] = 1;
    out.align();
    int sel = 0x40;
    if (method_level >= 2) {
      sel = choose_position_table();
      // The trial of both tables left its own counts behind; count_position_frequencies adds to
      // the array and runs again below with the chosen table.
      std::fill(std::begin(position_freq), std::end(position_freq), 0);
    }
    // Limited to 15 because the code-length symbols stop at 18, which is length 15 plus 3.
    ReferenceHuffmanCode literal = reference_build_huffman_code(
        std::vector<uint16_t>(std::begin(literal_freq), std::begin(literal_freq) + 511), 15);
    if (literal.deep_tree_repaired) stats.deep_tree_repairs += 1;
    literal_lengths = literal.lengths;
    literal_codes = literal.codes;
    stats.blocks += 1;
    if (sel == 0) stats.table_a_blocks += 1;
    if (literal.length_15_repaired) stats.literal_code_repairs += 1;
    // 0x19 announces both codes with table A, and sel adds 0x40 for table B.
    out.put_bits(8, static_cast<uint16_t>(0x19 | sel));
    count_position_frequencies();

    std::vector<ReferenceLengthSymbol> symbols = reference_length_symbols(literal_lengths);
    std::fill(std::begin(length_code_freq), std::end(length_code_freq), 0);
    for (const ReferenceLengthSymbol& s : symbols) length_code_freq[s.symbol] += 1;
    send_small_code(length_code_freq, 19, 19, true);

    // The literal/length lengths: count, then the code-length symbols with their extra bits.
    int m = 0;
    for (int i = 0; i < 511; ++i)
      if (literal_lengths[i] != 0) m = i;
    out.put_bits(9, static_cast<uint16_t>(m + 1));
    for (const ReferenceLengthSymbol& s : symbols) {
      out.put_code(small_lengths[s.symbol], small_codes[s.symbol]);
      if (s.extra_bits != 0) out.put_bits(s.extra_bits, static_cast<uint16_t>(s.extra_value));
    }

    // Overwrites the code-length code in small_lengths, so it must follow the loop above. Symbol
    // 29 is counted but not sent; its count is 0, as no table has more than 25 groups.
    send_small_code(position_freq, 30, 29, false);

    send_tokens();
  }

  // ---- driver and encode loop ----

  void set_search_limit() {
    int level = method_level;
    // Level 1 searches 1024 candidates and level -2 searches 16. Level 0 keeps the default, and
    // below -32 the division gives 0, which is raised to 1.
    if (level > 0) search_limit = static_cast<uint16_t>(level << 10);
    else if (level < 0) search_limit = static_cast<uint16_t>(32 / (-level));
    if (search_limit == 0) search_limit = 1;
  }

  std::string run(std::string_view data) {
    input = data;
    queue.assign(window_size, 0);
    hash_head.assign(hash_size, 0);
    qsize.assign(hash_size, 0);
    haf_buffer.assign(haf_size, 0);
    std::fill(window.begin(), window.end(), 0);
    set_search_limit();
    member_size = data.size();
    // Input of 24000 bytes or more gets a short first block; put_token raises the limit for the
    // blocks after it.
    block_limit = data.size() < 24000 ? haf_size - 72 : 1976;
    encode_member(data.size());
    return out.bytes;
  }

  void encode_member(uint64_t size) {
    input_limit = static_cast<int64_t>(size);
    insert_count = 0;
    bytes_coded = 0;
    input_left = 0;
    input_next = 0;
    start_member_blocks();

    int lookahead = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      int c = read_byte();
      if (c < 0) break;
      window[i] = static_cast<uint8_t>(c);
      // The first 256 bytes are repeated behind the window, so comparisons and hashes can read
      // past its end without wrapping.
      window[i + window_size] = static_cast<uint8_t>(c);
      lookahead += 1;
    }
    // w, where the next input byte goes, stays 256 positions ahead of p, the position being coded.
    uint32_t w = 256;
    uint32_t p = 0;
    // A position is searched before it is inserted, so that it does not find itself.
    select_match(p);
    insert_position(p);
    // Runs at least once: empty input still codes one literal, the 0 that the window was filled
    // with.
    do {
      // Near the end a comparison can run on into old window bytes; lookahead counts the valid
      // ones from p.
      if (match_length > lookahead) match_length = lookahead;
      if (match_length < 3) {
        match_length = 1;
        put_token(window[p], 0);
      } else {
        put_token(match_length + 254, match_offset);
      }
      bytes_coded += static_cast<uint64_t>(match_length);
      for (int step = 0; step < match_length; ++step) {
        // Must come before the write below, because it hashes the old bytes at w.
        retire_position(w);
        int c = read_byte();
        if (c >= 0) {
          window[w] = static_cast<uint8_t>(c);
          if (w < 256) window[w + window_size] = static_cast<uint8_t>(c);
        } else {
          lookahead -= 1;
        }
        w = w + 1 == window_size ? 0 : w + 1;
        p = p + 1 == window_size ? 0 : p + 1;
        // The last position reached is left out here, since it is searched and inserted after the
        // loop.
        if (step + 1 < match_length) insert_position(p);
      }
      select_match(p);
      insert_position(p);
    } while (lookahead > 0);
    end_member_blocks();
  }
};

}  // namespace

// ---- public pieces ----

ReferenceDecoder::ReferenceDecoder() {
  std::copy(std::begin(length_extra_bits), std::end(length_extra_bits), length_extra.begin());
  build_group_bases(length_extra_bits, 21, length_base);
  std::copy(std::begin(position_extra_bits_a), std::end(position_extra_bits_a),
            position_extra.begin());
  build_group_bases(position_extra_bits_a, 25, position_base);
}

std::string ReferenceDecoder::decode(std::string_view stream, uint32_t size, std::string* console) {
  MemberDecoder m{*this, stream, console};
  m.member_size = size;
  m.bytes_owed = size;
  // A member of size 0 reads nothing from the stream and leaves the codes as they were.
  if (size != 0) m.decode_member();
  return m.out;
}

std::string reference_compress(std::string_view input, const ReferenceCompressorOptions& options,
                               std::string* console, std::vector<ReferenceToken>* tokens,
                               ReferenceCompressStats* stats) {
  Compressor c;
  c.method_level = options.method_level;
  // Must leave room for the 256 repeated bytes in the 33024-byte window buffer, so at most 32768.
  c.window_size = options.window_size;
  c.hash_size = options.hash_size;
  c.haf_size = options.haf_size;
  c.console = console;
  c.tokens = tokens;
  std::string packed = c.run(input);
  if (stats) *stats = c.stats;
  return packed;
}

std::string unique_trigram_bytes(const std::vector<std::pair<uint8_t, uint32_t>>& counts_in,
                                 uint32_t seed) {
  std::vector<std::pair<uint8_t, uint32_t>> counts = counts_in;
  std::mt19937 random(seed);
  // One flag for each possible string of three bytes.
  std::vector<bool> used(1 << 24, false);
  size_t total = 0;
  for (const auto& c : counts) total += c.second;
  std::string s;
  auto trigram = [&](uint8_t next) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[s.size() - 2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[s.size() - 1])) << 8) | next;
  };
  while (s.size() < total) {
    // Each step draws, weighted by what is left, among the bytes that make a new string.
    int chosen = -1;
    uint64_t weight_sum = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
      if (counts[k].second == 0) continue;
      if (s.size() >= 2 && used[trigram(counts[k].first)]) continue;
      weight_sum += counts[k].second;
      // Candidate k replaces the earlier choice with probability count / weight_sum, so one pass
      // draws by weight: with 3 and 1 left, the first is chosen and then replaced one time in
      // four.
      if (random() % weight_sum < counts[k].second) chosen = static_cast<int>(k);
    }
    // The draw can run into a dead end where each byte left would repeat a string; callers get an
    // empty result.
    if (chosen < 0) return "";
    if (s.size() >= 2) used[trigram(counts[chosen].first)] = true;
    s += static_cast<char>(counts[chosen].first);
    counts[chosen].second -= 1;
  }
  return s;
}

std::string deep_literal_tree_input() {
  std::vector<std::pair<uint8_t, uint32_t>> counts;
  // The counts run 1, 2, 3, 5, 8 up to 377. Counts that grow like this make a one-sided tree, as
  // each merge joins the sum so far with the next count; 30 bytes of 400 each push it deeper.
  uint32_t a = 1, b = 2;
  for (int i = 0; i < 13; ++i) {
    counts.push_back({static_cast<uint8_t>(1 + i), a});
    uint32_t c = a + b;
    a = b;
    b = c;
  }
  for (int i = 0; i < 30; ++i) counts.push_back({static_cast<uint8_t>(14 + i), 400});
  return unique_trigram_bytes(counts, 1);
}

std::string reference_format_percent(int64_t total, int64_t part) {
  if (total <= 0 || part <= 0) return "00.0%";
  if (part >= total) return " 100%";
  while (total > 2000000) {
    total >>= 1;
    part >>= 1;
  }
  // Tenths of a percent, rounded down: 1 of 3 gives 333 and the text 33.3%.
  int64_t v = part * 1000 / total;
  // Halving can make the part equal to the total: held at 99.9%, never ":0.0%".
  if (v > 999) v = 999;
  std::string text(5, ' ');
  text[0] = static_cast<char>('0' + v / 100);
  text[1] = static_cast<char>('0' + (v / 10) % 10);
  text[2] = '.';
  text[3] = static_cast<char>('0' + v % 10);
  text[4] = '%';
  return text;
}

void ReferenceBitOutput::put_code(int n, uint16_t code) {
  for (int i = 0; i < n; ++i) {
    // Bits are taken from the top of code, so 0xA000 with n = 3 writes 1, 0, 1.
    int bit = (code >> (15 - i)) & 1;
    partial = static_cast<uint8_t>(partial | (bit << (free_bits - 1)));
    free_bits -= 1;
    if (free_bits == 0) {
      bytes.push_back(static_cast<char>(partial));
      partial = 0;
      free_bits = 8;
    }
  }
}

void ReferenceBitOutput::put_bits(int n, uint16_t value) {
  if (n == 0) return;
  // The shift also drops bits of value above the lowest n.
  put_code(n, static_cast<uint16_t>(value << (16 - n)));
}

// free_bits is 8 on a byte boundary, and the mask turns that into 0 bits of padding.
void ReferenceBitOutput::align() { put_code(free_bits & 7, 0); }

ReferenceHuffmanCode reference_build_huffman_code(const std::vector<uint16_t>& freq_in,
                                                  int max_length) {
  const int n = static_cast<int>(freq_in.size());
  ReferenceHuffmanCode result;
  result.lengths.assign(n, 0);
  result.codes.assign(n, 0);

  // Tree nodes take the numbers from n on and keep their weights here as well.
  std::vector<uint16_t> freq(2 * n, 0);
  std::copy(freq_in.begin(), freq_in.end(), freq.begin());
  std::vector<int> heap(n + 1, 0);
  std::vector<int> tree_left(2 * n, 0), tree_right(2 * n, 0);
  std::vector<int> leaf_order;
  int h = 0;
  for (int s = 0; s < n; ++s)
    if (freq[s] != 0) heap[++h] = s;
  if (h < 2) {
    // No tree: the one symbol with a frequency, or symbol 0 when there is none.
    int s = h == 1 ? heap[1] : 0;
    result.codes[s] = 0;
    // A result below n tells the caller that there is no tree, and the lengths stay 0.
    result.result = static_cast<uint16_t>(s);
    return result;
  }

  auto sift_down = [&](int i) {
    int k = heap[i];
    while (2 * i <= h) {
      int j = 2 * i;
      // Equal weights keep the left child, and the test below stops at equality. Changing either
      // comparison changes which of equally frequent symbols get the longer codes.
      if (j < h && freq[heap[j + 1]] < freq[heap[j]]) j += 1;
      if (freq[k] <= freq[heap[j]]) break;
      heap[i] = heap[j];
      i = j;
    }
    heap[i] = k;
  };
  for (int i = h / 2; i >= 1; --i) sift_down(i);

  int avail = n;
  int root = n;
  while (h > 1) {
    int i = heap[1];
    if (i < n) leaf_order.push_back(i);
    heap[1] = heap[h];
    h -= 1;
    sift_down(1);
    int j = heap[1];
    // The second lightest is only read, not removed: the merged node takes its place at the top.
    // leaf_order thus lists the leaves from rarest to most frequent.
    if (j < n) leaf_order.push_back(j);
    int k = avail++;
    tree_left[k] = i;
    tree_right[k] = j;
    // Sums are held in 16 bits, so all counts together must stay below 65536.
    freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
    heap[1] = k;
    sift_down(1);
    root = k;
  }
  result.result = static_cast<uint16_t>(root);

  // Depth counts, leaves deeper than 16 counted at 16.
  std::array<uint32_t, 18> count{};
  std::vector<std::pair<int, int>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node < n) {
      count[std::min(depth, 16)] += 1;
    } else {
      stack.push_back({tree_right[node], depth + 1});
      stack.push_back({tree_left[node], depth + 1});
    }
  }

  auto kraft = [&](int limit) {
    uint64_t total = 0;
    // A leaf at depth d takes 2^(limit - d) units of 2^limit. Depths 1, 2, 2 with limit 16 add up
    // to 65536, exactly full.
    for (int d = 1; d <= limit; ++d) total += uint64_t{count[d]} << (limit - d);
    return total;
  };
  auto deepest_below = [&](int limit) {
    for (int d = limit - 1; d >= 1; --d)
      if (count[d] != 0) return d;
    return 0;
  };
  // Each round takes a leaf from the deepest allowed depth and splits the deepest leaf above
  // it in two: the total falls by one unit, the number of leaves stays.
  auto repair = [&](int limit) {
    while (kraft(limit) > (uint64_t{1} << limit) && count[limit] != 0) {
      // With limit 3, depths 1, 2, 3, 3, 3 total 4 + 2 + 3 = 9, one over 8. Splitting the leaf at
      // depth 2 leaves one at depth 1 and four at 3, a total of 8 with still five leaves.
      int d = deepest_below(limit);
      if (d == 0) break;
      count[limit] -= 1;
      count[d] -= 1;
      count[d + 1] += 2;
    }
  };
  // Too deep: leaves below 16 were counted at 16.
  result.deep_tree_repaired = kraft(16) > 65536;
  // A tree with no leaf below depth 16 totals exactly 65536 and is left alone.
  repair(16);
  // The literal/length code must fit in 15 bits.
  if (max_length == 15 && count[16] != 0) {
    result.length_15_repaired = true;
    // Moving leaves up from 16 to 15 makes them take more room, so the total must be brought down
    // once more.
    count[15] += count[16];
    count[16] = 0;
    repair(15);
  }

  // Lengths from the leaf order: the least frequent leaves get the longest codes.
  size_t next_leaf = 0;
  // Only the number of leaves at each depth is kept from the tree; which symbol gets which length
  // follows leaf_order, and the counts still add up to its size.
  for (int d = 16; d >= 1; --d)
    for (uint32_t c = 0; c < count[d] && next_leaf < leaf_order.size(); ++c)
      result.lengths[leaf_order[next_leaf++]] = static_cast<uint8_t>(d);

  uint16_t start[18] = {};
  start[1] = 0;
  // Lengths 1, 2, 2 start at 0x0000 and 0x8000, and the third symbol gets 0xC000.
  for (int d = 1; d <= 16; ++d) start[d + 1] = static_cast<uint16_t>(start[d] + (count[d] << (16 - d)));
  for (int s = 0; s < n; ++s) {
    int d = result.lengths[s];
    if (d > 0) {
      result.codes[s] = start[d];
      start[d] = static_cast<uint16_t>(start[d] + (1u << (16 - d)));
    } else {
      result.codes[s] = 0;
    }
  }
  for (int d = 0; d <= 16; ++d) result.depth_count[d] = static_cast<uint16_t>(count[d]);
  return result;
}

std::vector<ReferenceLengthSymbol> reference_length_symbols(const std::vector<uint8_t>& lengths) {
  std::vector<ReferenceLengthSymbol> symbols;
  // If all lengths are 0, m stays -1 and the list is empty.
  int m = -1;
  for (int i = 0; i < static_cast<int>(lengths.size()); ++i)
    if (lengths[i] != 0) m = i;
  int i = 0;
  while (i <= m) {
    int L = lengths[i];
    if (L != 0) {
      symbols.push_back({L + 3, 0, 0});
      // Repeats are looked for only while at least eight more lengths follow, so the reads ahead
      // stay within m and equal lengths near the end are sent one by one.
      bool repeat = m - i >= 8;
      for (int k = 1; k <= 4 && repeat; ++k)
        if (lengths[i + k] != L) repeat = false;
      if (repeat) {
        int r = 0;
        while (r < 7 && lengths[i + 1 + r] == L) r += 1;
        // The test above found four equal lengths, so r is 4 to 7 and fits two extra bits. Ten
        // lengths of 5 become symbol 8, a repeat of 7, and symbol 8 twice.
        symbols.push_back({0, 2, r - 4});
        i += 1 + r;
      } else {
        i += 1;
      }
    } else {
      int r = 0;
      while (i + r <= m && lengths[i + r] == 0) r += 1;
      // One or two zeros are too few for a run symbol and go out singly as length 0, symbol 3.
      if (r <= 2) {
        for (int k = 0; k < r; ++k) symbols.push_back({3, 0, 0});
      } else if (r <= 18) {
        symbols.push_back({1, 4, r - 3});
      } else {
        // Symbol 256 has a length in each block that write_block sends, so a zero run is at most
        // 256 long and r - 19 fits eight bits.
        symbols.push_back({2, 8, r - 19});
      }
      i += r;
    }
  }
  return symbols;
}

}  // namespace ox2::test
