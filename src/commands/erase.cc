// The erase pass of -m: what went into the archive whole, and is still as it went in, is
// removed from the disk once the new archive has replaced the old one.
#include "commands/erase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/wildcard.h"
#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

namespace {

bool same_file(const struct stat& a, const char* path) {
  struct stat b;
  if (path[0] == '\0' || ::stat(path, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file the adding command put in the archive whole, still as it was then, and neither the
// archive nor one of its temporary files.
bool may_erase(const AddedFiles& added_files, const FileName& name, const struct stat& status) {
  auto added = added_files.find(name.disk);
  if (added == added_files.end()) return false;
  const AddedFile& a = added->second;
  if (a.device != status.st_dev || a.inode != status.st_ino || a.size != status.st_size ||
      a.mtime_seconds != status.st_mtim.tv_sec || a.mtime_nanoseconds != status.st_mtim.tv_nsec)
    return false;
  return !same_file(status, settings.archive_name) && !same_file(status, new_temp_name) &&
         !same_file(status, old_temp_name);
}

void say_erased(const std::string& name) {
  out_text("Erased \"");
  out_text(name.c_str());
  out_text("\".\n");
}

void say_cannot_access(const std::string& name) {
  err_text("cannot access \"");
  err_text(name.c_str());
  err_text("\".\n");
}

void erase_entry(const AddedFiles& added, int parent, FileName& path);

// The entries of a folder open as `fd` (which this closes), each erased below it. False, with
// "cannot open directory", when the folder could not be opened or held nothing to erase.
bool erase_contents(const AddedFiles& added, int fd, const FileName& folder) {
  NameList list;
  if (fd >= 0) list = scan_directory(folder, "*", fd);
  if (list.empty()) {
    if (fd >= 0) ::close(fd);
    err_text("cannot open directory \"");
    err_text(folder.clean.c_str());
    err_text("\"\n");
    return false;
  }
  for (FileName& child : list) erase_entry(added, fd, child);
  free_name_list(list);
  ::close(fd);
  return true;
}

// An entry a scan found in the folder open as `parent`: reached and removed through that
// descriptor, never through a link. A link is left as it is (what it names stays too); a
// folder is emptied with -r and then removed.
void erase_entry(const AddedFiles& added, int parent, FileName& path) {
  const std::string entry = base_name(path.disk);
  struct stat status;
  if (::fstatat(parent, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    say_cannot_access(path.clean);
    return;
  }
  if (S_ISLNK(status.st_mode)) return;
  if (S_ISDIR(status.st_mode)) {
    if (!settings.recurse) return;
    if (!erase_contents(
            added, ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
            path))
      return;
    // Only an emptied folder goes; one still holding a file that did not go in stays.
    if (::unlinkat(parent, entry.c_str(), AT_REMOVEDIR) == 0) say_erased(path.clean);
    return;
  }
  if (!may_erase(added, path, status)) return;
  if (::unlinkat(parent, entry.c_str(), 0) == 0) say_erased(path.clean);
}

}  // namespace

void erase_files(FileName& argument, const AddedFiles& added_files) {
  normalize_name(argument.clean);
  struct stat status;
  if (has_wildcards(argument.clean.c_str())) {
    // The folder is the one the user named, reached as named; its entries are reached below it.
    FileName dir = directory_of(argument);
    int fd = file_open(dir.disk.c_str(), O_RDONLY | O_DIRECTORY);
    NameList list;
    if (fd >= 0) list = scan_directory(dir, base_name(argument.clean), fd);
    for (FileName& path : list) erase_entry(added_files, fd, path);
    if (fd >= 0) ::close(fd);
    if (!list.empty()) {
      free_name_list(list);
      return;
    }
    // A pattern that fits no entry may still name a file as it is typed ("[", "a[1].txt").
    if (::lstat(argument.disk.c_str(), &status) != 0) return;
  }
  // A named file is looked at and erased through the folder it was read from (the folder its
  // name leads to now when none was kept), so that a folder on its path swapped for a link
  // since cannot turn the erase to another file.
  FolderRef folder;
  std::string entry;
  if (auto added = added_files.find(argument.disk);
      added != added_files.end() && added->second.folder) {
    folder = added->second.folder;
    entry = added->second.entry;
  } else {
    folder = open_folder(AT_FDCWD, dir_name(argument.disk).c_str(), true);
    entry = base_name(argument.disk);
  }
  if (!folder || ::fstatat(folder->fd(), entry.c_str(), &status, 0) != 0) {
    say_cannot_access(argument.clean);
    return;
  }
  if ((status.st_mode & 0xF000) == 0x4000) {
    if (!settings.recurse) return;
    if (!erase_contents(added_files,
                        ::openat(folder->fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                        argument))
      return;
    if (::unlinkat(folder->fd(), entry.c_str(), AT_REMOVEDIR) == 0) say_erased(argument.clean);
    return;
  }
  if (!may_erase(added_files, argument, status)) return;
  if (::unlinkat(folder->fd(), entry.c_str(), 0) == 0) say_erased(argument.clean);
}

}  // namespace ox2
