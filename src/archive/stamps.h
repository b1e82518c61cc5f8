// Generic stamps (DOS-packed local time) and stored-name conversion.
#pragma once
#include <cstdint>
#include <string>

namespace ox2 {

// The first and the last local time a stamp holds: 1 January 1980 00:00:00 and
// 31 December 2107 23:59:58.
constexpr uint32_t earliest_stamp = 0x00210000;
constexpr uint32_t latest_stamp = 0xFF9FBF7D;

// Where a time falls against the years a stamp holds, in local time.
enum class StampRange { before, inside, after };
[[nodiscard]] StampRange stamp_range(int64_t seconds);
// A time outside 1980 to 2107 gives the nearest stamp, earliest_stamp or latest_stamp.
[[nodiscard]] uint32_t unix_to_generic_stamp(int64_t seconds);
// The same conversion without its trace line.
[[nodiscard]] uint32_t generic_stamp_quietly(int64_t seconds);
// The one-line warning for a file whose time a stamp cannot hold (on standard output, like the
// other warnings about names); nothing for a time inside the years.
void warn_if_time_clamped(const std::string& name, int64_t seconds);
[[nodiscard]] int64_t generic_stamp_to_unix(uint32_t stamp);
void msdos_name_to_unix(char* name, int length);
void generic_name_to_unix(char* name, int length);

}  // namespace ox2
