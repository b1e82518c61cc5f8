#include "commands/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/wildcard.h"
#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

int open_at_place(const SourcePlace& place) {
  return open_regular_at(place.folder ? place.folder->fd() : AT_FDCWD, place.entry.c_str(),
                         place.follow);
}

void report_missing(const FileName& argument) {
  out_text(argument.clean.c_str());
  out_text("  cannot open\n");
  count_error();
}

void report_special(const FileName& argument) {
  show_name(argument.clean);
  out_text(" -- special file not supported\n");
}

SourcePlace TypedFolders::place_of(const FileName& argument) {
  SourcePlace place{nullptr, argument.disk, true, true};
  const std::string dir = dir_name(argument.disk);
  std::weak_ptr<const OpenFolder>& cached = folders_[dir];
  FolderRef folder = cached.lock();
  if (!folder) {
    folder = open_folder(AT_FDCWD, dir.c_str(), true);
    cached = folder;
  }
  if (folder) {  // else (no descriptor left) the name as typed
    place.folder = std::move(folder);
    place.entry = base_name(argument.disk);
  }
  return place;
}

namespace {

// One folder's entries while the walk is in them.
struct Level {
  NameList list;
  size_t next = 0;
  FolderRef folder;  // the folder they are listed in, and reached through
};

// The walk over one file argument and all below it. Folders are descended on a stack of their
// listings rather than by recursion, so that the deepest tree the name limit allows needs no
// more of the walking thread's stack than a flat one. Below what the user named, every entry
// is reached through the descriptor of the folder it was listed in, and a folder is entered
// only when it is one (never through a link), so that a folder swapped for a link meanwhile
// leads nowhere else.
class Walk {
 public:
  Walk(WalkTarget& target, TypedFolders& typed) : target_(target), typed_(typed) {}
  void run(FileName& argument, Origin origin);

 private:
  void visit(FileName& argument, Origin origin, const FolderRef& parent);
  void descend(NameList list, FolderRef folder);

  WalkTarget& target_;
  TypedFolders& typed_;
  std::vector<Level> levels_;
};

void Walk::descend(NameList list, FolderRef folder) {
  if (list.empty()) return;  // nothing to walk, and no list to let go of
  levels_.push_back(Level{std::move(list), 0, std::move(folder)});
}

void Walk::run(FileName& argument, Origin origin) {
  visit(argument, origin, nullptr);
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.list.size()) {
      free_name_list(level.list);
      levels_.pop_back();
      continue;
    }
    // A folder pushed by the visit moves the levels, but not the names inside their lists.
    FileName& entry = level.list[level.next++];
    const FolderRef folder = level.folder;
    visit(entry, Origin::listed, folder);
  }
}

void Walk::visit(FileName& argument, Origin origin, const FolderRef& parent) {
  if (target_.stopped()) return;
  normalize_name(argument.clean);
  struct stat status;
  if (origin != Origin::listed && has_wildcards(argument.clean.c_str())) {
    const FileName folder = directory_of(argument);
    bool unreadable = false;
    FolderRef opened;
    NameList list = scan_folder(folder, base_name(argument.clean), AT_FDCWD, folder.disk.c_str(),
                                true, opened, &unreadable);
    // A folder that could not be read leaves files out: the user must know.
    if (unreadable) report_missing(folder);
    if (!list.empty() || origin == Origin::contents || unreadable) {
      descend(std::move(list), std::move(opened));
      return;
    }
    // A pattern that fits no entry may still name a file as it is typed ("[", "a[1].txt").
    if (::lstat(argument.disk.c_str(), &status) != 0) {
      report_missing(argument);
      return;
    }
  }
  // An entry a scan found is reached below its folder; a name as typed from here.
  const int at = parent ? parent->fd() : AT_FDCWD;
  const std::string entry = parent ? base_name(argument.disk) : argument.disk;
  // What the user named is taken as it is reached; a link found in a folder is not entered.
  const int no_follow = origin == Origin::listed ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(at, entry.c_str(), &status, no_follow) != 0) {
    report_missing(argument);
    return;
  }
  bool through_link = false;
  if (S_ISLNK(status.st_mode)) {
    // The file a link names goes in under the link's name; a folder it names is not entered,
    // so that a scan never leaves the tree it was given nor runs in circles.
    if (::fstatat(at, entry.c_str(), &status, 0) != 0) {
      report_missing(argument);
      return;
    }
    if (S_ISDIR(status.st_mode)) {
      show_name(argument.clean);
      out_text(" -- link to a folder, not followed\n");
      return;
    }
    through_link = true;
  }
  unsigned type = status.st_mode & 0xF000;
  if (type != 0x4000 && type != 0x8000) {
    report_special(argument);
    return;
  }
  normalize_name(argument.clean);
  if (type == 0x4000) {  // a directory is never a member itself
    if (!settings.recurse) return;
    bool unreadable = false;
    FolderRef opened;
    // A listed folder is opened as the folder it was seen to be: a link put in its place
    // meanwhile is refused, and the folder counts as unreadable.
    NameList list = scan_folder(argument, "*", at, entry.c_str(), origin != Origin::listed,
                                opened, &unreadable);
    if (unreadable) report_missing(argument);
    descend(std::move(list), std::move(opened));
    return;
  }
  target_.file(argument, status,
               parent ? SourcePlace{parent, entry, through_link, false} : typed_.place_of(argument));
}

}  // namespace

void walk_argument(FileName& argument, Origin origin, WalkTarget& target, TypedFolders& typed) {
  Walk walk(target, typed);
  walk.run(argument, origin);
}

}  // namespace ox2
