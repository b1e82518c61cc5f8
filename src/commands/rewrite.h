// Building a new archive and putting it in the old one's place; -d and the comment.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/header_codec.h"
#include "commands/archive_lock.h"
#include "commands/erase.h"
#include "files/file_io.h"
#include "files/names.h"

namespace ox2 {

// Set by the rewrite when the new archive cannot be trusted to hold all it should: a damaged
// header or a failed read in the old archive, a failed write to the new one. The command then
// stops before the replacement, removes the new archive and keeps the old one as it was.
extern bool rewrite_failed;

// What a file on disk was when it went into the archive whole. Set by the adding command; the
// erase pass of -m removes a file only when its disk path is here and it is still that file.
struct AddedFile {
  dev_t device;
  ino_t inode;
  off_t size;
  int64_t mtime_seconds;
  int64_t mtime_nanoseconds;
  // A name as typed: the folder it was read from, and its entry there, through which it is
  // erased. nullptr for a file found by a scan (its folder is walked again by descriptors).
  FolderRef folder;
  std::string entry;
};
extern std::map<std::string, AddedFile> added_files;

// The temporary names beside `archive`, or in `work_dir` (-w) when that is an existing folder.
void make_temp_names(const char* archive, const std::string& work_dir = "");
// With `new_comment` (-C) the comment is typed now; otherwise the old one is kept.
void begin_new_archive(int old_archive, int new_archive, int64_t global_offset, bool new_comment);
void keep_member(int old_archive, int new_archive, const LocalHeader& h);
void finish_new_archive(int new_archive);
// Takes the lock, opens the old archive (printing "Update" or "Create" when `titled`), finds
// its global header, creates the new archive and begins it. The new archive's handle, with
// `old_archive` the old one's (or -1); -1 when the command ends here (the lock is released).
[[nodiscard]] int start_rewrite(bool titled, int& old_archive, bool new_comment);
// finish_new_archive and close: 1 when the new archive is whole (no failure, and no write
// failure since `writes_before` was counted); 0 after it has been discarded.
[[nodiscard]] int end_new_archive(int new_archive, int32_t writes_before);
// 1 when the new archive has taken the archive's name; 0 after a reported failure (the old
// archive is then as it was and the new one is removed). `creating`: start_rewrite found no
// archive (its old_archive was -1); the new one then never replaces one another run made.
int replace_archive(bool creating);
void enter_comment(GlobalHeader& header);
// -d; for -x -m only the members whose header offsets are in `extracted_offsets` (the ones -x
// wrote) leave the archive, not every selected one.
void run_delete(bool new_comment, const std::vector<int64_t>* extracted_offsets = nullptr);

// The six characters of a temporary name that come from the 16-bit number ("01.064").
[[nodiscard]] std::string temp_name_digits(uint16_t number);

// Opens archive_name for reading: a handle (never 0, 1 or 2); -1 when no such file exists (the
// archive is to be created); -2 when something is there that cannot be read (reported and
// counted): it must then not be replaced.
[[nodiscard]] int open_old_archive();
// Creates new_temp_name exclusively (a name already taken moves both names to the next number)
// and sets new_temp_in_use; -1 after reporting when it cannot be created.
[[nodiscard]] int open_new_archive();
// The new archive as it was made, open for reading from its start for the test pass (traced and
// reported as open_archive_or_report does); -1 after reporting.
[[nodiscard]] int open_new_archive_to_test();
// Closes what the run still holds of the new archive once it has taken the archive's place.
void let_go_of_new_archive();
// read_local_header that also sets rewrite_failed when it stops at a damaged header.
[[nodiscard]] int read_old_header(int old_archive, LocalHeader& h);
// Removes the new archive of a rewrite that has to stop, and says that the archive is unchanged.
void discard_new_archive();


// The directory part of a name in both its forms; "." for a name without "/".
[[nodiscard]] FileName directory_of(const FileName& name);

void reset_rewrite_state();  // tests

}  // namespace ox2
