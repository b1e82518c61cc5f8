// Placeholder.
#include "archive/stamps.h"

namespace ox2 {
uint32_t unix_to_generic_stamp(int64_t) { return 0; }
int64_t generic_stamp_to_unix(uint32_t) { return 0; }
void msdos_name_to_unix(char*, int) {}
void generic_name_to_unix(char*, int) {}
}  // namespace ox2
