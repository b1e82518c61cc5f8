// Placeholder.
#include "commands/list.h"

namespace ox2 {
void list_members() {}
}  // namespace ox2
