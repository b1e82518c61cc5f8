#include "commands/archive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_io.h"
#include "files/names.h"
#include "base/settings.h"

namespace ox2 {

namespace {

// The lock belongs to the process, not to one command: the command line takes it around -x -m
// and the delete inside takes it again, so its holder and its depth outlive each command.
int lock_handle = -1;   // the archive's directory, locked while a rewrite runs
int archive_lock = -1;  // the archive itself, locked as well while it exists
int lock_depth = 0;

}  // namespace

void lock_archive() {
  if (lock_depth++ > 0) return;
  lock_handle = file_open(dir_name(settings.archive_name).c_str(), O_RDONLY | O_DIRECTORY);
  if (lock_handle >= 0) {
    while (::flock(lock_handle, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // The archive itself is locked too: in a folder the user may write but not list, that is
  // the lock every run can take. A run that waited may find that another one has replaced
  // the archive meanwhile; it then locks the new one.
  for (;;) {
    archive_lock = open_regular(settings.archive_name);
    if (archive_lock < 0) break;  // no archive yet: its creation never replaces another
    while (::flock(archive_lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat locked, named;
    if (::fstat(archive_lock, &locked) == 0 && ::stat(settings.archive_name, &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      break;
    ::close(archive_lock);
    archive_lock = -1;
  }
}

void unlock_archive() {
  if (lock_depth == 0 || --lock_depth > 0) return;
  if (lock_handle >= 0) ::close(lock_handle);  // closing releases the lock
  if (archive_lock >= 0) ::close(archive_lock);
  lock_handle = -1;
  archive_lock = -1;
}

int locked_archive_folder() { return lock_handle; }

void let_go_of_archive_lock() {
  while (lock_depth > 0) unlock_archive();
}

}  // namespace ox2
