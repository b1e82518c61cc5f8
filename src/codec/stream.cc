// Placeholder.
#include "codec/stream.h"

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
int fill_input() { return -1; }
int read_byte() { return -1; }
void reset_input() {}
void copy_data(int, int, uint64_t, bool) {}
void copy_member(int, int, uint64_t) {}
uint32_t copy_member_crc(int, int, uint32_t) { return 0; }
uint32_t store_member(int, int, uint32_t, uint32_t*, uint32_t*) { return 0; }
uint32_t extract_stored(int, int, uint32_t, const char*) { return 0; }
void reset_stream_state() {}
}  // namespace ox2
