// Rewrites of the archives of one directory wait for each other between processes.
#pragma once

namespace ox2 {

// The lock a run holds on the archive's directory. The first lock() takes an exclusive lock on
// the archive's directory (and on the archive while it exists), nested calls only count; the
// last unlock() lets go of it. One object serves the whole run: the command line takes it
// around -x -m and the delete inside takes it again.
class ArchiveLock {
 public:
  ArchiveLock() = default;
  ~ArchiveLock() { let_go(); }
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

  void lock();
  void unlock();
  // The locked directory's descriptor while the lock is held (and the directory could be
  // opened); -1 otherwise.
  [[nodiscard]] int folder() const { return folder_; }
  // Lets go of the lock however deep it was taken.
  void let_go();

 private:
  int folder_ = -1;   // the archive's directory, locked while a rewrite runs
  int archive_ = -1;  // the archive itself, locked as well while it exists
  int depth_ = 0;
};

}  // namespace ox2
