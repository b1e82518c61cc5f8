// Decoder of the compressed stream (method 1).
#pragma once
#include <cstdint>

namespace ox2 {

// Decodes `size` bytes from the archive handle `in` (at the member's first packed byte) to
// `out` (> 0 a file, 1 standard output, -1 nothing); returns the CRC-32 of the decoded bytes.
// `in` is left at or past the end of the packed data; the caller seeks.
[[nodiscard]] uint32_t extract_compressed(int in, int out, uint32_t size, const char* name);

void reset_decoder_state();  // tests

}  // namespace ox2
