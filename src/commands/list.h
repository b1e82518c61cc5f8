// -l and -o.
#pragma once
#include <cstdint>

namespace ox2 {

// Lists (or, for -o, locates) the members of archive_name that fit file_args.
void list_members(bool locating);
// Columns 0-20 of a listing row: size, packed size, a blank and the space saved.
void put_sizes_and_ratio(int64_t size, int64_t packed_size);
void put_column_heads();  // headings and rule
void put_rule();

}  // namespace ox2
