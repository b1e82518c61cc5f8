#include "support/tight_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/memory_file.h"

namespace ox2::test {

namespace {

size_t address_space_in_use() {
  char text[256] = {};
  int fd = open("/proc/self/statm", O_RDONLY);
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) _exit(3);
  return strtoull(text, nullptr, 10) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Called through a volatile pointer, so that the compiler keeps allocations whose result
// is never used.
void* (*volatile allocate)(size_t) = malloc;

// Touches 256 KiB of stack below the caller's frame, so that the calls made under the tight
// limit run on pages already mapped: growing the stack there would need address space that
// the limit no longer gives, and the child would die of SIGSEGV.
[[gnu::noinline]] void map_stack_below() {
  volatile char stack[1 << 18];
  for (size_t i = 0; i < sizeof stack; i += 64) stack[i] = 1;
}

}  // namespace

ChildResult in_child(const std::function<void()>& body) {
  fflush(nullptr);
  int out = memfd_create("out", 0);
  int err = memfd_create("err", 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    body();
    _exit(0);
  }
  ChildResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal shows as 128 plus its number, as a shell would report it.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = file_bytes(out);
  r.err = file_bytes(err);
  close(out);
  close(err);
  return r;
}

void within_capacity(size_t capacity, const std::function<void()>& request) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, 0);
  map_stack_below();
  rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  rlimit tight = limit;
  tight.rlim_cur = address_space_in_use();
  if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
  for (size_t size = 65536; size >= 1024; size /= 2)
    while (allocate(size) != nullptr) {
    }
  for (size_t size = 1032; size >= 8; size -= 8)
    while (allocate(size) != nullptr) {
    }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t raise = (capacity + page - 1) / page * page + page;
  tight.rlim_cur += raise;
  if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
  if (allocate(raise - capacity - 16) == nullptr) _exit(3);  // takes raise - capacity
  request();
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace ox2::test
