// The temporary files of a rewrite: their names, which the interrupt handler removes by, the
// exclusive creation of the new archive, and the descriptor the test pass and a copy read it by.
#include "commands/temp_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "commands/rewrite.h"
#include "files/file_io.h"
#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

namespace {

constexpr int owner_only = 0600;  // a temporary file gets its final mode just before it is used

void set_new_temp_entry(int folder, const std::string& entry) {
  new_temp_folder = folder;
  const size_t length = std::min(entry.size(), sizeof new_temp_entry - 1);
  memcpy(new_temp_entry, entry.data(), length);
  new_temp_entry[length] = '\0';
}

std::string temp_path(const std::string& dir, char letter, uint16_t number) {
  return dir + "/ox" + letter + "#" + temp_name_digits(number);
}

// A file created exclusively under a name that moves on with the number while the name is
// taken. Never follows a link planted under the name. Returns the handle, or -1 with errno.
int create_exclusively(const std::string& dir, uint16_t& number, std::string& path) {
  for (int tries = 0; tries < 65536; ++tries, ++number) {
    path = temp_path(dir, 'a', number);
    int fd = file_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, owner_only);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The new archive under its temporary name: the same file that was made (a name in a shared
// folder may have been given to another file meanwhile).
bool new_temp_is_ours() {
  struct stat named;
  return ::fstatat(new_temp_folder, new_temp_entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == new_temp_identity.st_dev && named.st_ino == new_temp_identity.st_ino;
}

// Removes the new archive's temporary name when it still names the new archive.
void remove_new_temp() {
  if (new_temp_is_ours()) ::unlinkat(new_temp_folder, new_temp_entry, 0);
}

}  // namespace

std::string temp_name_digits(uint16_t number) {
  char digits[7];
  digits[0] = number >= 0x8000 ? '3' : '0';
  digits[1] = static_cast<char>('0' + ((number >> 12) & 7));
  digits[2] = '.';  // where bits 11 to 9 would stand
  digits[3] = static_cast<char>('0' + ((number >> 6) & 7));
  digits[4] = static_cast<char>('0' + ((number >> 3) & 7));
  digits[5] = static_cast<char>('0' + (number & 7));
  digits[6] = '\0';
  return digits;
}

// Fills both names from the folder and the number; a directory too long for the buffers leaves
// them empty, and creating the file then fails with a report.
void TempArchive::fill_names() {
  std::string first = temp_path(dir_, 'a', number_);
  std::string second = temp_path(dir_, 'b', number_);
  if (first.size() >= sizeof new_temp_name) first.clear(), second.clear();
  memcpy(new_temp_name, first.c_str(), first.size() + 1);
  memcpy(old_temp_name, second.c_str(), second.size() + 1);
  // The new archive is reached below the -w folder by its base name, or else by its name.
  set_new_temp_entry(dir_fd_ >= 0 ? dir_fd_ : AT_FDCWD, dir_fd_ >= 0 ? base_name(first) : first);
  trace("temporary names is %s and %s\n", new_temp_name, old_temp_name);
}

void TempArchive::make_names(const char* archive, const std::string& work_dir) {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  dir_shared_ = false;
  // The folder is used as typed: on this host its name may hold capitals and other characters
  // that the archive's name clean-up would change. It is opened once, here.
  int folder = work_dir.empty() ? -1
                                : above_console(::open(work_dir.c_str(),
                                                       O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (folder >= 0 && ::fstat(folder, &status) == 0) {
    dir_ = work_dir;
    dir_fd_ = folder;
    const bool others_may_write =
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
    dir_shared_ = (status.st_uid != ::geteuid() && status.st_uid != 0) || others_may_write;
  } else {
    if (folder >= 0) ::close(folder);
    dir_ = dir_name(archive);
  }
  number_ = static_cast<uint16_t>(::getpid());
  fill_names();
}

int TempArchive::open_new() {
  for (int tries = 0; tries < 65536; ++tries) {
    trace_opening(new_temp_name);
    InterruptsHeld held;
    int fd = new_temp_name[0] == '\0'
                 ? (errno = ENAMETOOLONG, -1)
                 : ::openat(new_temp_folder, new_temp_entry,
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only);
    int saved = errno;
    if (fd >= 0) {
      new_temp_in_use = 1;
      if (::fstat(fd, &new_temp_identity) != 0) new_temp_identity = {};
      if (reader_ >= 0) ::close(reader_);
      reader_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    held.release();
    trace_opened(fd);
    if (fd >= 0) return above_console(fd);
    if (saved != EEXIST) break;
    ++number_;  // someone else's file: both names move on together
    fill_names();
  }
  report_cannot_open(new_temp_name);
  return -1;
}

int TempArchive::open_new_to_test() const {
  trace_opening(new_temp_name);
  int fd = reader_ >= 0 ? ::fcntl(reader_, F_DUPFD_CLOEXEC, 3) : -1;
  if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  trace_opened(fd);
  if (fd < 0) report_cannot_open(new_temp_name);
  return fd;
}

void TempArchive::let_go_of_new() {
  if (reader_ >= 0) ::close(reader_);
  reader_ = -1;
}

void TempArchive::remove_new() {
  InterruptsHeld held;
  if (new_temp_in_use) {
    trace("unlink %s\n", new_temp_name);
    remove_new_temp();
    new_temp_in_use = 0;
  }
  held.release();
  let_go_of_new();
}

int TempArchive::reopen_new() const {
  int fd = reader_ >= 0 ? ::fcntl(reader_, F_DUPFD_CLOEXEC, 3) : -1;
  if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  return fd;
}

int TempArchive::create_beside_archive(std::string& path) const {
  uint16_t number = number_;
  return above_console(create_exclusively(dir_name(settings.archive_name), number, path));
}

void TempArchive::adopt(const std::string& path, int fd) {
  remove_new_temp();
  memcpy(new_temp_name, path.c_str(), path.size() + 1);
  set_new_temp_entry(AT_FDCWD, path);
  if (::fstat(fd, &new_temp_identity) != 0) new_temp_identity = {};
}

TempArchive::~TempArchive() {
  InterruptsHeld held;
  let_go_of_new();
  // While the handler may still remove the new archive through the folder, the folder stays
  // open: the process's end closes it.
  if (new_temp_in_use && new_temp_folder == dir_fd_) return;
  if (new_temp_folder == dir_fd_) set_new_temp_entry(AT_FDCWD, "");
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

}  // namespace ox2
