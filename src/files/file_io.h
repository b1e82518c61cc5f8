// Thin wrappers over POSIX descriptors; positions are 64-bit.
#pragma once
#include <fcntl.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "files/descriptor.h"

namespace ox2 {

constexpr int open_read = O_RDONLY;
constexpr int open_write = O_WRONLY | O_CREAT;  // not truncated: file_truncate ends it
constexpr int open_write_new = O_WRONLY | O_CREAT | O_TRUNC;

[[nodiscard]] int file_open(const char* path, int flags, int mode = 0666);
int file_close(int fd);
int64_t file_seek(int fd, int64_t offset, int origin);  // origin 0 start, 1 current, 2 end
[[nodiscard]] int64_t file_tell(int fd);
// Reads until `count` bytes or the end of the file; 0 at the end or on error.
[[nodiscard]] size_t file_read(int fd, void* buffer, size_t count);
// Writes all `count` bytes unless the system refuses; returns the bytes written.
[[nodiscard]] size_t file_write(int fd, const void* buffer, size_t count);
// Writes the `count` pieces one after another, in as few system calls as the system takes them
// in, and all of them unless the system refuses; returns the bytes written. The pieces are
// used up.
[[nodiscard]] size_t file_write_pieces(int fd, struct iovec* pieces, size_t count);
// position >= 0: the file ends there (the current position is kept); < 0: it ends here.
[[nodiscard]] bool file_truncate(int fd, int64_t position);
// A file being written that is flushed to disk at its end: the disk is set to writing what
// has been written so far a stretch at a time, without waiting for it, so that the flush
// finds little left to write while the file was made. Only a hint: a refusal changes nothing.
class WriteBehind {
 public:
  // What was written to fd up to its position, once that is a stretch past the last start.
  void note(int fd);
  // `count` more bytes were written to fd: noted once a stretch of them has been.
  void wrote(int fd, size_t count) {
    if ((unnoted_ += static_cast<int64_t>(count)) < stretch) return;
    note(fd);
  }

  static constexpr int64_t stretch = int64_t{8} << 20;

 private:
  int64_t started_ = 0;  // written back from 0 to here (or on its way)
  int64_t unnoted_ = 0;  // bytes told of by wrote() since the last note
};

// The two reports of a file that could not be opened: "cannot open file NAME", and, for a file
// that open_regular refused (errno EINVAL), "NAME -- not a regular file"; each counts an error.
void report_cannot_open(const char* path);
void report_not_regular(const char* path);
// "NAME -- file too large": a file too large to be a member; counts an error.
void report_too_large(const std::string& name);
// The -v trace of an open: "open file NAME " before it, "returns FD\n" after it.
void trace_opening(const char* path);
void trace_opened(int fd);
// file_open with mode 0666 and the traces; on failure report_cannot_open(path).
[[nodiscard]] int open_or_report(const char* path, int flags);
// An archive to read: open_or_report for reading, without ever waiting on a FIFO or a device,
// and refused with note_error("NAME -- not a regular file") unless it is a regular file.
[[nodiscard]] int open_archive_or_report(const char* path);
// A file to read that must be a regular file: opened without waiting on a FIFO or a device;
// -1 with errno EINVAL when something else stands there. Reports nothing.
[[nodiscard]] int open_regular(const char* path);
// open_regular relative to the folder open as `at` (AT_FDCWD: the current folder); with
// `follow` false a link in the last component is refused (ELOOP).
[[nodiscard]] int open_regular_at(int at, const char* path, bool follow);

// A folder held open so that files are reached through it, whatever its name leads to
// meanwhile; closed with its last holder.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  Descriptor fd_;
};
using FolderRef = std::shared_ptr<const OpenFolder>;
// The folder `path` below `at`, opened for reading (with `follow` false never through a link
// in the last component); nullptr with errno.
[[nodiscard]] FolderRef open_folder(int at, const char* path, bool follow);

// open_regular, but standard input is taken too, whatever it is: reading it waits for what the
// user sends, as the comment prompt does.
[[nodiscard]] int open_regular_or_input(const char* path);
// Handles 0 to 2 mean "nothing" or the console to the codec: a descriptor among them is moved
// above them (the old one is closed). Negative values pass through.
[[nodiscard]] int above_console(int fd);

}  // namespace ox2
