#include "codec/bit_output.h"

#include <algorithm>
#include <cstring>

namespace ox2 {

namespace {

// A completed byte meets a full packed_buffer: the buffer goes out first. Only a sink that
// forgives short writes (the standard output) may take fewer bytes than offered without
// failing the member. After a failure nothing more is written or counted.
void flush_packed_buffer(BitOutput& out, uint8_t b) {
  if (out.packed_write_failed) return;
  if (out.sink != nullptr) {
    const size_t n = out.sink->write(out.packed_buffer, io_half);
    if (n < io_half && !out.sink->forgives_short_writes()) {
      out.packed_write_failed = true;
      return;
    }
  }
  out.packed_count += io_half;
  out.packed_buffer[0] = b;
  out.packed_fill = 1;
}

inline void store_byte(BitOutput& out, uint8_t b) {
  if (out.packed_fill < io_half) [[likely]]
    out.packed_buffer[out.packed_fill++] = b;
  else
    flush_packed_buffer(out, b);
}

// Stores every complete pending byte, keeping the last 0 to 7 bits pending.
void store_pending_bytes(BitOutput& out) {
  while (out.bit_pending_count >= 8) {
    out.bit_pending_count -= 8;
    store_byte(out, static_cast<uint8_t>(out.bit_pending >> out.bit_pending_count));
  }
}

}  // namespace

void reset_bit_output(BitOutput& out) {
  out.bit_pending = 0;
  out.bit_pending_count = 0;
}

void start_packed_output(BitOutput& out, ByteSink* sink) {
  out.sink = sink;
  out.packed_count = 0;
  out.packed_fill = 0;
  out.packed_write_failed = false;
}

void store_pending_word(BitOutput& out) {
  out.bit_pending_count -= 32;
  const uint32_t word = static_cast<uint32_t>(out.bit_pending >> out.bit_pending_count);
  if (out.packed_fill <= io_half - 4) [[likely]] {
    uint8_t* p = out.packed_buffer + out.packed_fill;
    p[0] = static_cast<uint8_t>(word >> 24);
    p[1] = static_cast<uint8_t>(word >> 16);
    p[2] = static_cast<uint8_t>(word >> 8);
    p[3] = static_cast<uint8_t>(word);
    out.packed_fill += 4;
    return;
  }
  for (int shift = 24; shift >= 0; shift -= 8) store_byte(out, static_cast<uint8_t>(word >> shift));
}

void align_output(BitOutput& out) {
  const uint32_t pad = (8 - (out.bit_pending_count & 7)) & 7;
  out.bit_pending <<= pad;
  out.bit_pending_count += pad;
  store_pending_bytes(out);
}

void put_aligned_bytes(BitOutput& out, const uint8_t* data, size_t count) {
  while (count > 0 && !out.packed_write_failed) {
    if (out.packed_fill == io_half) {
      flush_packed_buffer(out, *data++);
      --count;
      continue;
    }
    const size_t n = std::min<size_t>(count, io_half - out.packed_fill);
    std::memcpy(out.packed_buffer + out.packed_fill, data, n);
    out.packed_fill += static_cast<uint32_t>(n);
    data += n;
    count -= n;
  }
}

int64_t finish_packed_output(BitOutput& out) {
  store_pending_bytes(out);
  out.bit_pending_count = 0;
  if (out.packed_write_failed) return -1;
  const uint32_t n = out.packed_fill;
  if (n == 0) return 0;
  if (out.sink != nullptr && out.sink->write(out.packed_buffer, n) < n) {
    out.packed_write_failed = true;
    return -1;
  }
  out.packed_count += n;
  out.packed_fill = 0;
  return n;
}

}  // namespace ox2
