// Bit output of the compressed stream: bits packed most significant first into packed_buffer,
// whole buffers written to the member's output handle, compressed bytes counted.
#pragma once
#include <cstdint>

namespace ox2 {

extern int packed_handle;         // the member's output; < 0: bytes are counted, not written
// Compressed bytes of the member written (or counted) so far; 64 bits, as a stream that does
// not shrink a member of nearly 4 GiB grows past 32 bits.
extern uint64_t packed_count;
extern uint32_t packed_fill;      // bytes held in packed_buffer, 0 to 16384
extern bool packed_write_failed;  // a buffer write fell short; the member's encoding stops

// Bits written but not yet stored as bytes: the newest in the low bit_pending_count bits.
// Between calls fewer than 32 are pending; a byte is complete once 8 of them stand above the
// last 0 to 7, and it is stored no later than the next 32-bit boundary, an alignment or the end.
extern uint64_t bit_pending;
extern uint32_t bit_pending_count;

void reset_bit_output();                // no pending bits: the partial byte is empty
void start_packed_output(int handle);   // the member's handle; buffer empty, packed_count 0
void store_pending_word();              // stores the oldest 32 pending bits (4 bytes)

// The pending bits held in registers by a loop that writes many codes (the globals would
// otherwise be stored and loaded around every code); leave() hands them back. code() writes
// the top n bits of the left-aligned 16-bit code c (its lower bits are zero); bits() the low
// n bits of v (n from 0 to 16), most significant first.
struct BitCursor {
  uint64_t pending = bit_pending;
  uint32_t count = bit_pending_count;

  void code(uint32_t n, uint32_t c) { add(n, c >> (16 - n)); }
  void bits(uint32_t n, uint32_t v) { add(n, v & ((uint32_t{1} << n) - 1)); }
  void leave() {
    bit_pending = pending;
    bit_pending_count = count;
  }

 private:
  void add(uint32_t n, uint32_t v) {
    pending = (pending << n) | v;
    count += n;
    if (count >= 32) [[unlikely]] {
      leave();
      store_pending_word();
      pending = bit_pending;
      count = bit_pending_count;
    }
  }
};

inline void put_bits(uint32_t n, uint32_t v) {
  BitCursor out;
  out.bits(n, v);
  out.leave();
}

inline void put_code(uint32_t n, uint32_t c) {
  BitCursor out;
  out.code(n, c);
  out.leave();
}

// Zero bits up to the next byte boundary; nothing when the partial byte is empty. The
// completed bytes are stored, so that the bytes written so far are final.
void align_output();

// Stores the completed pending bytes (the partial byte is dropped: the caller pads first),
// writes what packed_buffer holds and counts it. Returns the bytes written by this call (0 to
// 16384), or -1 when the write fell short or an earlier buffer write had failed.
[[nodiscard]] int64_t finish_packed_output();

}  // namespace ox2
