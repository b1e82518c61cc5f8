// The files and folders extraction makes, below one folder the user named. That folder is
// reached as named; every path below it is resolved from its descriptor through real folders
// only, so that no symbolic link already on disk, or put there while the run goes on, takes a
// file anywhere else. Files are created anew with O_EXCL (an accepted overwrite removes the old
// file first) and get their time and mode through their own descriptors.
//
// The writer never prints and never asks: it returns what it found or did, and tells its
// observer, in the order it happens, of the folders it is about to make.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "files/descriptor.h"

namespace ox2 {

// Told of the making of folders while it happens, so that what is shown keeps its order.
class DiskObserver {
 public:
  // A file or folder whose way is being made (`shown` as the user sees its path).
  virtual void making_way(const std::string& shown) = 0;
  // A missing folder that is about to be made.
  virtual void making_folder(const std::string& shown) = 0;

 protected:
  ~DiskObserver() = default;
};

// Where a file goes: `rel` below the folder `base` (one the user named: the extraction folder,
// or the folder part of a name typed for "Rename"), shown to the user as `shown`.
struct Place {
  std::string base;
  std::string rel;
  std::string shown;
};

enum class DiskStatus {
  created,              // made (a file, or the folder a file goes in)
  missing,              // nothing stands there
  exists,               // a regular file stands there
  refused_link,         // a link or a non-folder is in the path
  refused_name,         // the path steps up with "..", out of the folder it is below
  refused_non_regular,  // something other than a regular file stands there
  is_archive,           // the archive being read stands there
  failed,               // the system refused, errno tells why
};

// What stands at a place, and the folder that holds it when that folder can be reached.
struct LookedUp {
  DiskStatus status = DiskStatus::missing;
  Descriptor parent;
  std::string leaf;
};

// A file whose creation is left to later, in a folder already made.
struct Creation {
  Descriptor parent;
  std::string leaf;
  bool replace = false;  // a regular file standing there is removed first
  bool pending = false;
  std::string rel;  // the file's path below the extraction folder
};

class DiskWriter {
 public:
  explicit DiskWriter(DiskObserver& observer) : observer_(observer) {}

  // The extraction folder ("" for the current one), kept open from its first use until
  // finish(); with `flush` the file systems of what is made are remembered for flush().
  void start(const std::string& root, bool flush);
  void finish();
  const std::string& root() const { return root_; }

  // The archive being read, so that nothing overwrites it.
  void remember_archive(int fd);
  bool knows_archive() const { return archive_known_; }

  // A member's path below the extraction folder; a name typed for "Rename", whose folder part
  // is one the user named.
  Place member_place(const std::string& path) const;
  static Place typed_place(const std::string& typed);

  // A file's folder and what stands at its path. The folder reached last is kept for the
  // files that follow in it, until forget_folders() (after a wait, when it may have moved).
  LookedUp look_up(const Place& place);
  void forget_folders() { last_folder_.reset(); }
  // The folder a looked-up file goes in, made with its parents when missing: created,
  // refused_link or refused_name. A folder that could not be made for another reason is left invalid, and the
  // creation then fails.
  DiskStatus make_parent(const Place& place, LookedUp& found);
  // The folder made of the first `length` characters of place.rel, below place.base: invalid
  // with errno set (ELOOP or ENOTDIR when a link or a non-folder is in the way, EXDEV for a
  // path that steps up with "..").
  Descriptor make_folders(const Place& place, size_t length);
  // The folder standing at place.rel itself, opened for reading; invalid when it is not there.
  Descriptor open_folder(const Place& place);

  // The file `leaf` in `parent`, created with O_EXCL and never through a link: its descriptor
  // (above the console's), or -1 with errno. Safe on any thread.
  static int create(const Descriptor& parent, const std::string& leaf, bool replace);
  static int create(Creation& creation);
  // Time (when `has_time`) and mode through the descriptor; failures are ignored.
  static void set_time_and_mode(int fd, bool has_time, time_t time, mode_t mode);

  // The file system holding `fd` is flushed by flush() (when start() asked for that).
  void remember_flush_point(int fd);
  // The written files and the folders that hold them reach the disk.
  void flush();

 private:
  Descriptor open_base(const std::string& base);
  Descriptor open_parent(const Descriptor& base, const Place& place, const std::string& folder);
  // `reached`, the folder at `folder` below place.base, as the one reached last.
  void keep_folder(const Descriptor& reached, const Place& place, const std::string& folder);
  bool make_named_folder(const std::string& dir);

  DiskObserver& observer_;
  std::string root_;
  Descriptor root_folder_;
  bool root_kept_ = false;
  bool keeps_flush_points_ = false;
  std::vector<Descriptor> flush_points_;
  std::vector<dev_t> flush_devices_;
  // The folder a file was last looked up in, by its base and its path below it.
  Descriptor last_folder_;
  std::string last_folder_base_;
  std::string last_folder_rel_;
  bool archive_known_ = false;
  dev_t archive_device_ = 0;
  ino_t archive_inode_ = 0;
};

}  // namespace ox2
