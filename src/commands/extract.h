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

// What -x, -t and -p are given besides the run's settings.
struct ExtractOptions {
  bool output_dir_set = false;  // -O: the folder -x writes below, as typed
  std::string output_dir;
  bool assume_yes = false;   // -y: overwrite without asking
  bool move_files = false;   // -x -m: record what is written and flush it before the delete
  bool new_archive = false;  // test the new archive (new_temp_name), before it replaces the old
};

void extract_command(const ExtractOptions& options = {});
void extract_member(int archive, LocalHeader& h);
[[nodiscard]] int open_output(std::string& path);
[[nodiscard]] int make_parent_dirs(const std::string& path);
int set_owner(const std::string& path, uint16_t uid, uint16_t gid);

// True for a member name that -x must not write: empty, absolute, with a drive, with a ".."
// component, or naming nothing but "." (with "\\" taken as a separator).
[[nodiscard]] bool name_refused(const std::string& name);

void reset_extract_state();  // tests

}  // namespace ox2
