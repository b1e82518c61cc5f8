#include "codec/stream.h"

#include <cstring>

#include "codec/crc32.h"
#include "files/file_io.h"
#include "files/names.h"
#include "base/console.h"
#include "base/printers.h"

namespace ox2 {

uint8_t window[window_bytes];
uint8_t packed_buffer[io_half];
uint8_t input_buffer[io_half];
int in_handle = -1;
int out_handle = -1;
int64_t input_limit = 0;
bool crc_on_input = false;
uint32_t bytes_read = 0;
uint32_t member_size = 0;
uint32_t bytes_coded = 0;
const uint8_t* input_next = input_buffer;
int32_t input_left = 0;

int fill_input() {
  if (input_limit <= 0) {
    // Keep the count at "ended" however often the caller asks again.
    input_left = -1;
    return -1;
  }
  size_t n = file_read(in_handle, input_buffer, io_half);
  if (crc_on_input) {
    crc_update(input_buffer, n);
    bytes_read += static_cast<uint32_t>(n);
    if (bytes_coded != 0) show_percent(member_size, bytes_coded);
  }
  input_limit -= static_cast<int64_t>(n);
  input_next = input_buffer;
  input_left = static_cast<int32_t>(n) - 1;
  if (input_left < 0) return -1;
  return *input_next++;
}

int read_byte() {
  if (--input_left >= 0) return *input_next++;
  return fill_input();
}

void reset_input() {
  input_next = input_buffer;
  input_left = 0;
}

void copy_data(int in, int out, uint64_t count, bool with_crc) {
  while (count > 0) {
    size_t chunk = count >= io_half ? io_half : static_cast<size_t>(count);
    size_t n = file_read(in, input_buffer, chunk);
    if (n == 0) {
      io_read_failed();
      return;
    }
    if (out > 0 && file_write(out, input_buffer, n) < n) io_write_failed();
    if (with_crc) crc_update(input_buffer, n);
    count -= n;
  }
}

void copy_member(int in, int out, uint64_t size) { copy_data(in, out, size, false); }

uint32_t copy_member_crc(int in, int out, uint32_t size) {
  crc_start();
  copy_data(in, out, size, true);
  return crc_value ^ 0xFFFFFFFF;
}

uint32_t store_member(int in, int out, uint32_t size, uint32_t* unpacked, uint32_t* packed) {
  crc_start();
  copy_data(in, out, size, true);
  if (unpacked != nullptr) *unpacked = size;
  if (packed != nullptr) *packed = size;
  return crc_value ^ 0xFFFFFFFF;
}

uint32_t extract_stored(int in, int out, uint32_t size, const char* name) {
  show_name(name != nullptr ? name : "");
  out_text("  ");
  return copy_member_crc(in, out, size);
}

void reset_stream_state() {
  std::memset(window, 0, sizeof window);
  std::memset(packed_buffer, 0, sizeof packed_buffer);
  std::memset(input_buffer, 0, sizeof input_buffer);
  in_handle = -1;
  out_handle = -1;
  input_limit = 0;
  crc_on_input = false;
  bytes_read = 0;
  member_size = 0;
  bytes_coded = 0;
  crc_value = 0xFFFFFFFF;
  reset_input();
}

}  // namespace ox2
