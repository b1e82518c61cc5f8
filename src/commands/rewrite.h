// Building a new archive and putting it in the old one's place; -d, the comment, the erase pass.
#pragma once
#include <cstdint>

#include "archive/header_codec.h"
#include "files/names.h"

namespace ox2 {

// Set by the dispatcher for -x with -m: run_delete then removes only the members whose header
// offsets are in extracted_offsets (the ones -x actually wrote), not every selected one.
extern bool delete_extracted_only;

void make_temp_names(const char* archive);
void begin_new_archive(int old_archive, int new_archive, int64_t global_offset);
void keep_member(int old_archive, int new_archive, const LocalHeader& h);
void finish_new_archive(int new_archive);
void replace_archive();
void enter_comment(GlobalHeader& header);
void run_delete();
void erase_files(FileName& argument);

void reset_rewrite_state();  // tests

}  // namespace ox2
