// -a, -u (and creation), -f.
#pragma once
#include "archive/header_codec.h"
#include "commands/erase.h"
#include "files/names.h"

namespace ox2 {

// What -a and -u are given besides the run's settings.
struct AddOptions {
  bool only_newer = false;   // -u: a member is replaced only by a strictly newer file
  bool move_files = false;   // -m: the added files are erased after the replacement
  bool test_after = false;   // -t: the new archive is tested before it replaces the old one
  int method_choice = 1;     // -q: 0 stores, 1 compresses, N >= 2 compresses at level -N
  int16_t method_level = 0;  // the -+ count
  bool new_comment = false;  // -C
};

struct CommandRun;

// -a and -u; the compressor's memory is reserved first. Returns the files that went in whole
// (recorded with -m only), the set its erase pass worked from.
AddedFiles run_add(CommandRun& run, const AddOptions& options);
// -f: the compressor's memory is reserved, and nothing else happens.
void run_fresh(CommandRun& run);

void reset_add_state();  // tests

}  // namespace ox2
