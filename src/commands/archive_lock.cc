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

void ArchiveLock::lock() {
  if (depth_++ > 0) return;
  folder_ = file_open(dir_name(settings.archive_name).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder_ >= 0) {
    while (::flock(folder_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // The archive itself is locked too: in a folder the user may write but not list, that is
  // the lock every run can take. A run that waited may find that another one has replaced
  // the archive meanwhile; it then locks the new one.
  for (;;) {
    archive_ = open_regular(settings.archive_name);
    if (archive_ < 0) break;  // no archive yet: its creation never replaces another
    while (::flock(archive_, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat locked, named;
    if (::fstat(archive_, &locked) == 0 && ::stat(settings.archive_name, &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      break;
    ::close(archive_);
    archive_ = -1;
  }
}

void ArchiveLock::unlock() {
  if (depth_ == 0 || --depth_ > 0) return;
  if (folder_ >= 0) ::close(folder_);  // closing releases the lock
  if (archive_ >= 0) ::close(archive_);
  folder_ = -1;
  archive_ = -1;
}

void ArchiveLock::let_go() {
  while (depth_ > 0) unlock();
}

}  // namespace ox2
