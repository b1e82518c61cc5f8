// Building a new archive and putting it in the old one's place; -d and the comment.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/header_codec.h"
#include "commands/erase.h"
#include "files/file_io.h"
#include "files/names.h"

namespace ox2 {

struct CommandRun;

// One rewrite of the archive: a new archive built under a temporary name from the old one's
// members and what the command adds, which then takes the old one's place.
class Rewrite {
 public:
  explicit Rewrite(CommandRun& run) : run_(run) {}
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;

  // Set when the new archive cannot be trusted to hold all it should: a damaged header or a
  // failed read in the old archive, a failed write to the new one. The command then stops
  // before the replacement, removes the new archive and keeps the old one as it was.
  [[nodiscard]] bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }
  // Filled by the adding command; the erase pass of -m removes a file only when its disk path
  // is here and it is still that file.
  AddedFiles& added_files() { return added_; }

  // Takes the lock, opens the old archive (printing "Update" or "Create" when `titled`), finds
  // its global header, creates the new archive and begins it. The new archive's handle, with
  // `old_archive` the old one's (or -1); -1 when the command ends here (the lock is released).
  [[nodiscard]] int start(bool titled, int& old_archive, bool new_comment);
  // With `new_comment` (-C) the comment is typed now; otherwise the old one is kept.
  void begin_new_archive(int old_archive, int new_archive, int64_t global_offset, bool new_comment);
  void keep_member(int old_archive, int new_archive, const LocalHeader& h);
  // Before each member goes into the new archive: what is written so far starts for the disk,
  // a stretch at a time, so that finish_new_archive's flush waits less.
  void note_written(int new_archive);
  void finish_new_archive(int new_archive);
  // finish_new_archive and close: 1 when the new archive is whole (no failure, and no write
  // failure since `writes_before` was counted); 0 after it has been discarded.
  [[nodiscard]] int end_new_archive(int new_archive, int32_t writes_before);
  // 1 when the new archive has taken the archive's name; 0 after a reported failure (the old
  // archive is then as it was and the new one is removed). `creating`: start found no archive
  // (its old_archive was -1); the new one then never replaces one another run made.
  int replace_archive(bool creating);
  // Removes the new archive of a rewrite that has to stop, and says that the archive is
  // unchanged.
  void discard_new_archive();

 private:
  bool copy_checked(int in, int out, uint64_t count);
  void sync_archive_directory();
  bool rename_into_place(bool creating);
  int replace_by_copy(bool creating);

  CommandRun& run_;
  bool failed_ = false;
  AddedFiles added_;
};

void enter_comment(GlobalHeader& header);
// -d; for -x -m only the members whose header offsets are in `extracted_offsets` (the ones -x
// wrote) leave the archive, not every selected one.
void run_delete(CommandRun& run, bool new_comment,
                const std::vector<int64_t>* extracted_offsets = nullptr);

// The six characters of a temporary name that come from the 16-bit number ("01.064").
[[nodiscard]] std::string temp_name_digits(uint16_t number);

// Opens archive_name for reading: a handle (never 0, 1 or 2); -1 when no such file exists (the
// archive is to be created); -2 when something is there that cannot be read (reported and
// counted): it must then not be replaced.
[[nodiscard]] int open_old_archive();

// The directory part of a name in both its forms; "." for a name without "/".
[[nodiscard]] FileName directory_of(const FileName& name);

}  // namespace ox2
