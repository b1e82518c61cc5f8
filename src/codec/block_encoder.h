// Block encoder: buffers a block's tokens in haf_buffer, counts their symbols, and writes the
// block with its own codes: header, code-length code, literal/length lengths, position code,
// tokens and the end-of-block code.
#pragma once
#include <array>
#include <cstdint>

#include "codec/bit_output.h"
#include "codec/bits.h"
#include "codec/huffman.h"
#include "codec/stream_format.h"

namespace ox2 {

constexpr uint16_t first_block_limit = 1976;  // a large member's first block
constexpr int position_code_symbols = 30;     // built over 30, sent for 29

// The position table loaded now: its groups, extra bits and bases.
struct PositionTable {
  const uint8_t* group;  // group of every offset below 32768
  const uint8_t* extra;
  const uint32_t* base;
  uint8_t header_bit;  // 0 for table A, 0x40 for table B
};

struct BlockEncoder;

// Where closed blocks go instead of being written at once: a parallel compressor encodes them
// on other threads and joins their bytes in order. take_block gets each block as it closes,
// its end mark appended and (from method_level 2 on) its position table chosen and loaded;
// it copies what it needs, as the block's statistics are cleared when it returns.
class BlockHandOff {
 public:
  virtual void take_block(const BlockEncoder& b, bool last) = 0;

 protected:
  ~BlockHandOff() = default;
};

// The block encoder of one compressor.
struct BlockEncoder {
  uint8_t* haf_buffer;   // haf_size bytes of the compressor's memory
  uint16_t haf_size;     // S: 16384, or less by a multiple of 1024 (at least 2048)
  uint16_t block_limit;  // block_fill at which a block closes; set per member by the driver
  uint16_t block_fill;   // bytes of haf_buffer used by the current block
  int16_t method_level;  // the member's level: from 2 on, each block chooses its position table
  BitOutput* out;        // where blocks are written
  BlockHandOff* hand_off;  // nullptr: every block is written to out as it closes

  // Statistics of the block being built, read by the match selection's cost estimates.
  uint16_t literal_freq[max_huffman_nodes];  // literal/length frequencies (room for the tree)
  uint16_t literal_total;                    // literal tokens in the block
  uint16_t position_freq[2 * position_code_symbols - 1];
  uint16_t length_code_freq[2 * code_length_symbols - 1];

  uint8_t literal_len[literal_symbols];
  uint16_t literal_code[literal_symbols];
  uint8_t small_len[position_code_symbols];  // the code-length code, then the position code
  uint16_t small_code[position_code_symbols];

  // The two ends of haf_buffer: token bytes grow up from 0, offsets grow down from S - 4.
  uint32_t bottom;
  uint32_t top;        // where the next offset goes
  uint32_t flag_byte;  // index of the current group's flag byte
  uint8_t flag_mask;   // bit of the flag byte the next token owns; bit 0: the group is full
  PositionTable loaded;
  HuffmanScratch scratch;
};

// The token end of the block encoder as the encode loop keeps it, in locals (haf_buffer's
// byte stores could alias every field and force reloads).
struct TokenBuffer {
  BlockEncoder* blocks;
  uint8_t* haf;
  uint16_t* literal_freq;
  uint32_t bottom;     // next token byte
  uint32_t top;        // where the next offset goes
  uint32_t flag_byte;  // index of the current group's flag byte
  uint32_t flag_mask;  // bit of the flag byte the next token owns; bit 0: the group is full
  uint32_t fill;       // block_fill
  uint32_t limit;      // block_limit
  uint32_t literal_total;
  const uint8_t* position_groups;  // group of each offset under the table loaded now
  bool write_failed;               // the bit output's packed_write_failed, after each block
};

TokenBuffer token_buffer_state(BlockEncoder& b);
void keep_token_buffer_state(BlockEncoder& b, const TokenBuffer& t);
// Appends the end-of-block mark, writes the block and starts an empty one.
void close_block(TokenBuffer& t);

// Length group of k = length - 3: the largest group whose base is not above k.
inline constexpr std::array<uint8_t, 256> length_group_of = [] {
  std::array<uint8_t, 256> group{};
  size_t g = 0;
  for (uint32_t k = 0; k < 256; ++k) {
    while (g + 1 < length_base.size() && length_base[g + 1] <= k) ++g;
    group[k] = static_cast<uint8_t>(g);
  }
  return group;
}();

// The flag bit the next token owns: the next one of the current group, or the first of a new
// group, before which a block whose fill has reached its limit is closed (h is t.haf, which
// closing a block leaves as it is).
[[gnu::always_inline]] inline void next_flag_bit(TokenBuffer& t, uint8_t* h) {
  if (t.flag_mask & 1) {
    t.flag_mask = 0x80;
    if (t.fill >= t.limit) [[unlikely]]
      close_block(t);
    t.flag_byte = t.bottom;
    h[t.bottom++] = 0;
    t.fill += 1;
  } else {
    t.flag_mask >>= 1;
  }
}

[[gnu::always_inline]] inline void put_token(TokenBuffer& t, unsigned c, unsigned d) {
  uint8_t* const h = t.haf;
  next_flag_bit(t, h);
  h[t.bottom++] = static_cast<uint8_t>(c);
  t.fill += 1;
  if (c < 256) {
    t.literal_freq[c] += 1;
    t.literal_total += 1;
  } else {
    t.literal_freq[257 + length_group_of[c - 257]] += 1;
    h[t.top] = static_cast<uint8_t>(d);
    h[t.top + 1] = static_cast<uint8_t>(d >> 8);
    t.top -= 2;
    h[t.flag_byte] |= static_cast<uint8_t>(t.flag_mask);
    t.fill += 2;
  }
}

// A token buffer as a run of puts keeps it, in locals that nothing else can reach, so that
// they stay in registers across the byte stores into haf. The current group's flag byte is
// kept here too and stored whole with every token: an or into memory would make each token
// wait for the last one's store. The fill is not counted: every byte put adds one to it, so
// it follows from bottom and top.
struct TokenRun {
  uint8_t* haf;
  uint16_t* literal_freq;
  uint32_t bottom;
  uint32_t top;
  uint32_t flag_byte;
  uint32_t flag_mask;
  uint32_t flags;          // the current group's flag byte
  uint32_t literal_total;
  int32_t slack;           // bottom - top (as signed) at which the fill reaches the limit
};

inline TokenRun start_token_run(const TokenBuffer& t) {
  const int32_t spread = static_cast<int32_t>(t.bottom - t.top);
  return {t.haf,
          t.literal_freq,
          t.bottom,
          t.top,
          t.flag_byte,
          t.flag_mask,
          (t.flag_mask & 1) != 0 ? 0u : t.haf[t.flag_byte],
          t.literal_total,
          spread + static_cast<int32_t>(t.limit) - static_cast<int32_t>(t.fill)};
}

inline void end_token_run(TokenBuffer& t, const TokenRun& r) {
  t.bottom = r.bottom;
  t.top = r.top;
  t.flag_byte = r.flag_byte;
  t.flag_mask = r.flag_mask;
  t.literal_total = r.literal_total;
  t.fill = static_cast<uint32_t>(static_cast<int32_t>(t.limit) +
                                 static_cast<int32_t>(r.bottom - r.top) - r.slack);
}

// put_token() within a run, for a literal (`length` 0, the byte `literal`) or a match of
// `length` with offset d, without a branch on which, for callers whose tokens mix the two
// unpredictably. The offset is stored either way, where the next one goes, which only a
// match keeps. A block that the token's flag group would start in full is closed first, on
// t (which the run was started from); true then, with t's write_failed as it was after.
[[gnu::always_inline]] inline bool put_either_token(TokenRun& r, TokenBuffer& t, unsigned length,
                                                    unsigned literal, unsigned d) {
  bool closed = false;
  uint8_t* h = r.haf;
  if (r.flag_mask & 1) {
    r.flag_mask = 0x80;
    if (static_cast<int32_t>(r.bottom - r.top) >= r.slack) [[unlikely]] {
      end_token_run(t, r);
      // Closed on a copy, so that t's address does not escape either.
      TokenBuffer closing = t;
      close_block(closing);
      t = closing;
      r = start_token_run(t);
      r.flag_mask = 0x80;
      h = r.haf;
      closed = true;
    }
    r.flag_byte = r.bottom;
    r.flags = 0;
    h[r.bottom++] = 0;
  } else {
    r.flag_mask >>= 1;
  }
  const unsigned match = length != 0 ? 1u : 0u;
  const unsigned all = 0u - match;  // every bit for a match, none for a literal
  h[r.bottom++] = static_cast<uint8_t>(literal ^ ((literal ^ (length - 2)) & all));
  const unsigned group = 257u + length_group_of[(length - 3) & 0xFF];
  r.literal_freq[literal ^ ((literal ^ group) & all)] += 1;
  r.literal_total += 1 - match;
  store_le16(h + r.top, static_cast<uint16_t>(d));
  r.top -= 2 * match;
  r.flags |= r.flag_mask & all;
  h[r.flag_byte] = static_cast<uint8_t>(r.flags);
  return closed;
}

// Loads position table B and the length table, empties haf_buffer, clears the statistics and
// resets the bit output: the start of every member.
void start_member_blocks(BlockEncoder& b);
// One token: c below 256 is a literal byte; c from 257 up is a match of length c - 254
// (3 to 255) whose offset (distance minus one) is d.
void put_token(BlockEncoder& b, unsigned c, unsigned d);
// Closes the member's last block and pads the stream to a whole byte.
void end_member_blocks(BlockEncoder& b);
// Writes a block that was handed off, from its own copy of the encoder, to b.out starting
// on a byte boundary, and pads it to a whole byte; after the member's last block come the 7
// zero bits that end the member. Its bytes are those the block has in the joined stream.
void write_handed_off_block(BlockEncoder& b, bool last);

// One symbol of the code-length code with its extra bits, as the literal/length code lengths
// are sent: 3 + L for a length L; 0 repeats the previous length 4 + extra times; 1 and 2 are
// runs of 3 + extra and 19 + extra zero lengths.
struct LengthSymbol {
  uint8_t symbol;
  uint8_t extra_bits;
  uint8_t extra;
  bool operator==(const LengthSymbol&) const = default;
};

// Calls f for each symbol that sends len[0..m], m being the last nonzero entry below count.
// A length is followed by a repeat when at least eight entries follow it up to m and the
// next four equal it; a zero run takes as many entries as it can.
template <class F>
void for_each_length_symbol(const uint8_t* len, int count, F&& f) {
  int m = count - 1;
  while (m >= 0 && len[m] == 0) --m;
  int i = 0;
  while (i <= m) {
    int l = len[i];
    if (l != 0) {
      f(LengthSymbol{static_cast<uint8_t>(l + 3), 0, 0});
      ++i;
      if (m - i + 1 >= 8 && len[i] == l && len[i + 1] == l && len[i + 2] == l &&
          len[i + 3] == l) {
        int r = 4;
        while (r < 7 && len[i + r] == l) ++r;
        f(LengthSymbol{0, 2, static_cast<uint8_t>(r - 4)});
        i += r;
      }
    } else {
      int r = 1;
      while (i + r <= m && r < 274 && len[i + r] == 0) ++r;  // 274: the longest run
      if (r <= 2) {
        for (int j = 0; j < r; ++j) f(LengthSymbol{3, 0, 0});
      } else if (r <= 18) {
        f(LengthSymbol{1, 4, static_cast<uint8_t>(r - 3)});
      } else {
        f(LengthSymbol{2, 8, static_cast<uint8_t>(r - 19)});
      }
      i += r;
    }
  }
}

// Group of a match offset under the position table loaded now (B at a member's start; for
// method_level 2 and above the table the last block chose).
unsigned position_group(const BlockEncoder& b, unsigned d);
// Group of a match length's k = length - 3 (0 to 252).
unsigned length_group(unsigned k);

}  // namespace ox2
