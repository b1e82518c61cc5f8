// The compressor's state, inside the codec: what a Compressor object holds, laid out in its
// storage, and the way the codec's own functions reach it. Only the codec's sources and its
// tests include this header; every other caller goes through codec/compressor.h.
#pragma once
#include <cstdint>
#include <new>

#include "codec/bit_output.h"
#include "codec/block_encoder.h"
#include "codec/compressor.h"
#include "codec/match_finder.h"
#include "codec/search_records.h"
#include "codec/stream.h"

namespace ox2 {

// All of one compressor's state. Zeroed it holds no memory; the compressor gets its memory
// from obtain_compressor_memory or set_compressor_sizes and keeps it until destroyed.
struct CompressorState {
  MatchFinderState match;  // window_size, hash_size, queue, hash_head, qsize, the window
  BlockEncoder blocks;     // haf_buffer and the block's statistics
  BitOutput bits;          // packed_buffer and packed_count
  InputStream input;       // input_buffer, bytes_read, bytes_coded, crc_value
  int16_t method_level;    // the member's level: the -+ count, or -N for -qN
  // The parser's decision for the current position and its pending decisions.
  int match_length;       // 0, or 3 to 255
  unsigned match_offset;  // distance minus one
  PendingMatch one_ahead;
  PendingMatch two_ahead;
  SearchRecords* searched_ahead = nullptr;  // searches found ahead of the parse, if any
};

// The state lives at the start of the object's storage: reaching it adds nothing to the
// object's own address.
static_assert(sizeof(CompressorState) == Compressor::state_bytes,
              "Compressor::state_bytes must be sizeof(CompressorState)");
static_assert(alignof(CompressorState) == Compressor::state_align,
              "Compressor::state_align must be alignof(CompressorState)");

static_assert(start_compressor_sizes.window_size == max_window_size);
static_assert(start_compressor_sizes.hash_size == max_hash_size);

// The one way into a Compressor's storage.
struct CompressorAccess {
  static CompressorState& state(Compressor& c) noexcept {
    return *std::launder(reinterpret_cast<CompressorState*>(c.storage_));
  }
  static const CompressorState& state(const Compressor& c) noexcept {
    return *std::launder(reinterpret_cast<const CompressorState*>(c.storage_));
  }
};

inline CompressorState& state_of(Compressor& c) noexcept { return CompressorAccess::state(c); }
inline const CompressorState& state_of(const Compressor& c) noexcept {
  return CompressorAccess::state(c);
}

// The sizes of the memory s holds (those it was last given).
inline CompressorSizes sizes_of(const CompressorState& s) noexcept {
  return {s.match.window_size, s.match.hash_size, s.blocks.haf_size};
}

}  // namespace ox2
