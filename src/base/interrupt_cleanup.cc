#include "base/interrupt_cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

char new_temp_name[512] = {};
char old_temp_name[512] = {};
volatile sig_atomic_t new_temp_in_use = 0;
int new_temp_folder = AT_FDCWD;
char new_temp_entry[512] = {};
struct stat new_temp_identity {};
volatile sig_atomic_t old_archive_aside = 0;

void write_all(int fd, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
}

namespace {

// The clean-up traces: plain writes, so that the interrupt handler may use them.
void trace_safe(const char* a, const char* b = nullptr, const char* c = nullptr,
                const char* d = nullptr) {
  if (settings.verbose == 0) return;
  flush_output();
  for (const char* s : {a, b, c, d})
    if (s != nullptr) write_all(1, s, strlen(s));
}

void trace_unlink_safe(const char* name) { trace_safe("unlink ", name, "\n"); }

}  // namespace

void clean_up_temporary_files() {
  if (new_temp_in_use) {
    trace_unlink_safe(new_temp_name);
    struct stat named;
    if (new_temp_entry[0] == '\0')
      ::unlink(new_temp_name);  // no folder kept for it: by its name
    else if (::fstatat(new_temp_folder, new_temp_entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
             named.st_dev == new_temp_identity.st_dev && named.st_ino == new_temp_identity.st_ino)
      ::unlinkat(new_temp_folder, new_temp_entry, 0);
  }
  if (old_archive_aside) {
    old_archive_aside = 0;
    trace_unlink_safe(settings.archive_name);
    trace_safe("rename ", old_temp_name, " to ", settings.archive_name);
    trace_safe("\n");
    // rename() replaces atomically, so the archive's name never stands empty; only when no
    // old archive exists (it was being created) is the new one removed, as if never made.
    if (::rename(old_temp_name, settings.archive_name) != 0 && errno == ENOENT)
      ::unlink(settings.archive_name);
  }
}

void reset_interrupt_cleanup() {
  new_temp_name[0] = '\0';
  old_temp_name[0] = '\0';
  new_temp_in_use = 0;
  old_archive_aside = 0;
  new_temp_folder = AT_FDCWD;
  new_temp_entry[0] = '\0';
  new_temp_identity = {};
}

}  // namespace ox2
