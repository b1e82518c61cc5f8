// -l and -o.
#pragma once

namespace ox2 {

void list_members();

}  // namespace ox2
