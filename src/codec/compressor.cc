// Placeholder.
#include "codec/compressor.h"

namespace ox2 {
void alloc_compressor_memory() {}
uint32_t compress_member(int, int, uint32_t, uint32_t*, uint32_t*, const char*) { return 0; }
void reset_compressor_state() {}
}  // namespace ox2
