// Placeholder.
#include "archive/header_codec.h"

namespace ox2 {
GlobalHeader global_header;
int64_t seek_global_header(int, bool) { return -1; }
int read_local_header(int, LocalHeader&) { return 0; }
void new_global_header(GlobalHeader&) {}
void new_local_header(const char*, const struct stat&, LocalHeader&) {}
int write_local_header(int, const LocalHeader&) { return 0; }
uint16_t byte_sum(const uint8_t*, size_t) { return 0; }
void reset_header_state() {}
}  // namespace ox2
