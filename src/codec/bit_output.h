// Bit output of the compressed stream: bits packed most significant first into packed_buffer,
// whole buffers written to the member's sink, compressed bytes counted.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/codec_io.h"
#include "codec/stream.h"

namespace ox2 {

struct BitOutput {
  ByteSink* sink;  // the member's output; nullptr: bytes are counted, not written
  // Compressed bytes of the member written (or counted) so far; 64 bits, as a stream that
  // does not shrink a member of nearly 4 GiB grows past 32 bits.
  uint64_t packed_count;
  uint32_t packed_fill;      // bytes held in packed_buffer, 0 to 16384
  bool packed_write_failed;  // a buffer write fell short; the member's encoding stops
  // Bits written but not yet stored as bytes: the newest in the low bit_pending_count bits.
  // Between calls fewer than 32 are pending; a byte is complete once 8 of them stand above
  // the last 0 to 7, and it is stored no later than the next 32-bit boundary, an alignment or
  // the end.
  uint64_t bit_pending;
  uint32_t bit_pending_count;
  uint8_t packed_buffer[io_half];
};

void reset_bit_output(BitOutput& out);                   // no pending bits: the partial byte is empty
void start_packed_output(BitOutput& out, ByteSink* sink);  // buffer empty, packed_count 0
void store_pending_word(BitOutput& out);                 // stores the oldest 32 pending bits (4 bytes)

// The pending bits held in registers by a loop that writes many codes (the fields would
// otherwise be stored and loaded around every code); leave() hands them back. code() writes
// the top n bits of the left-aligned 16-bit code c (its lower bits are zero); bits() the low
// n bits of v (n from 0 to 16), most significant first.
struct BitCursor {
  BitOutput& out;
  uint64_t pending;
  uint32_t count;

  explicit BitCursor(BitOutput& o) : out(o), pending(o.bit_pending), count(o.bit_pending_count) {}
  void code(uint32_t n, uint32_t c) { add(n, c >> (16 - n)); }
  void bits(uint32_t n, uint32_t v) { add(n, v & ((uint32_t{1} << n) - 1)); }
  void leave() {
    out.bit_pending = pending;
    out.bit_pending_count = count;
  }

 private:
  void add(uint32_t n, uint32_t v) {
    pending = (pending << n) | v;
    count += n;
    if (count >= 32) [[unlikely]] {
      leave();
      store_pending_word(out);
      pending = out.bit_pending;
      count = out.bit_pending_count;
    }
  }
};

inline void put_bits(BitOutput& o, uint32_t n, uint32_t v) {
  BitCursor out(o);
  out.bits(n, v);
  out.leave();
}

inline void put_code(BitOutput& o, uint32_t n, uint32_t c) {
  BitCursor out(o);
  out.code(n, c);
  out.leave();
}

// Zero bits up to the next byte boundary; nothing when the partial byte is empty. The
// completed bytes are stored, so that the bytes written so far are final.
void align_output(BitOutput& out);

// Whole bytes at a byte boundary (nothing pending), stored as store_byte stores them one by
// one: a full packed_buffer goes out when the next byte arrives. Nothing after a failure.
void put_aligned_bytes(BitOutput& out, const uint8_t* data, size_t count);

// Stores the completed pending bytes (the partial byte is dropped: the caller pads first),
// writes what packed_buffer holds and counts it. Returns the bytes written by this call (0 to
// 16384), or -1 when the write fell short or an earlier buffer write had failed.
[[nodiscard]] int64_t finish_packed_output(BitOutput& out);

}  // namespace ox2
