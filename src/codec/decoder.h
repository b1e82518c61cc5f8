// Decoder of the compressed stream (method 1): an object a caller owns (one per thread).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "codec/codec_io.h"
#include "codec/stream.h"
#include "codec/stream_format.h"

namespace ox2 {

constexpr int small_table_bits = 8;
constexpr int tree_nodes = 64;  // a small code's tree: fewer than 29 nodes, numbered from 19 or 29
constexpr int literal_table_bits = 11;
constexpr int position_table_bits = 10;
constexpr size_t output_spare = 512;  // room for a match and a copy's overrun past a piece

struct DecodeResult {
  CodecStatus status;  // tables_refused (already reported to events) or write_failed
  uint32_t crc;        // CRC-32 of the bytes passed to the sink
};

class Decoder;

// Decodes one member of `size` bytes from `source` (standing at the member's first packed
// byte) to `sink` (nullptr: decoded without writing). The output goes out in pieces of 32768
// bytes and a last shorter one, each reported to `events` after it went out. The source is
// read 16384 bytes at a time, so it may be left past the member's packed data; after its end
// the decoder reads 0xFF bytes.
[[nodiscard]] DecodeResult decode(Decoder& d, ByteSource& source, ByteSink* sink, uint32_t size,
                                  CodecEvents* events);
// The same from packed data in memory; bytes past its end read as 0xFF.
[[nodiscard]] DecodeResult decode(Decoder& d, std::span<const uint8_t> packed, ByteSink* sink,
                                  uint32_t size, CodecEvents* events);

namespace detail {

// All of one decoder's state, which only the decoder's own code reads or writes.
struct DecoderState {
  // The small code in force (the code-length code while the literal/length lengths are read,
  // the position code after that): lengths, a direct lookup table on the first 8 bits and a
  // tree for the longer codes, whose nodes are numbered from the code's alphabet size on. A
  // header whose tables fail keeps what it had already changed.
  uint8_t small_lengths[position_symbols];
  uint16_t small_table[1 << small_table_bits];
  uint16_t tree_left[tree_nodes];  // followed on a 0 bit
  uint16_t tree_right[tree_nodes];

  // The literal/length code in force. literal_lengths holds the lengths last read: a set that
  // was refused stays there and still says how many bits each symbol takes. The symbols come
  // from the last set accepted, in its canonical order below (literal_lengths holds that set
  // while literal_lengths_in_force), or are the one symbol literal_single for a code of one
  // symbol (so too at the start: symbol 0).
  uint8_t literal_lengths[literal_symbols];
  bool literal_from_lengths;
  bool literal_lengths_in_force;
  uint16_t literal_single;
  uint16_t literal_sorted[literal_symbols];     // the symbols by length, then by value
  uint16_t literal_count[max_code_length + 1];  // codes of each length
  uint16_t literal_first[max_code_length + 1];  // the first code of each length, right-aligned
  uint16_t literal_start[max_code_length + 1];  // where its symbols begin in literal_sorted

  // Extra-bit and base tables in force; every block header returns to table A first.
  const uint8_t* position_extra;
  const uint32_t* position_base;
  int position_groups;

  // Lookups on the next bits, each entry a symbol's whole meaning (bits to drop, extra-bit
  // count, kind, value), rebuilt only when what they derive from changed: literal_table from
  // the literal/length code and literal_lengths, position_table from the small code and the
  // position table in force (position_key says which).
  uint32_t literal_table[1 << literal_table_bits];
  uint32_t position_table[1 << position_table_bits];
  bool literal_table_built;
  bool position_table_built;
  // Compared as bytes, which its lack of padding allows.
  struct PositionKey {
    uint8_t kind;  // 1: a position code from lengths; 2: of one symbol; 0: anything else
    uint8_t single;
    uint8_t lengths[position_symbols];
    uint8_t unused;  // the byte before `base`, kept 0
    const uint32_t* base;
    uint64_t change;  // for kind 0: which change of the small code made it
  };
  static_assert(std::has_unique_object_representations_v<PositionKey>);
  PositionKey position_key;        // the small code in force
  PositionKey position_table_key;  // what position_table was built from
  uint64_t small_code_changes;

  // The member being decoded.
  uint32_t member_size;
  uint32_t crc_value;
  ByteSink* sink;       // nullptr: nothing is written
  CodecEvents* events;  // may be nullptr
  InputStream input;

  // How the last member went (see Decoder's accessors), and whether it stops at a match that
  // reaches before its first byte.
  CodecStatus last_status;
  bool reached_before_start;
  bool stop_before_start;

  // The circular history as a member leaves it; the next member writes from position 0 on.
  uint8_t window[history_size];
  // 32 KiB of history followed by the piece being produced, which is passed on and moved
  // down to become the history whenever it is full.
  alignas(64) uint8_t output[2 * history_size + output_spare];
};

}  // namespace detail

// Decoder of the compressed stream. Zero-initialised (static storage, or value-initialised on
// the heap) it is a decoder at the start of a run: a zero history and no codes; reset() returns
// it there. The codes and the history stay from member to member: a block header with bit 0x01
// clear decodes with the codes last loaded, and a match reaching back before the member's
// first byte reads what the previous member of this decoder left in the history.
// About 130 KiB: keep it in static storage or on the heap.
class Decoder {
 public:
  // Back to the start of a run: zero history, no codes, and no stop before the start.
  void reset();

  friend DecodeResult decode(Decoder& d, ByteSource& source, ByteSink* sink, uint32_t size,
                             CodecEvents* events);
  friend DecodeResult decode(Decoder& d, std::span<const uint8_t> packed, ByteSink* sink,
                             uint32_t size, CodecEvents* events);

  // The last member's status.
  [[nodiscard]] CodecStatus last_status() const { return state_.last_status; }
  // Whether a match of the last member copied from before its first byte (what the decoder
  // held before the member), so that its bytes depend on that.
  [[nodiscard]] bool reached_before_start() const { return state_.reached_before_start; }
  // Set by a caller that will decode such a member again elsewhere: the member then ends at
  // that match, its bytes so far flushed. Kept until reset().
  void set_stop_before_start(bool stop) { state_.stop_before_start = stop; }

 private:
  detail::DecoderState state_;
};
// No constructor of its own: a Decoder in static storage costs nothing at start-up.
static_assert(std::is_trivially_default_constructible_v<Decoder>);

// Whether a member's first block header sends both of its codes (flags 0x01, 0x08 and 0x10),
// so that decoding the member needs no codes from before it. Packed data too short to hold a
// header reads as 0xFF bytes, which send them.
[[nodiscard]] bool first_header_sends_tables(std::span<const uint8_t> packed);

}  // namespace ox2
