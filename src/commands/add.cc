// -a and -u: files go into a new archive that takes the old archive's members in one forward
// pass, the new names slotted in by name order; then the new archive replaces the old one.
#include "commands/add.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/extract.h"
#include "commands/member_data.h"
#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/wildcard.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

bool only_newer = false;
bool move_after_add = false;

namespace {

constexpr size_t max_member_name = 255;  // name_length is one byte
constexpr uint64_t max_member_size = 0xFFFFFFFFull;

struct stat new_archive_status;  // the file being built: never a member of itself
std::string member_name;         // named by read errors while a file is compressed

// The file argument being handled, as typed, and whether the warning about the parts of its
// member names that were dropped has been shown for it.
std::string current_argument;
bool parts_warned = false;

// The member names this run has given to files, with the file each went to: a second file
// whose name cleans to one of them ("README" and "readme") would become a second member of
// the same name, one of which extraction would lose.
struct Claim {
  std::string disk;
  dev_t device;
  ino_t inode;
};
std::unordered_map<std::string, Claim> claimed_names;

// How an argument reached add_argument.
enum class Origin {
  typed,     // a file argument as the user gave it: a pattern expands, a name that names nothing counts
  contents,  // "dir/*" made of a directory argument: it expands, and an empty folder is no error
  listed,    // an entry a scan found: a name, never a pattern; a link in it is not entered
};

void report_missing(const FileName& argument) {
  out_text(argument.clean.c_str());
  out_text("  cannot open\n");
  count_error();
}

void report_special(const FileName& argument) {
  show_name(argument.clean);
  out_text(" -- special file not supported\n");
}

// A member name never begins with "/" and never holds a ".." component, whatever the file's
// path was: such parts are dropped, and the first time for an argument a warning says so.
std::string relative_member_name(const std::string& name) {
  bool dropped = false;
  size_t start = 0;
  for (; start < name.size() && name[start] == '/'; ++start) dropped = true;
  std::string kept;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == "..") {
      dropped = true;
    } else if (!kept.empty()) {
      kept += '/';
      kept += part;
    } else {
      kept = part;
    }
    start = end + 1;
  }
  if (dropped && !parts_warned) {
    parts_warned = true;
    std::string warning = "warning: \"/\" at the start and \"..\" parts dropped from member names of " +
                          current_argument + "\n";
    out_text(warning.c_str());
  }
  return kept;
}

bool unchanged(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

void remember_added(const FileName& name, const struct stat& before, int file, uint32_t size) {
  struct stat after;
  if (::fstat(file, &after) != 0 || !unchanged(before, after)) return;
  if (static_cast<uint64_t>(after.st_size) != size) return;
  added_files[name.disk] = AddedFile{after.st_dev, after.st_ino, after.st_size,
                                     static_cast<int64_t>(after.st_mtim.tv_sec),
                                     static_cast<int64_t>(after.st_mtim.tv_nsec)};
}

// Writes one member at the new archive's position: a provisional header, the data compressed
// (or stored, when compressing does not make it smaller), and the header again with the sizes.
void add_member(int file, int new_archive, LocalHeader& h, const FileName& name,
                const struct stat& status) {
  member_name = h.name;
  current_input_name = member_name.c_str();
  current_output_name = new_temp_name;
  int32_t reads = read_failures, writes = write_failures;
  int64_t file_start = file_tell(file);
  int64_t header_at = file_tell(new_archive);
  int choice = method_choice;
  if (write_local_header(new_archive, h) == 0) {
    rewrite_failed = true;
    return;
  }
  if (h.size == 0) {  // a header alone, and nothing shown
    remember_added(name, status, file, 0);
    return;
  }
  show_name(h.name);
  out_text("  ");
  int64_t data_start = file_tell(new_archive);
  int64_t data_end = data_start;
  if (choice >= 2) {
    method_level = static_cast<int16_t>(-choice);
    choice = 1;
  } else if (choice < 0) {
    choice = 1;  // a negative choice compresses at the level as it stands
  }
  uint32_t got = 0, written = 0, crc = 0;
  int64_t attempt_end = data_start;  // where a compression attempt left the new archive
  if (choice == 1) {
    crc = compress_member(file, new_archive, h.size, &got, &written, h.name);
    attempt_end = file_tell(new_archive);
    if (written >= got)
      choice = 0;
    else
      data_end = attempt_end;
  }
  if (choice == 0 && write_failures == writes) {
    file_seek(file, file_start, 0);
    file_seek(new_archive, data_start, 0);
    crc = store_member(file, new_archive, h.size, &got, &written);
    data_end = file_tell(new_archive);
    // Nothing of the compression attempt stays beyond the stored copy.
    if (attempt_end > data_end && !file_truncate(new_archive, data_end)) io_write_failed();
    h.method = 0;
    // A file that shrank since its size was taken: the member holds what was read.
    if (data_end - data_start != static_cast<int64_t>(written))
      got = written = static_cast<uint32_t>(data_end - data_start);
  }
  if (write_failures != writes) {
    out_text("\n");
    rewrite_failed = true;
    return;
  }
  show_percent(got, static_cast<int64_t>(got) - written);
  out_text("\n");
  // A short read leaves a sound member of the bytes read, but the file did not go in whole.
  if (got < h.size && read_failures == reads) io_read_failed();
  bool whole = got == h.size && read_failures == reads;
  h.size = got;
  h.packed_size = written;
  h.crc = crc;
  file_seek(new_archive, header_at, 0);
  if (write_local_header(new_archive, h) == 0) rewrite_failed = true;
  file_seek(new_archive, data_end, 0);
  if (whole && !rewrite_failed) remember_added(name, status, file, h.size);
}

int add_argument(FileName& argument, Origin origin, int old_archive, int new_archive);

int add_each(NameList& list, int old_archive, int new_archive) {
  if (list.empty()) return old_archive;
  for (FileName& path : list) old_archive = add_argument(path, Origin::listed, old_archive, new_archive);
  free_name_list(list);
  return old_archive;
}

// The file to read, opened without waiting on anything that is not a regular file (a FIFO
// put in its place since it was looked at, say). -1 after reporting.
int open_input(const FileName& name) {
  trace("open file %s ", name.disk.c_str());
  int file = open_regular(name.disk.c_str());
  int error = errno;
  trace("returns %d\n", file);
  if (file >= 0) return file;
  if (error == EINVAL) {
    report_special(name);
  } else {
    out_text("cannot open file ");
    note_error(name.disk.c_str());
  }
  return -1;
}

// One regular file under its stored name: the old members in front of it are copied, a member
// of the same name is replaced (or kept by -u when it is not older).
int add_file(const FileName& name, const struct stat& listed, const std::string& stored,
             int old_archive, int new_archive) {
  if (listed.st_dev == new_archive_status.st_dev && listed.st_ino == new_archive_status.st_ino)
    return old_archive;
  if (stored.size() > max_member_name) {
    note_error((name.disk + " -- name too long").c_str());
    return old_archive;
  }
  auto claim = claimed_names.find(stored);
  if (claim != claimed_names.end()) {
    // The same file named twice goes in once; another file of the same member name not at all.
    if (claim->second.device != listed.st_dev || claim->second.inode != listed.st_ino)
      note_error((name.disk + " -- same member name as " + claim->second.disk + ", not added").c_str());
    return old_archive;
  }
  if (static_cast<uint64_t>(listed.st_size) > max_member_size) {
    note_error((name.disk + " -- file too large").c_str());
    return old_archive;
  }
  int file = open_input(name);
  if (file < 0) return old_archive;
  // The header describes the file as it was opened.
  struct stat status;
  if (::fstat(file, &status) != 0) status = listed;
  if (static_cast<uint64_t>(status.st_size) > max_member_size) {
    note_error((name.disk + " -- file too large").c_str());
    file_close(file);
    return old_archive;
  }
  LocalHeader h;
  new_local_header(stored.c_str(), status, h);
  claimed_names.emplace(stored, Claim{name.disk, listed.st_dev, listed.st_ino});

  LocalHeader member;
  bool same_name = false;
  int64_t member_at = -1;
  while (old_archive > 0 && !rewrite_failed) {
    int64_t position = file_tell(old_archive);
    if (read_old_header(old_archive, member) == 0) {
      file_close(old_archive);
      old_archive = -1;
      break;
    }
    int order = compare_names(member.name, stored);
    if (order < 0) {
      file_seek(old_archive, position, 0);
      keep_member(old_archive, new_archive, member);
      continue;
    }
    if (order == 0) {
      file_seek(old_archive, member.packed_size, 1);
      same_name = true;
      member_at = position;
    } else {
      file_seek(old_archive, position, 0);  // waits for a later name
    }
    break;
  }
  if (!rewrite_failed) {
    if (old_archive >= 0 && same_name && only_newer && member.stamp >= h.stamp) {
      file_seek(old_archive, member_at, 0);
      keep_member(old_archive, new_archive, member);
    } else {
      add_member(file, new_archive, h, name, status);
    }
  }
  file_close(file);
  return old_archive;
}

int add_argument(FileName& argument, Origin origin, int old_archive, int new_archive) {
  if (rewrite_failed) return old_archive;
  normalize_name(argument.clean);
  struct stat status;
  if (origin != Origin::listed && has_wildcards(argument.clean.c_str())) {
    NameList list = scan_directory(directory_of(argument), base_name(argument.clean));
    if (!list.empty() || origin == Origin::contents) return add_each(list, old_archive, new_archive);
    // A pattern that fits no entry may still name a file as it is typed ("[", "a[1].txt").
    if (::lstat(argument.disk.c_str(), &status) != 0) {
      report_missing(argument);
      return old_archive;
    }
  }
  // What the user named is taken as it is reached; a link found in a folder is not entered.
  if ((origin == Origin::listed ? ::lstat : ::stat)(argument.disk.c_str(), &status) != 0) {
    report_missing(argument);
    return old_archive;
  }
  if (S_ISLNK(status.st_mode)) {
    // The file a link names goes in under the link's name; a folder it names is not entered,
    // so that a scan never leaves the tree it was given nor runs in circles.
    if (::stat(argument.disk.c_str(), &status) != 0) {
      report_missing(argument);
      return old_archive;
    }
    if (S_ISDIR(status.st_mode)) {
      show_name(argument.clean);
      out_text(" -- link to a folder, not followed\n");
      return old_archive;
    }
  }
  unsigned type = status.st_mode & 0xF000;
  if (type != 0x4000 && type != 0x8000) {
    report_special(argument);
    return old_archive;
  }
  normalize_name(argument.clean);
  if (type == 0x4000) {  // a directory is never a member itself
    if (!recurse) return old_archive;
    NameList list = scan_directory(argument, "*");
    return add_each(list, old_archive, new_archive);
  }
  std::string stored = relative_member_name(recurse ? normalized_name : base_name(normalized_name));
  if (stored.empty()) {
    report_missing(argument);
    return old_archive;
  }
  return add_file(argument, status, stored, old_archive, new_archive);
}

// A directory argument goes in (and is erased) as its contents, named without the directory's
// own name unless -P is given. The action learns whether it has the argument as typed or the
// pattern of a folder's contents.
template <typename Action>
void for_each_argument(Action action) {
  for (const std::string& typed : file_args) {
    current_argument = typed;
    parts_warned = false;
    FileName argument = file_name(typed);
    if (is_directory(argument)) {
      strip_prefix.clear();
      FileName contents{argument.disk + "/*", argument.clean + "/*"};
      strip_prefix = normalized_name;
      action(contents, Origin::contents);
    } else {
      strip_prefix.clear();
      action(argument, Origin::typed);
    }
    strip_prefix.clear();
  }
}

void test_new_archive() {
  std::vector<std::string> kept_args = file_args;
  BaseCommand kept_command = command;
  command = cmd_test;
  crc_on_input = false;
  file_args = {"*"};
  ++file_args_generation;
  extract_command();
  file_args = kept_args;
  ++file_args_generation;
  command = kept_command;
}

}  // namespace

void run_add() {
  if (file_args.empty()) return;
  // No names given: the current directory, each file under its base name.
  if (file_args.size() == 1 && file_args[0] == "*") {
    file_args[0] = ".";
    ++file_args_generation;
  }
  crc_on_input = true;
  added_files.clear();
  claimed_names.clear();
  int32_t writes = write_failures;
  int old_archive = -1;
  int new_archive = start_rewrite(true, old_archive);
  if (new_archive < 0) return;
  if (::fstat(new_archive, &new_archive_status) != 0) new_archive_status = {};

  for_each_argument([&](FileName& argument, Origin origin) {
    old_archive = add_argument(argument, origin, old_archive, new_archive);
  });
  if (old_archive > 0) {
    LocalHeader h;
    while (!rewrite_failed) {
      int64_t position = file_tell(old_archive);
      if (read_old_header(old_archive, h) == 0) break;
      file_seek(old_archive, position, 0);
      keep_member(old_archive, new_archive, h);
    }
    file_close(old_archive);
  }
  if (end_new_archive(new_archive, writes) == 0) {
    unlock_archive();
    return;
  }

  // Errors about the files (one that could not be opened or read) do not stop the replacement,
  // but count again once it is done; the test pass starts from none.
  int16_t file_errors = error_count;
  error_count = 0;
  if (test_after) test_new_archive();
  if (error_count != 0) {  // the old archive stays; the tested one is left for a look
    unlock_archive();
    return;
  }
  int replaced = replace_archive();
  new_temp_in_use = 0;
  error_count = static_cast<int16_t>(error_count + file_errors);
  if (replaced && move_after_add)
    for_each_argument([](FileName& argument, Origin) { erase_files(argument); });
  unlock_archive();
}

void reset_add_state() {
  only_newer = false;
  move_after_add = false;
  new_archive_status = {};
  member_name.clear();
  current_argument.clear();
  parts_warned = false;
  claimed_names.clear();
}

}  // namespace ox2
