// The merge of -a and -u: the new archive takes the old archive's members in one forward pass,
// each file taken slotted in by name order, replacing a member of its name.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "archive/archive_reader.h"
#include "commands/add.h"
#include "commands/add_member.h"
#include "commands/walk.h"
#include "files/names.h"

namespace ox2 {

class Rewrite;

class Merge {
 public:
  // `old_archive` is the old archive's handle (or -1), positioned at its first member; the
  // merge closes it when it is through.
  Merge(const AddOptions& options, Rewrite& rewrite, int old_archive, int new_archive);
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // The checks that need nothing but the file's name and status: not the archive being built,
  // and a member name that fits. False when the file stays out (reported). Only reads what
  // the merge was made with, so the planner thread may ask while the main thread merges.
  [[nodiscard]] bool admit(const FileName& name, const struct stat& listed,
                           const std::string& stored) const;
  // One regular file under its stored name, admitted: the old members in front of it are
  // copied, a member of the same name is replaced (or kept by -u when it is not older).
  void take(const FileName& name, const struct stat& listed, const std::string& stored,
            const SourcePlace& place, FileAtHand& at_hand);
  // The old members after the last file taken, copied; the old archive closed.
  void finish();

 private:
  // The member names this run has given to files, with the file each went to: a second file
  // whose name cleans to one of them ("README" and "readme") would become a second member of
  // the same name, one of which extraction would lose.
  struct Claim {
    std::string disk;
    dev_t device;
    ino_t inode;
  };

  // The next old member into the reader; false at the end of them (after a damaged header,
  // with the rewrite marked failed).
  bool next_old();
  // The old member the reader holds goes over whole, its header read again from its start.
  void keep_old();

  const AddOptions& options_;
  Rewrite& rewrite_;
  int old_;
  std::optional<ArchiveReader> old_members_;  // while old_ is open
  const int new_;
  struct stat new_archive_status_ {};  // the file being built: never a member of itself
  std::unordered_map<std::string, Claim> claimed_names_;
  MemberWriter writer_;
};

}  // namespace ox2
