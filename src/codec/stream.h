// Shared stream state and buffers, the input stream, and the stored method.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ox2 {

constexpr size_t window_bytes = 33024;  // 32 KiB history plus the compressor's 256-byte mirror
constexpr size_t io_half = 16384;

extern uint8_t window[window_bytes];     // zero at start; decoder history / compressor window
extern uint8_t packed_buffer[io_half];   // the compressor's output buffer
extern uint8_t input_buffer[io_half];    // every read of member data goes here

extern int in_handle;        // input stream source: the archive (decoding) or the file (compressing)
extern int out_handle;       // <= 0: nothing is written; 1: standard output
extern int64_t input_limit;  // bytes the input stream may still fetch; <= 0 reports the end
extern bool crc_on_input;    // fetched blocks go into the CRC and bytes_read (compressing)
extern uint32_t bytes_read;  // bytes fetched while crc_on_input was set
extern uint32_t member_size; // the whole against which progress is shown
extern uint32_t bytes_coded; // input bytes already turned into tokens by the compressor

// Input stream over in_handle through input_buffer: the next byte, or -1 at the end.
int fill_input();
int read_byte();
void reset_input();  // input_buffer empty, so that the next read_byte reads from in_handle

// Position of the input stream inside input_buffer, for readers that take the buffered bytes
// in bulk (the decoder's bit reader) and must then leave the stream where they stopped:
// input_left bytes from input_next are still unread; it is negative after the end of input.
extern const uint8_t* input_next;
extern int32_t input_left;

// Copies `count` bytes through input_buffer, reporting read and write failures.
void copy_data(int in, int out, uint64_t count, bool with_crc);
void copy_member(int in, int out, uint64_t size);
[[nodiscard]] uint32_t copy_member_crc(int in, int out, uint32_t size);
uint32_t store_member(int in, int out, uint32_t size, uint32_t* unpacked, uint32_t* packed);
[[nodiscard]] uint32_t extract_stored(int in, int out, uint32_t size, const char* name);

void reset_stream_state();  // tests

}  // namespace ox2
