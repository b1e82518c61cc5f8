// -x writes each selected member to a file, -t decodes it without writing, -p writes its data
// to standard output between separator lines; all three end the member's line with the CRC
// verdict.
#include "commands/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "archive/stamps.h"
#include "commands/member_data.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/names.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

int16_t overwrite_answer = 0;
std::vector<int64_t> extracted_offsets;

namespace {

constexpr uint16_t type_bits = 0xF000;
constexpr uint16_t regular_type = 0x8000;
constexpr uint8_t directory_flag = 0x80;
constexpr size_t answer_limit = 9;    // characters of an answer line taken by one question
constexpr size_t new_name_limit = 511;

bool member_written = false;  // extract_member wrote the member it was given (-x only)
bool output_refused = false;  // open_output declined a path because it is the open archive

// The archive being read, so that no member overwrites it.
bool archive_known = false;
dev_t archive_device = 0;
ino_t archive_inode = 0;

// The output path named by write-error reports while a member's data moves.
std::string output_path_shown;

void remember_archive(int archive) {
  struct stat status;
  archive_known = fstat(archive, &status) == 0;
  if (!archive_known) return;
  archive_device = status.st_dev;
  archive_inode = status.st_ino;
}

bool is_open_archive(const struct stat& status) {
  return archive_known && status.st_dev == archive_device && status.st_ino == archive_inode;
}

// One line from standard input: at most `limit` bytes, up to and including its line feed.
// Read a byte at a time with read(2), so that the rest of a longer line stays for the next
// question and the interrupt key ends the wait. False at the end of input with nothing read.
bool read_console_line(std::string& line, size_t limit) {
  line.clear();
  while (line.size() < limit) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return !line.empty();
}

enum class Answer { yes, no, all, skip_all, rename };

// Asks until an answer with a known first letter comes; the end of input answers "No".
Answer ask_overwrite(const std::string& path) {
  std::string line;
  for (;;) {
    out_text(path.c_str());
    out_text("  overwrite? (Yes/No/All/SkipAll/Rename) ");
    if (!read_console_line(line, answer_limit)) return Answer::no;
    switch (std::tolower(static_cast<unsigned char>(line[0]))) {
      case 'y':
        return Answer::yes;
      case 'n':
        return Answer::no;
      case 'a':
        return Answer::all;
      case 's':
        return Answer::skip_all;
      case 'r':
        return Answer::rename;
      default:
        break;
    }
  }
}

// Gives what -x wrote the member's time and permission bits, through the open descriptor so
// that nothing else standing at the path is touched. Failures are ignored.
void apply_attributes(int fd, const LocalHeader& h, mode_t mode) {
  if (h.stamp != 0) {  // a stamp of 0 means the member has no time: keep the file's own
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(generic_stamp_to_unix(h.stamp));
    times[0].tv_nsec = 0;
    times[1] = times[0];
    (void)futimens(fd, times);
  }
  (void)fchmod(fd, mode);
}

void show_skipped(const std::string& path) {
  show_name(path);
  out_text("- skipped\n");
}

void trace_attributes(const std::string& target, const LocalHeader& h) {
  if (verbose == 0) return;
  trace("change attributes file %s: time ", target.c_str());
  put_stamp(h.stamp);
  trace("; mode=0%o; uid/gid = %d/%d\n", static_cast<unsigned>(h.mode), h.uid, h.gid);
}

using EntryPoint = uint32_t (*)(int in, int out, uint32_t size, const char* name);

EntryPoint entry_point(uint8_t method) {
  switch (method) {
    case 0:
      return extract_stored;
    case 1:
      return extract_compressed;
    default:
      return nullptr;
  }
}

// A regular member: its data through the method's entry point, then the CRC verdict.
void extract_regular(int archive, const LocalHeader& h, const std::string& path) {
  EntryPoint extract = entry_point(h.method);
  if (extract == nullptr) {
    message_line("Error :", "Sorry, Cannot Extract this method.");
    return;
  }
  current_input_name = archive_name;
  output_path_shown = path;
  current_output_name = output_path_shown.c_str();
  uint32_t crc;
  std::string target = path;
  if (command == cmd_print) {
    out_text("::::::::\n");
    out_text(path.c_str());
    out_text("\n::::::::\n");
    crc = extract(archive, 1, h.size, path.c_str());
  } else if (command != cmd_extract) {
    crc = extract(archive, -1, h.size, path.c_str());
  } else {
    int out = open_output(target);
    if (out < 0) {
      if (overwrite_answer == -1 || output_refused) show_skipped(path);
      return;
    }
    output_path_shown = target;
    current_output_name = output_path_shown.c_str();
    crc = extract(archive, out, h.size, target.c_str());
    // Only the permission bits: an archive never makes a set-user-id, set-group-id or sticky
    // file. They are applied after the data, so a read-only member can still be written.
    apply_attributes(out, h, h.mode & 0777);
    set_owner(target, h.uid, h.gid);
    file_close(out);
    member_written = true;
  }
  if (crc == h.crc)
    out_text("CRC OK\n");
  else
    note_error("CRC Error");
  if (command == cmd_extract) trace_attributes(target, h);
}

// A directory member under -x: the directory its path needs, then its time and mode.
void extract_directory(const LocalHeader& h, const std::string& path) {
  if (make_parent_dirs(path) == 0) {
    show_name(path);
    out_text(" -- directory\n");
    trace_attributes(path, h);
    return;
  }
  member_written = true;
  trace_attributes(path, h);
  // Only a directory standing at the member's own path is changed (a name without a trailing
  // "/" makes just its parent). The owner keeps full access, so that the members inside it can
  // still be extracted after it.
  int fd = file_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return;
  apply_attributes(fd, h, (h.mode & 0777) | 0700);
  set_owner(path, h.uid, h.gid);
  file_close(fd);
}

}  // namespace

bool name_refused(const std::string& name) {
  std::string path = name;
  fold_name(path);  // "\\" counts as a separator here, as the name clean-up makes it one
  if (path.empty() || path[0] == '/') return true;
  char first = path[0];
  bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (letter && path.size() >= 2 && path[1] == ':') return true;
  bool names_something = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "..") return true;
    if (!part.empty() && part != ".") names_something = true;
    start = end + 1;
  }
  return !names_something;
}

void extract_command() {
  extracted_offsets.clear();
  if (command == cmd_test)
    put_title("Testing");
  else if (command == cmd_extract)
    put_title("Extract");
  int archive = open_or_report(modifying ? new_temp_name : archive_name, open_read);
  if (archive < 0) return;
  if (seek_global_header(archive, true) < 0) {
    file_close(archive);
    return;
  }
  LocalHeader h;
  for (;;) {
    int64_t header_offset = file_tell(archive);
    if (read_local_header(archive, h) != 1) break;
    if (!member_selected(h.name)) {
      file_seek(archive, h.packed_size, 1);
      continue;
    }
    // The decoders read ahead, so the next header is found from the remembered position.
    int64_t data_offset = file_tell(archive);
    extract_member(archive, h);
    if (member_written) extracted_offsets.push_back(header_offset);
    file_seek(archive, data_offset + h.packed_size, 0);
  }
  file_close(archive);
  archive_known = false;
}

void extract_member(int archive, LocalHeader& h) {
  member_written = false;
  trace("extract file is %s\n", h.name);
  std::string path = h.name;
  if (command == cmd_extract) {
    if (name_refused(path)) {
      show_skipped(path);
      return;
    }
    remember_archive(archive);
  }
  if ((h.mode & type_bits) == regular_type) {
    extract_regular(archive, h, path);
    return;
  }
  if (command != cmd_extract) return;
  if ((h.flags & directory_flag) != 0) {
    extract_directory(h, path);
    return;
  }
  // Nothing was made for any other kind of member, so nothing at its path is changed.
  trace_attributes(path, h);
}

int open_output(std::string& path) {
  output_refused = false;
  std::string target = output_dir_set && !output_dir.empty() ? output_dir + "/" + path : path;
  for (;;) {
    trace("open with path file %s\n", target.c_str());
    struct stat status;
    if (stat(target.c_str(), &status) != 0) break;
    if (!S_ISREG(status.st_mode)) return -1;
    if (is_open_archive(status)) {
      output_refused = true;
      return -1;
    }
    if (assume_yes != 0) overwrite_answer = 1;
    if (overwrite_answer == -1) return -1;
    if (overwrite_answer == 1) break;
    Answer answer = ask_overwrite(target);
    if (answer == Answer::no) return -1;
    if (answer == Answer::skip_all) {
      overwrite_answer = -1;
      return -1;
    }
    if (answer == Answer::all) overwrite_answer = 1;
    if (answer != Answer::rename) break;
    out_text("new name: ");
    std::string line;
    if (!read_console_line(line, new_name_limit)) return -1;
    size_t feed = line.rfind('\n');
    if (feed != std::string::npos) line.resize(feed);
    if (line.empty()) return -1;  // no new name given: the member is not written
    target = line;
  }
  int fd = file_open(target.c_str(), open_write_new, 0666);
  if (fd < 0) {
    // Typically a directory that is not there yet.
    if (make_parent_dirs(target) == 0) {
      message_line("Error :", target.c_str());
      return -1;
    }
    fd = file_open(target.c_str(), open_write_new, 0666);
    if (fd < 0) {
      message_line("Error :", target.c_str());
      return fd;
    }
  }
  path = target;
  return fd;
}

int make_parent_dirs(const std::string& path) {
  trace("make file %s\n", path.c_str());
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? path : path.substr(0, slash);
  if (dir.empty()) return 0;  // above the root: nothing to make
  struct stat status;
  if (stat(dir.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? 1 : 0;
  message_line("Making Directory", dir.c_str());
  if (::mkdir(dir.c_str(), 0777) == 0) return 1;
  if (dir.find('/') == std::string::npos) return 0;
  if (make_parent_dirs(dir) == 0) return 0;
  return ::mkdir(dir.c_str(), 0777) == 0 ? 1 : 0;
}

int set_owner(const std::string&, uint16_t, uint16_t) { return 0; }

void reset_extract_state() {
  overwrite_answer = 0;
  extracted_offsets.clear();
  member_written = false;
  output_refused = false;
  archive_known = false;
  output_path_shown.clear();
}

}  // namespace ox2
