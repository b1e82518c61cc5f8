#include "codec/bit_output.h"

#include "codec/bits.h"
#include "codec/stream.h"
#include "files/file_io.h"

namespace ox2 {

int packed_handle = -1;
uint64_t packed_count = 0;
uint32_t packed_fill = 0;
bool packed_write_failed = false;
uint64_t bit_pending = 0;
uint32_t bit_pending_count = 0;

namespace {

// A completed byte meets a full packed_buffer: the buffer goes out first. Only a handle of
// 1 (standard output) may take fewer bytes than offered without failing the member. After a
// failure nothing more is written or counted.
void flush_packed_buffer(uint8_t b) {
  if (packed_write_failed) return;
  if (packed_handle >= 0) {
    size_t n = file_write(packed_handle, packed_buffer, io_half);
    if (n < io_half && packed_handle != 1) {
      packed_write_failed = true;
      return;
    }
  }
  packed_count += io_half;
  packed_buffer[0] = b;
  packed_fill = 1;
}

inline void store_byte(uint8_t b) {
  if (packed_fill < io_half) [[likely]]
    packed_buffer[packed_fill++] = b;
  else
    flush_packed_buffer(b);
}

// Stores every complete pending byte, keeping the last 0 to 7 bits pending.
void store_pending_bytes() {
  while (bit_pending_count >= 8) {
    bit_pending_count -= 8;
    store_byte(static_cast<uint8_t>(bit_pending >> bit_pending_count));
  }
}

}  // namespace

void reset_bit_output() {
  bit_pending = 0;
  bit_pending_count = 0;
}

void start_packed_output(int handle) {
  packed_handle = handle;
  packed_count = 0;
  packed_fill = 0;
  packed_write_failed = false;
}

void store_pending_word() {
  bit_pending_count -= 32;
  uint32_t word = static_cast<uint32_t>(bit_pending >> bit_pending_count);
  if (packed_fill <= io_half - 4) [[likely]] {
    uint8_t* p = packed_buffer + packed_fill;
    p[0] = static_cast<uint8_t>(word >> 24);
    p[1] = static_cast<uint8_t>(word >> 16);
    p[2] = static_cast<uint8_t>(word >> 8);
    p[3] = static_cast<uint8_t>(word);
    packed_fill += 4;
    return;
  }
  for (int shift = 24; shift >= 0; shift -= 8) store_byte(static_cast<uint8_t>(word >> shift));
}

void align_output() {
  uint32_t pad = (8 - (bit_pending_count & 7)) & 7;
  bit_pending <<= pad;
  bit_pending_count += pad;
  store_pending_bytes();
}

int64_t finish_packed_output() {
  store_pending_bytes();
  bit_pending_count = 0;
  if (packed_write_failed) return -1;
  uint32_t n = packed_fill;
  if (n == 0) return 0;
  if (packed_handle >= 0 && file_write(packed_handle, packed_buffer, n) < n) {
    packed_write_failed = true;
    return -1;
  }
  packed_count += n;
  packed_fill = 0;
  return n;
}

}  // namespace ox2
