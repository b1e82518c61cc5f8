// Generic stamps (DOS-packed local time) and stored-name conversion.
#pragma once
#include <cstdint>

namespace ox2 {

[[nodiscard]] uint32_t unix_to_generic_stamp(int64_t seconds);
// The same conversion without its trace line.
[[nodiscard]] uint32_t generic_stamp_quietly(int64_t seconds);
[[nodiscard]] int64_t generic_stamp_to_unix(uint32_t stamp);
void msdos_name_to_unix(char* name, int length);
void generic_name_to_unix(char* name, int length);

}  // namespace ox2
