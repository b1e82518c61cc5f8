// Any bytes as an archive for -t and -x, run in process: the first byte chooses the command
// (bit 0: -x into a scratch folder with -y, else -t) and the threads (bit 1: four, else one),
// the rest is the archive. Every member goes through the header walk, the selection, the
// decoder and, for -x, the descriptor-relative writer; the scratch folder is emptied after
// each input, without following anything the run may have left there. Archives whose members
// claim more than 4 MiB in all are passed over: decoding a few bytes into gigabytes is correct
// and only slow.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/header_codec.h"
#include "base/console.h"
#include "base/settings.h"
#include "commands/extract.h"
#include "commands/member_data.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/names.h"

namespace {

std::vector<char*> arguments;
std::string scratch;

int remove_entry(const char* path, const struct stat*, int, struct FTW* walk) {
  if (walk->level > 0) ::remove(path);
  return 0;
}

constexpr uint64_t claimed_limit = 4u << 20;

// The sizes the members' headers claim, added up, as the walk of every command reads them.
uint64_t claimed_size(int fd) {
  uint64_t total = 0;
  if (ox2::seek_global_header(fd, false) >= 0) {
    ox2::ArchiveReader reader(fd);
    while (total <= claimed_limit && reader.next()) total += reader.header().size;
  }
  ox2::reset_header_state();
  return total;
}

void empty_scratch() {
  nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace

// The code under test writes to standard output and error on nearly every input: descriptors 1
// and 2 go to /dev/null while the fuzzer keeps its own reports on a copy of standard error.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char quiet[] = "-close_fd_mask=3";
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, quiet);
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size() - 1);
  *argv = arguments.data();
  setenv("TZ", "UTC0", 1);
  tzset();
  char folder[] = "/tmp/ox2-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  scratch = folder;
  std::atexit([] {
    empty_scratch();
    ::rmdir(scratch.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool extract = (data[0] & 1) != 0;
  setenv("OX2_THREADS", (data[0] & 2) ? "4" : "1", 1);
  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ox2::file_write(fd, data + 1, size - 1) != size - 1) {
    close(fd);
    return 0;
  }
  ox2::reset_settings();
  ox2::reset_console_state();
  ox2::reset_header_state();
  if (claimed_size(fd) > claimed_limit) {
    close(fd);
    return 0;
  }
  ox2::reset_file_args_state();
  ox2::reset_names_state();
  snprintf(ox2::settings.archive_name, sizeof ox2::settings.archive_name, "/proc/self/fd/%d", fd);
  ox2::settings.command = extract ? ox2::cmd_extract : ox2::cmd_test;
  ox2::settings.file_args = {"*"};
  ox2::settings.file_args_generation++;
  ox2::ExtractOptions options;
  if (extract) {
    options.output_dir_set = true;
    options.output_dir = scratch;
    options.assume_yes = true;
    ox2::settings.assume_yes = 1;
  }
  // Each input a run of its own: a decoder at its start, no answer from before.
  const auto codecs = std::make_unique<ox2::MemberCodecs>();
  ox2::ExtractSession session;
  (void)ox2::extract_command(*codecs, session, options);
  ox2::flush_output();
  close(fd);
  if (extract) empty_scratch();
  return 0;
}
