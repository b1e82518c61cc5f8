// -x, -t and -p.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive/header_codec.h"

namespace ox2 {

extern int16_t overwrite_answer;  // 0 ask, 1 overwrite all, -1 skip all; never reset in a run

// Archive offsets of the headers of the members that -x actually wrote (a file created and its
// data passed through), in archive order. -x with -m deletes only these.
extern std::vector<int64_t> extracted_offsets;

void extract_command();
void extract_member(int archive, LocalHeader& h);
[[nodiscard]] int open_output(std::string& path);
[[nodiscard]] int make_parent_dirs(const std::string& path);
int set_owner(const std::string& path, uint16_t uid, uint16_t gid);

// True for a member name that -x must not write: empty, absolute, with a drive, with a ".."
// component, or naming nothing but "." (with "\\" taken as a separator).
[[nodiscard]] bool name_refused(const std::string& name);

void reset_extract_state();  // tests

}  // namespace ox2
