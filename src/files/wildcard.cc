// Placeholder.
#include "files/wildcard.h"

namespace ox2 {
bool wild_match(const char*, const char*) { return false; }
bool has_wildcards(const char*) { return false; }
}  // namespace ox2
