// Number, stamp and percentage printers; everything goes to standard output.
#pragma once
#include <cstdint>

namespace ox2 {

// Decimal, right-aligned in `width` characters padded with `fill`; a wider number is printed
// whole. Takes 64 bits so that unsigned 32-bit sizes print as themselves.
void put_number(int64_t value, int width, char fill);
void put_hex(uint32_t value, int width, char fill);  // lower-case hexadecimal
void put_stamp(uint32_t stamp);                      // 15 characters; 0 gives 15 blanks
void put_title(const char* word);                    // word, " archive ", archive_name, "\n"
// Five characters and a terminating zero: part / total in percent with one decimal.
void format_percent(int64_t total, int64_t part, char text[6]);
// format_percent, then (except for -l and -o) as many backspaces.
void show_percent(int64_t total, int64_t part);

}  // namespace ox2
