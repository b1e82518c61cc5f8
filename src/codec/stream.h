// The input stream of a compressor or decoder: bytes fetched from its source a block at a
// time into its own input_buffer, and for the compressor counted into its CRC, its bytes_read
// and its progress display.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/codec_io.h"

namespace ox2 {

constexpr size_t window_bytes = 33024;  // 32 KiB history plus the compressor's 256-byte mirror
constexpr size_t io_half = 16384;       // input_buffer, and the compressor's packed_buffer

struct InputStream {
  ByteSource* source;     // nullptr: nothing beyond the bytes already at hand
  CodecEvents* events;    // told of compression progress; may be nullptr
  const uint8_t* input_next;  // next unread byte
  int32_t input_left;     // unread bytes from input_next; negative once the input has ended
  int64_t input_limit;    // bytes the stream may still fetch; <= 0 reports the end
  bool crc_on_input;      // fetched blocks go into crc_value and bytes_read (compressing)
  uint32_t bytes_read;    // bytes fetched while crc_on_input was set
  uint32_t member_size;   // the whole against which progress is shown
  uint32_t bytes_coded;   // input bytes the compressor has turned into tokens
  uint32_t crc_value;     // running CRC of the bytes fetched (crc_on_input)
  uint8_t input_buffer[io_half];
};

// Refills input_buffer and returns its first new byte, or -1 at the end of the input. The
// whole buffer is asked for even when input_limit is smaller.
int fill_input(InputStream& in);

// The next byte, or -1 at the end of the input (and again at every further call).
inline int read_byte(InputStream& in) {
  if (--in.input_left >= 0) return *in.input_next++;
  return fill_input(in);
}

// input_buffer empty, so that the next read_byte fetches from the source.
void reset_input(InputStream& in);

}  // namespace ox2
