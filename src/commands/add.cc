// Placeholder.
#include "commands/add.h"

namespace ox2 {
bool only_newer = false;
bool move_after_add = false;
void run_add() {}
void reset_add_state() {}
}  // namespace ox2
