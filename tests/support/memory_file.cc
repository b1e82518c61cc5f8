/*
 * Moves bytes into and out of an anonymous file in memory; the caller owns the descriptor and
 * closes it.
 */
#include "support/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace ox2::test {

int memory_file(std::string_view bytes) {
  int fd = ::memfd_create("ox2-test", 0);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write to memory file failed");
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string file_bytes(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char piece[65536];
  for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<size_t>(n));
  return bytes;
}

}  // namespace ox2::test
