// Wildcard matching of one name against one pattern ("*", "?", "[...]" classes).
#pragma once

namespace ox2 {

[[nodiscard]] bool wild_match(const char* name, const char* pattern);
[[nodiscard]] bool has_wildcards(const char* text);

}  // namespace ox2
