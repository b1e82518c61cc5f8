// -a, -u (and creation), -f.
#pragma once
#include "archive/header_codec.h"
#include "files/names.h"

namespace ox2 {

extern bool only_newer;      // -u, -f: a member is replaced only by a strictly newer file
extern bool move_after_add;  // -a/-u with -m: erase the added files after the replacement

void run_add();

void reset_add_state();  // tests

}  // namespace ox2
