// Rewrites of the archives of one directory wait for each other between processes.
#pragma once

namespace ox2 {

// The first call takes an exclusive lock on the archive's directory (and on the archive while it
// exists), nested calls only count; the last unlock_archive lets go of it.
void lock_archive();
void unlock_archive();
// The locked directory's descriptor while the lock is held (and the directory could be opened);
// -1 otherwise.
[[nodiscard]] int locked_archive_folder();
// Lets go of the lock however deep it was taken (tests).
void let_go_of_archive_lock();

}  // namespace ox2
