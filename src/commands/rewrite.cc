// Every change of an archive builds a complete new archive under a temporary name and then puts
// it in the old one's place with one rename, so that the archive's name holds a whole archive at
// every instant. Here: the start, copy and end of a new archive, the replacement, -d and the
// typed comment.
#include "commands/rewrite.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/archive_reader.h"
#include "commands/command_run.h"
#include "commands/extract.h"
#include "commands/member_data.h"
#include "commands/temp_archive.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

namespace {

// The mode the archive has (or, for a new one, what a created file gets), and its owner.
void give_archive_mode(int fd) {
  struct stat old;
  if (::stat(settings.archive_name, &old) == 0) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the owner's group may fail to carry over; the mode below still applies.
    }
    ::fchmod(fd, old.st_mode & 0777);
    return;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
}

}  // namespace

bool Rewrite::copy_checked(int in, int out, uint64_t count) {
  int32_t reads = read_failures, writes = write_failures;
  run_.codecs.copy_member(in, out, count);
  if (reads == read_failures && writes == write_failures) return true;
  failed_ = true;
  return false;
}

void Rewrite::sync_archive_directory() {
  if (const int locked = run_.lock.folder(); locked >= 0) {
    ::fsync(locked);
    return;
  }
  int fd = file_open(dir_name(settings.archive_name).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace {

bool flushed(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

// After the rename into place: the flag goes with the file, interrupts held meanwhile.
// A new archive takes the name; an archive that was being created (`creating`: none stood
// under the name when the rewrite began) never replaces one that another process has put
// there meanwhile.
bool rename_over_archive(int at, const char* from, bool creating) {
  const char* to = settings.archive_name;
  if (!creating) return ::renameat(at, from, AT_FDCWD, to) == 0;
  if (::renameat2(at, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the call: a hard link is made only where no name stands.
  if (::linkat(at, from, AT_FDCWD, to, 0) == 0) {
    ::unlinkat(at, from, 0);
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  return ::renameat(at, from, AT_FDCWD, to) == 0;
}

void report_not_replaced(int error) {
  std::string text = std::string(settings.archive_name) +
                     (error == EEXIST ? " -- made by another run meanwhile, not replaced"
                                      : std::string(" -- cannot be replaced: ") + strerror(error));
  note_error(text.c_str());
}

}  // namespace

bool Rewrite::rename_into_place(bool creating) {
  InterruptsHeld held;
  bool done = rename_over_archive(new_temp_folder, new_temp_entry, creating);
  if (done) new_temp_in_use = 0;
  int saved = errno;
  held.release();
  if (done) sync_archive_directory();
  errno = saved;
  return done;
}

// The temporary folder lies on another file system, or other users may change it: the new
// archive is copied, from the descriptor it was made through, into a file created beside the
// archive, which then takes the archive's name by a rename like any other.
int Rewrite::replace_by_copy(bool creating) {
  int in = run_.temp.reopen_new();
  if (in < 0) {
    report_cannot_open(new_temp_name);
    discard_new_archive();
    return 0;
  }
  struct stat status;
  if (::fstat(in, &status) != 0) status.st_size = 0;
  std::string beside;
  std::string copied_from;  // the new archive as it was made, named by the copy's messages
  InterruptsHeld held;
  int out = run_.temp.create_beside_archive(beside);
  int saved = errno;
  if (out >= 0) {
    // From here the copy is the one temporary file: the first one is gone from its folder,
    // its bytes stay readable through `in`.
    copied_from = new_temp_name;
    run_.temp.adopt(beside, out);
  }
  held.release();
  if (out < 0) {
    file_close(in);
    report_not_replaced(saved);
    discard_new_archive();
    return 0;
  }
  trace("copy %s to %s\n", copied_from.c_str(), new_temp_name);
  // Read failures of the copy name the file copied from, for as long as it is read.
  const char* const input_name = current_input_name;
  current_input_name = copied_from.c_str();
  current_output_name = new_temp_name;
  bool whole = copy_checked(in, out, static_cast<uint64_t>(status.st_size));
  current_input_name = input_name;
  give_archive_mode(out);
  if (whole && !flushed(out)) {
    io_write_failed();
    whole = false;
  }
  file_close(in);
  if (::close(out) != 0 && whole) {
    io_write_failed();
    whole = false;
  }
  if (!whole) {
    discard_new_archive();
    return 0;
  }
  if (!rename_into_place(creating)) {
    report_not_replaced(errno);
    discard_new_archive();
    return 0;
  }
  run_.temp.let_go_of_new();
  return 1;
}

int open_old_archive() {
  int fd = open_regular(settings.archive_name);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return -1;
  if (errno == EINVAL) {
    report_not_regular(settings.archive_name);
    return -2;
  }
  report_cannot_open(settings.archive_name);
  return -2;
}

void Rewrite::discard_new_archive() {
  run_.temp.remove_new();
  err_text(settings.archive_name);
  err_text(" -- not changed\n");
}

FileName directory_of(const FileName& name) {
  size_t slash = name.clean.rfind('/');
  if (slash == std::string::npos) return FileName{".", "."};
  std::string clean = slash == 0 ? "/" : name.clean.substr(0, slash);
  // The clean-up replaces byte for byte, so the typed name splits at the same place.
  std::string disk = name.disk.size() != name.clean.size() ? dir_name(name.disk)
                     : slash == 0                          ? "/"
                                                           : name.disk.substr(0, slash);
  return FileName{disk, clean};
}

void Rewrite::begin_new_archive(int old_archive, int new_archive, int64_t global_offset,
                                bool new_comment) {
  new_temp_in_use = 1;
  GlobalHeader header;
  new_global_header(header);
  current_input_name = settings.archive_name;
  current_output_name = new_temp_name;
  if (global_offset >= 0 && old_archive > 0) {
    // Whatever stood in front of the old global header stays, byte for byte.
    int64_t position = file_tell(old_archive);
    file_seek(old_archive, 0, 0);
    copy_checked(old_archive, new_archive, static_cast<uint64_t>(global_offset));
    file_seek(old_archive, position, 0);
  }
  if (new_comment) {
    enter_comment(header);
  } else {
    size_t length = strnlen(global_header.comment, max_comment);
    memset(header.comment, 0, sizeof header.comment);
    memcpy(header.comment, global_header.comment, length);
  }
  uint8_t bytes[5 + max_comment + 1];
  memcpy(bytes, header.tag, sizeof header.tag);
  bytes[4] = header.version;
  size_t length = strnlen(header.comment, max_comment);
  memcpy(bytes + 5, header.comment, length);
  bytes[5 + length] = 0;
  if (file_write(new_archive, bytes, 6 + length) != 6 + length) {
    io_write_failed();
    failed_ = true;
  }
}

void enter_comment(GlobalHeader& header) {
  out_text("Enter comment. Ctrl/Z for end input.\n");
  flush_output();
  memset(header.comment, 0, sizeof header.comment);
  size_t length = 0;
  char piece[127];
  for (;;) {
    // A terminal gives a line (or 127 characters of a longer one) per read.
    ssize_t n = ::read(0, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && length < max_comment; ++i)
      if (piece[i] != '\0') header.comment[length++] = piece[i];  // a 0 byte would end it
  }
}

void Rewrite::note_written(int new_archive) { run_.codecs.archive_write_behind().note(new_archive); }

void Rewrite::keep_member(int old_archive, int new_archive, const LocalHeader& h) {
  note_written(new_archive);
  current_input_name = settings.archive_name;
  current_output_name = new_temp_name;
  copy_checked(old_archive, new_archive, h.header_size + 2ull + h.packed_size);
}

void Rewrite::finish_new_archive(int new_archive) {
  current_output_name = new_temp_name;
  bool cut = file_truncate(new_archive, -1);
  give_archive_mode(new_archive);
  // On disk before it can take the archive's name: a crash then finds the old archive or the
  // whole new one.
  if (!cut || !flushed(new_archive)) {
    io_write_failed();
    failed_ = true;
  }
}

int Rewrite::start(bool titled, int& old_archive, bool new_comment) {
  run_.lock.lock();
  failed_ = false;
  old_archive = open_old_archive();
  int64_t offset = -1;
  if (old_archive == -2) {
    run_.lock.unlock();
    return -1;
  }
  if (old_archive > 0) {
    if (titled) put_title("Update");
    offset = seek_global_header(old_archive, true);
    if (offset < 0) {  // not an archive: it stays as it is
      file_close(old_archive);
      run_.lock.unlock();
      return -1;
    }
  } else {
    if (titled) put_title("Create");
    new_global_header(global_header);
  }
  int new_archive = run_.temp.open_new();
  if (new_archive < 0) {
    if (old_archive > 0) file_close(old_archive);
    run_.lock.unlock();
    return -1;
  }
  begin_new_archive(old_archive, new_archive, offset, new_comment);
  return new_archive;
}

int Rewrite::end_new_archive(int new_archive, int32_t writes_before) {
  finish_new_archive(new_archive);
  if (file_close(new_archive) != 0 && !failed_) {
    io_write_failed();
    failed_ = true;
  }
  if (!failed_ && write_failures == writes_before) return 1;
  discard_new_archive();
  return 0;
}

int Rewrite::replace_archive(bool creating) {
  // rename() replaces the old archive in one step, so the name never stands empty and the old
  // archive never has to be set aside under old_temp_name.
  // A shared -w folder: what its name holds now may not be the new archive.
  if (run_.temp.folder_shared()) return replace_by_copy(creating);
  if (rename_into_place(creating)) {
    run_.temp.let_go_of_new();
    return 1;
  }
  int error = errno;
  if (error == EXDEV) return replace_by_copy(creating);
  report_not_replaced(error);
  discard_new_archive();
  return 0;
}

void run_delete(CommandRun& run, bool new_comment, const std::vector<int64_t>* extracted_offsets) {
  const bool extracted_only = extracted_offsets != nullptr;
  if (settings.file_args.empty()) return;
  int32_t writes = write_failures;
  int old_archive = -1;
  Rewrite rewrite(run);
  int new_archive = rewrite.start(false, old_archive, new_comment);
  if (new_archive < 0) return;
  bool deleted_any = false;
  // The delete pass of -x -m selects what the extraction already tallied.
  if (!extracted_only) start_tally();
  if (old_archive > 0) {
    std::vector<int64_t> extracted;
    if (extracted_only) extracted = *extracted_offsets;
    std::sort(extracted.begin(), extracted.end());
    ArchiveReader reader(old_archive);
    while (!rewrite.failed()) {
      const int16_t errors = error_count;
      if (!reader.next()) {
        if (error_count != errors) rewrite.set_failed();  // a damaged header ends the walk
        break;
      }
      LocalHeader& h = reader.header();
      trace("found file %s\n", h.name);
      bool selected = reader.selected();
      if (selected && extracted_only)
        selected = std::binary_search(extracted.begin(), extracted.end(), reader.header_offset());
      if (selected) {
        deleted_any = true;
        show_name(h.name);
        out_text("- deleted\n");
      } else {
        // The member goes over whole, its header read again from where it starts.
        file_seek(old_archive, reader.header_offset(), 0);
        rewrite.keep_member(old_archive, new_archive, h);
      }
    }
    file_close(old_archive);
  }
  if (!extracted_only) report_unmatched();
  if (old_archive > 0 && !deleted_any && !new_comment) {
    // Nothing would change: the archive stays as it is, byte for byte and with its own time.
    file_close(new_archive);
    run.temp.remove_new();
    run.lock.unlock();
    return;
  }
  if (rewrite.end_new_archive(new_archive, writes) == 1) {
    rewrite.replace_archive(old_archive == -1);
    new_temp_in_use = 0;
  }
  run.lock.unlock();
}

}  // namespace ox2
