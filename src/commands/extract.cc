// Placeholder.
#include "commands/extract.h"

namespace ox2 {
int16_t overwrite_answer = 0;
std::vector<int64_t> extracted_offsets;
void extract_command() {}
void extract_member(int, LocalHeader&) {}
int open_output(std::string&) { return -1; }
int make_parent_dirs(const std::string&) { return 0; }
int set_owner(const std::string&, uint16_t, uint16_t) { return 0; }
void reset_extract_state() {}
}  // namespace ox2
