/*
 * Slow path of the inline read_byte: fill_input runs once input_left drops below zero, which
 * reset_input brings about for the next call.
 */
#include "codec/stream.h"

#include "codec/crc32.h"

namespace ox2 {

int fill_input(InputStream& in) {
  if (in.input_limit <= 0 || in.source == nullptr) {
    // Keep the count at "ended" however often the caller asks again.
    in.input_left = -1;
    return -1;
  }
  const size_t n = in.source->read(in.input_buffer, io_half);
  if (in.crc_on_input) {
    in.crc_value = crc_update(in.crc_value, in.input_buffer, n);
    in.bytes_read += static_cast<uint32_t>(n);
    if (in.bytes_coded != 0 && in.events != nullptr)
      in.events->compress_progress(in.member_size, in.bytes_coded);
  }
  // May go negative: a limit of 10 less 16384 read ends the input at the next fill.
  in.input_limit -= static_cast<int64_t>(n);
  in.input_next = in.input_buffer;
  // The byte returned below is already counted off: 16384 read leaves 16383, none leaves -1.
  in.input_left = static_cast<int32_t>(n) - 1;
  if (in.input_left < 0) return -1;
  return *in.input_next++;
}

void reset_input(InputStream& in) {
  in.input_next = in.input_buffer;
  in.input_left = 0;
}

}  // namespace ox2
