// Bytes behind a file descriptor, for the codec's handle-based entry points.
#pragma once
#include <string>
#include <string_view>

namespace ox2::test {

// An anonymous in-memory file holding `bytes`, positioned at its start.
int memory_file(std::string_view bytes);
// Everything the file holds, from its start.
std::string file_bytes(int fd);

}  // namespace ox2::test
