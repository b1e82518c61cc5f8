// The compressor's face: memory, and one member from an input handle to an output handle.
#pragma once
#include <cstdint>

namespace ox2 {

// Reserves queue, hash_head, qsize and haf_buffer once per run, shrinking on failure;
// fatal "Too small memory: queue" / "Too small memory: qsize" / "Too small haf_buffer\n".
// The sizes obtained are window_size and hash_size (codec/match_finder.h) and haf_size
// (codec/block_encoder.h); every member compressed afterwards uses them.
void alloc_compressor_memory();
// Compresses `size` bytes from `in` to `out` (< 0: count only). Stores the bytes actually read
// and the packed bytes; returns the CRC-32 of the bytes read. The caller sets crc_on_input
// (the count of bytes read and the progress display depend on it).
uint32_t compress_member(int in, int out, uint32_t size, uint32_t* bytes_read_out,
                         uint32_t* packed_out, const char* name);

// Tests: replaces the compressor's memory by buffers of exactly these sizes, as if
// alloc_compressor_memory had obtained them after retries. window_size 1025 to 32730,
// hash_size a power of two from 512 to 16384, haf_size 2048 to 16384. False (and nothing
// changed) for sizes outside these ranges or when the memory cannot be had.
[[nodiscard]] bool set_compressor_sizes(uint16_t window_size, uint16_t hash_size,
                                        uint16_t haf_size);

void reset_compressor_state();  // tests: memory released, start-of-run sizes and search limit

}  // namespace ox2
