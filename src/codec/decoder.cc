// Placeholder.
#include "codec/decoder.h"

namespace ox2 {
uint32_t extract_compressed(int, int, uint32_t, const char*) { return 0; }
void reset_decoder_state() {}
}  // namespace ox2
