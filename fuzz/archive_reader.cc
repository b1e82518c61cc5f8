// Any bytes as an archive: the global header search, the walk over local headers with seeks past
// the member data, and the whole -l listing of the same bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/header_codec.h"
#include "commands/list.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"

namespace {

std::vector<char*> arguments;

}  // namespace

// The code under test writes to standard output and error on nearly every input: have the
// fuzzer send descriptors 1 and 2 to /dev/null while it keeps its own reports (and those of the
// sanitizers) on a copy of the original standard error.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char quiet[] = "-close_fd_mask=3";
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, quiet);  // a mask given on the command line still wins
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size() - 1);
  *argv = arguments.data();
  setenv("TZ", "UTC0", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ox2::file_write(fd, data, size) != size) {
    close(fd);
    return 0;
  }
  ox2::reset_settings();
  ox2::reset_console_state();
  ox2::reset_header_state();
  ox2::reset_file_args_state();
  ox2::reset_names_state();
  ox2::settings.verbose = 1;  // the trace lines print the names read
  snprintf(ox2::settings.archive_name, sizeof ox2::settings.archive_name, "/proc/self/fd/%d", fd);

  if (ox2::seek_global_header(fd, true) >= 0) {
    ox2::ArchiveReader reader(fd);
    while (reader.next()) {
    }
  }

  ox2::settings.command = ox2::cmd_listing;
  ox2::settings.file_args = {"*"};
  ox2::settings.file_args_generation++;
  ox2::list_members(false);
  close(fd);
  return 0;
}
