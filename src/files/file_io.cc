#include "files/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/console.h"

namespace ox2 {

int file_open(const char* path, int flags, int mode) {
  int fd;
  // A signal can interrupt a slow open, which is then simply tried again. O_CLOEXEC keeps the
  // descriptor out of programs started later.
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int file_close(int fd) { return ::close(fd); }

int64_t file_seek(int fd, int64_t offset, int origin) {
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  return ::lseek(fd, offset, whence);
}

int64_t file_tell(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

void WriteBehind::note(int fd) {
  unnoted_ = 0;
  const int64_t at = file_tell(fd);
  if (at < started_) started_ = at;  // cut back meanwhile
  if (at - started_ < stretch) return;
  (void)::sync_file_range(fd, started_, at - started_, SYNC_FILE_RANGE_WRITE);
  started_ = at;
}

namespace {

// A transfer that returned `n`: true when a signal interrupted it and it is to be made again.
// Standard output whose reader has gone ends the run here.
bool interrupted(int fd, ssize_t n) {
  if (n >= 0) return false;
  if (errno == EINTR) return true;
  if (fd == 1 && errno == EPIPE) standard_output_closed();
  return false;
}

}  // namespace

size_t file_read(int fd, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (interrupted(fd, n)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t file_write(int fd, const void* buffer, size_t count) {
  struct iovec piece {const_cast<void*>(buffer), count};
  return file_write_pieces(fd, &piece, 1);
}

size_t file_write_pieces(int fd, struct iovec* pieces, size_t count) {
  if (fd == 1) flush_output();  // member data on standard output follows what was shown
  size_t done = 0;
  size_t first = 0;
  while (first < count) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = ::writev(fd, pieces + first, static_cast<int>(std::min<size_t>(count - first, IOV_MAX)));
    if (interrupted(fd, n)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    // Past the pieces written whole, and into the one written in part.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      iovec& piece = pieces[first];
      const size_t taken = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      left -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  return done;
}

bool file_truncate(int fd, int64_t position) {
  if (position < 0) position = file_tell(fd);
  // Asking for the position fails on a pipe, for example, and then there is no place to cut.
  if (position < 0) return false;
  return ::ftruncate(fd, position) == 0;
}

void report_cannot_open(const char* path) {
  out_text("cannot open file ");
  note_error(path);
}

void report_too_large(const std::string& name) {
  note_error((name + " -- file too large").c_str());
}

void report_not_regular(const char* path) {
  note_error((std::string(path) + " -- not a regular file").c_str());
}

void trace_opening(const char* path) { trace("open file %s ", path); }

void trace_opened(int fd) { trace("returns %d\n", fd); }

int open_or_report(const char* path, int flags) {
  trace_opening(path);
  int fd = file_open(path, flags, 0666);
  trace_opened(fd);
  if (fd < 0) report_cannot_open(path);
  return fd;
}

int open_regular(const char* path) { return open_regular_at(AT_FDCWD, path, true); }

int open_regular_at(int at, const char* path, bool follow) {
  int fd;
  do {
    fd = ::openat(at, path,
                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Reads of a regular file never wait; the flag only kept the open from waiting. Of the
  // flags a descriptor's status may change, it is the only one the open set.
  ::fcntl(fd, F_SETFL, 0);
  return above_console(fd);
}

FolderRef open_folder(int at, const char* path, bool follow) {
  int fd;
  do {
    fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  fd = above_console(fd);
  if (fd < 0) return nullptr;
  return std::make_shared<const OpenFolder>(fd);
}

int open_regular_or_input(const char* path) {
  int fd = file_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status, input;
  bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  bool standard_input = !regular && ::fstat(0, &input) == 0 && input.st_dev == status.st_dev &&
                        input.st_ino == status.st_ino;
  if (!regular && !standard_input) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return above_console(fd);
}

int open_archive_or_report(const char* path) {
  trace_opening(path);
  int fd = open_regular(path);
  int error = errno;
  trace_opened(fd);
  if (fd >= 0) return fd;
  if (error == EINVAL) {
    report_not_regular(path);
  } else {
    report_cannot_open(path);
  }
  return -1;
}

int above_console(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up, with close-on-exec set again since a duplicate
  // does not inherit it. If that fails the result is -1, and the old descriptor is closed all the
  // same.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace ox2
