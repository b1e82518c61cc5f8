#include "commands/add_member.h"

#include <sys/stat.h>

#include <cerrno>

#include "commands/member_data.h"
#include "commands/rewrite.h"
#include "files/file_io.h"
#include "base/console.h"
#include "base/printers.h"

namespace ox2 {

int16_t member_level(const AddOptions& options) {
  return options.method_choice >= 2 ? static_cast<int16_t>(-options.method_choice)
                                    : options.method_level;
}

ReadNow::ReadNow(MemberCodecs& codecs, int file)
    : codecs_(codecs), file_(file), start_(file_tell(file)) {}

uint32_t ReadNow::compress(int new_archive, const LocalHeader& h, int16_t level, uint32_t* got,
                           uint32_t* written) {
  return codecs_.compress_member(file_, new_archive, h.size, level, got, written, h.name);
}

uint32_t ReadNow::store(int new_archive, const LocalHeader& h, uint32_t* got, uint32_t* written) {
  file_seek(file_, start_, 0);
  return codecs_.store_member(file_, new_archive, h.size, got, written);
}

void report_unopened(const FileName& name, int error) {
  if (error == EINVAL) {
    report_special(name);
  } else {
    report_cannot_open(name.disk.c_str());
  }
}

int open_input(const FileName& name, const SourcePlace& place) {
  trace_opening(name.disk.c_str());
  int file = open_at_place(place);
  int error = errno;
  trace_opened(file);
  if (file >= 0) return file;
  report_unopened(name, error);
  return -1;
}

namespace {

bool unchanged(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

}  // namespace

MemberWriter::~MemberWriter() {
  if (current_input_name == member_name_.c_str()) current_input_name = "";
}

void MemberWriter::remember_added(const FileName& name, const struct stat& before, int file,
                                  uint32_t size, const SourcePlace& place) const {
  // Only -m erases by the record; without it the writer does not look at the file again.
  if (!options_.move_files) return;
  struct stat after;
  if (::fstat(file, &after) != 0 || !unchanged(before, after)) return;
  if (static_cast<uint64_t>(after.st_size) != size) return;
  rewrite_.added_files()[name.disk] = AddedFile{after.st_dev,
                                                after.st_ino,
                                                after.st_size,
                                                static_cast<int64_t>(after.st_mtim.tv_sec),
                                                static_cast<int64_t>(after.st_mtim.tv_nsec),
                                                place.typed ? place.folder : nullptr,
                                                place.typed ? place.entry : std::string()};
}

bool MemberWriter::end_line(LocalHeader& h, uint32_t got, uint32_t written, uint32_t crc,
                            int32_t reads, int32_t writes, bool& whole) {
  if (write_failures != writes) {
    out_text("\n");
    rewrite_.set_failed();
    return false;
  }
  show_percent(got, static_cast<int64_t>(got) - written);
  out_text("\n");
  // A short read leaves a sound member of the bytes read, but the file did not go in whole.
  if (got < h.size && read_failures == reads) io_read_failed();
  whole = got == h.size && read_failures == reads;
  h.size = got;
  h.packed_size = written;
  h.crc = crc;
  return true;
}

void MemberWriter::write(int file, int new_archive, LocalHeader& h, const FileName& name,
                         const struct stat& status, const SourcePlace& place, MemberData& data) {
  rewrite_.note_written(new_archive);
  member_name_ = h.name;
  current_input_name = member_name_.c_str();
  current_output_name = new_temp_name;
  if (h.size != 0) {
    if (const WorkedOut* ahead = data.worked_out()) {
      write_worked_out(file, new_archive, h, name, status, place, *ahead);
      return;
    }
  }
  int32_t reads = read_failures, writes = write_failures;
  int64_t header_at = file_tell(new_archive);
  int choice = options_.method_choice;
  if (write_local_header(new_archive, h) == 0) {
    rewrite_.set_failed();
    return;
  }
  if (h.size == 0) {  // a header alone, and nothing shown
    remember_added(name, status, file, 0, place);
    return;
  }
  show_name(h.name);
  out_text("  ");
  int64_t data_start = file_tell(new_archive);
  int64_t data_end = data_start;
  const int16_t level = member_level(options_);
  if (choice >= 2 || choice < 0) choice = 1;  // a negative choice compresses at the -+ level
  uint32_t got = 0, written = 0, crc = 0;
  int64_t attempt_end = data_start;  // where a compression attempt left the new archive
  if (choice == 1) {
    crc = data.compress(new_archive, h, level, &got, &written);
    attempt_end = file_tell(new_archive);
    if (written >= got)
      choice = 0;
    else
      data_end = attempt_end;
  }
  if (choice == 0 && write_failures == writes) {
    file_seek(new_archive, data_start, 0);
    crc = data.store(new_archive, h, &got, &written);
    data_end = file_tell(new_archive);
    // Nothing of the compression attempt stays beyond the stored copy.
    if (attempt_end > data_end && !file_truncate(new_archive, data_end)) io_write_failed();
    h.method = 0;
    // A file that shrank since its size was taken: the member holds what was read.
    if (data_end - data_start != static_cast<int64_t>(written))
      got = written = static_cast<uint32_t>(data_end - data_start);
  }
  bool whole = false;
  if (!end_line(h, got, written, crc, reads, writes, whole)) return;
  file_seek(new_archive, header_at, 0);
  if (write_local_header(new_archive, h) == 0) rewrite_.set_failed();
  file_seek(new_archive, data_end, 0);
  if (whole && !rewrite_.failed()) remember_added(name, status, file, h.size, place);
}

}  // namespace ox2
