/*
 * Points a descriptor at a temporary file while a function runs, then puts the descriptor back and
 * returns what the file received.
 */
#include "support/capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/console.h"

namespace ox2::test {

namespace {

std::string capture_fd(int fd, const std::function<void()>& fn) {
  fflush(nullptr);  // what the test framework buffered belongs before the capture
  flush_output();
  char path[] = "/tmp/ox2-capture-XXXXXX";
  int file = mkstemp(path);
  if (file < 0) abort();
  // The open descriptor keeps the file alive, and nothing stays in /tmp after it is closed.
  unlink(path);
  int saved = dup(fd);
  dup2(file, fd);
  fn();
  // Buffered output must reach the file before the descriptor is put back.
  fflush(nullptr);
  flush_output();
  dup2(saved, fd);
  close(saved);
  std::string bytes;
  char piece[4096];
  lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = read(file, piece, sizeof piece)) > 0;)
    bytes.append(piece, static_cast<size_t>(n));
  close(file);
  return bytes;
}

}  // namespace

std::string capture_stdout(const std::function<void()>& fn) { return capture_fd(1, fn); }
std::string capture_stderr(const std::function<void()>& fn) { return capture_fd(2, fn); }

}  // namespace ox2::test
