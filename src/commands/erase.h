// The erase pass of -m after the new archive has replaced the old one.
#pragma once
#include "files/names.h"

namespace ox2 {

// Erases what `argument` names (a pattern, a file, with -r a folder's tree) as far as it went
// into the archive whole and is still the file that went in (added_files); never a link, the
// archive or one of its temporary files.
void erase_files(FileName& argument);

}  // namespace ox2
