// Placeholder.
#include "commands/rewrite.h"

namespace ox2 {
bool delete_extracted_only = false;
void make_temp_names(const char*) {}
void begin_new_archive(int, int, int64_t) {}
void keep_member(int, int, const LocalHeader&) {}
void finish_new_archive(int) {}
void replace_archive() {}
void enter_comment(GlobalHeader&) {}
void run_delete() {}
void erase_files(FileName&) {}
void reset_rewrite_state() {}
}  // namespace ox2
