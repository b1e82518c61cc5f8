// The walk of -a over one file argument and everything below it: patterns expanded, folders
// descended with -r, links to files taken and links to folders passed over. Below what the
// user named, every entry is reached through the descriptor of the folder it was listed in.
#pragma once
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "files/file_io.h"
#include "files/names.h"

namespace ox2 {

// How an argument reached the walk.
enum class Origin {
  typed,     // a file argument as typed: a pattern expands, a name that names nothing counts
  contents,  // "dir/*" made of a directory argument: it expands, and an empty folder is no error
  listed,    // an entry a scan found: a name, never a pattern; a link in it is not entered
};

// Where a file is opened from: below the folder it was listed in by its entry's name, or, for a
// name as typed, below the folder that name leads to, so that what is read and what -m erases
// afterwards come from one folder whatever the names on disk lead to meanwhile.
struct SourcePlace {
  FolderRef folder;    // nullptr: `entry` is the path as typed, from the current folder
  std::string entry;
  bool follow = true;  // the last component may be a link: a name as typed, or a listed link
                       // to a file (which goes in under the link's name)
  bool typed = false;  // a name as typed: -m erases it through `folder`
};

// open_regular of the file at `place`.
[[nodiscard]] int open_at_place(const SourcePlace& place);

// "NAME  cannot open", counted; and a special file's line.
void report_missing(const FileName& argument);
void report_special(const FileName& argument);

// What the walk hands its regular files to.
class WalkTarget {
 public:
  // True when the walk is to stop (it then only lets go of what it holds).
  virtual bool stopped() = 0;
  // A regular file reached; normalized_name holds its cleaned copy.
  virtual void file(FileName& name, const struct stat& status, const SourcePlace& place) = 0;

 protected:
  ~WalkTarget() = default;
};

// The folders of the names typed in one run, each opened once while something holds it; a new
// run has its own, and opens them again.
class TypedFolders {
 public:
  // Where a name as typed is opened from: its entry below the folder its name leads to.
  [[nodiscard]] SourcePlace place_of(const FileName& argument);

 private:
  std::unordered_map<std::string, std::weak_ptr<const OpenFolder>> folders_;
};

void walk_argument(FileName& argument, Origin origin, WalkTarget& target, TypedFolders& typed);

}  // namespace ox2
