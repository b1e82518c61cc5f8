// The compressor's face: memory, and one member from an input handle to an output handle.
#pragma once
#include <cstdint>

namespace ox2 {

// Reserves queue, hash_head, qsize and haf_buffer once per run, shrinking on failure;
// fatal "Too small memory: queue" / "Too small memory: qsize" / "Too small haf_buffer\n".
void alloc_compressor_memory();
// Compresses `size` bytes from `in` to `out` (< 0: count only). Stores the bytes actually read
// and the packed bytes; returns the CRC-32 of the bytes read.
uint32_t compress_member(int in, int out, uint32_t size, uint32_t* bytes_read_out,
                         uint32_t* packed_out, const char* name);

void reset_compressor_state();  // tests

}  // namespace ox2
