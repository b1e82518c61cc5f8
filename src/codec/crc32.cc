// Placeholder.
#include "codec/crc32.h"

namespace ox2 {
uint32_t crc_value = 0xFFFFFFFF;
void crc_start() { crc_value = 0xFFFFFFFF; }
void crc_update(const uint8_t*, size_t) {}
}  // namespace ox2
