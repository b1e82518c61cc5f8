// -x, -t and -p.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "commands/overwrite_dialogue.h"

namespace ox2 {

class Decoder;
class MemberCodecs;
class TempArchive;

// What one run's extractions hand on from one archive to the next of a wildcard archive name:
// the overwrite answer, and the members decoded on workers whose bytes one thread's decoder
// would still hold (decoded again, unseen, before that decoder is used next).
struct ExtractSession {
  OverwriteDialogue dialogue;
  std::function<void(Decoder&)> history_owed;
};

// What -x, -t and -p are given besides the run's settings.
struct ExtractOptions {
  bool output_dir_set = false;  // -O: the folder -x writes below, as typed
  std::string output_dir;
  bool assume_yes = false;   // -y: overwrite without asking
  bool move_files = false;   // -x -m: record what is written and flush it before the delete
  // The test pass of an adding command: the new archive (new_temp_name) of these temporary
  // files is tested, before it replaces the old one.
  const TempArchive* new_archive = nullptr;
  BaseCommand command = cmd_none;  // cmd_extract, cmd_test or cmd_print; cmd_none: the run's
  bool every_member = false;  // every member, as "*" selects them, instead of the run's names
};

struct ExtractResults {
  // With -x -m: the archive offsets of the headers of the members actually written (a file
  // created and its data passed through, or a folder made), in archive order.
  std::vector<int64_t> written_offsets;
};

// The members' data moves through the run's `codecs`; the session carries what one archive of
// the run hands on to the next.
ExtractResults extract_command(MemberCodecs& codecs, ExtractSession& session,
                               const ExtractOptions& options = {});

// Makes the folders a path below the current folder needs, announcing each; 1 when they are
// there, 0 when not.
[[nodiscard]] int make_parent_dirs(const std::string& path);
int set_owner(const std::string& path, uint16_t uid, uint16_t gid);

// True for a member name that -x must not write: empty, absolute, with a drive, with a ".."
// component, or naming nothing but "." (with "\\" taken as a separator).
[[nodiscard]] bool name_refused(const std::string& name);

}  // namespace ox2
