#include "files/disk_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/beneath.h"
#include "files/file_io.h"

namespace ox2 {

namespace {

// A folder the user named ("" for the current one), reached as named, links and all.
int open_named_folder(const std::string& path) {
  return file_open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY);
}

// True when a folder path steps up with "..": such a path could leave the folder it is below,
// and nothing is looked up or made for it.
bool steps_up(const std::string& folder) {
  for (const std::string& part : path_components(folder))
    if (part == "..") return true;
  return false;
}

}  // namespace

void DiskWriter::start(const std::string& root, bool flush) {
  root_ = root;
  root_folder_.reset();
  last_folder_.reset();
  root_kept_ = true;
  keeps_flush_points_ = flush;
}

void DiskWriter::finish() {
  archive_known_ = false;
  root_kept_ = false;
  root_folder_.reset();
  last_folder_.reset();
}

void DiskWriter::remember_archive(int fd) {
  struct stat status;
  archive_known_ = fstat(fd, &status) == 0;
  if (!archive_known_) return;
  archive_device_ = status.st_dev;
  archive_inode_ = status.st_ino;
}

Place DiskWriter::member_place(const std::string& path) const {
  return Place{root_, path, root_.empty() ? path : root_ + "/" + path};
}

Place DiskWriter::typed_place(const std::string& typed) {
  const size_t slash = typed.rfind('/');
  if (slash == std::string::npos) return Place{"", typed, typed};
  return Place{slash == 0 ? "/" : typed.substr(0, slash), typed.substr(slash + 1), typed};
}

Descriptor DiskWriter::open_base(const std::string& base) {
  if (root_kept_ && base == root_) {
    if (!root_folder_.valid()) root_folder_ = Descriptor(open_named_folder(root_));
    if (!root_folder_.valid()) return Descriptor();
    return Descriptor::borrow(root_folder_.get());
  }
  return Descriptor(open_named_folder(base));
}

// A missing folder the user named, made as named: when it cannot be made at once, its missing
// parents are made first. Each attempt is announced.
bool DiskWriter::make_named_folder(const std::string& dir) {
  if (dir.empty()) return false;  // above the root: nothing to make
  struct stat status;
  if (stat(dir.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  observer_.making_folder(dir);
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return false;
  observer_.making_way(dir);  // its parent is made first, and says so
  if (!make_named_folder(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0777) == 0;
}

// Every missing folder is announced, the deepest first, and then made from the top down; a
// missing base is made as named. A folder whose parent is missing too announces that its way
// is made first, as the one-folder-at-a-time making of a path does.
Descriptor DiskWriter::make_folders(const Place& place, size_t length) {
  const std::string folder = place.rel.substr(0, length);
  if (steps_up(folder)) {
    errno = EXDEV;
    return Descriptor();
  }
  const std::string shown_base = place.shown.substr(0, place.shown.size() - place.rel.size());
  std::vector<std::string> parts;
  std::vector<size_t> ends;  // where each part ends in `folder`, for the text shown
  for (size_t start = 0; start <= folder.size();) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    if (end > start && !(end - start == 1 && folder[start] == '.')) {
      parts.push_back(folder.substr(start, end - start));
      ends.push_back(end);
    }
    start = end + 1;
  }
  Descriptor base = open_base(place.base);
  const bool base_missing = !base.valid();
  if (base_missing && errno != ENOENT) return Descriptor();
  // The walk down starts at the folder reached last when the path goes through it.
  size_t kept = 0;
  if (!base_missing && last_folder_.valid() && last_folder_base_ == place.base) {
    const std::vector<std::string> last = path_components(last_folder_rel_);
    if (last.size() <= parts.size() && std::equal(last.begin(), last.end(), parts.begin()))
      kept = last.size();
  }
  const std::vector<std::string> below(parts.begin() + static_cast<ptrdiff_t>(kept), parts.end());
  auto from = [&] { return kept != 0 ? last_folder_.get() : base.get(); };
  FolderReach reach;
  if (!base_missing) {
    reach = reach_folders_beneath(from(), below);
    if (reach.blocked != 0) {
      errno = reach.blocked;
      return Descriptor();
    }
    reach.found += kept;
  }
  for (size_t k = parts.size(); k > reach.found; --k) {
    const std::string shown = shown_base + folder.substr(0, ends[k - 1]);
    observer_.making_folder(shown);
    if (k - 1 > reach.found || base_missing) observer_.making_way(shown);
  }
  if (base_missing) {
    if (!make_named_folder(place.base)) return Descriptor();
    base = open_base(place.base);
    if (!base.valid()) return Descriptor();
  }
  Descriptor made(make_folders_beneath(from(), below, below.size()));
  if (made.valid()) keep_folder(made, place, folder);
  return made;
}

LookedUp DiskWriter::look_up(const Place& place) {
  LookedUp found;
  const size_t slash = place.rel.rfind('/');
  found.leaf = slash == std::string::npos ? place.rel : place.rel.substr(slash + 1);
  if (slash != std::string::npos && steps_up(place.rel.substr(0, slash))) {
    found.status = DiskStatus::refused_name;
    return found;
  }
  Descriptor base = open_base(place.base);
  if (!base.valid()) return found;  // missing, or unusable: making the file will tell
  found.parent = slash == std::string::npos ? std::move(base)
                                            : open_parent(base, place, place.rel.substr(0, slash));
  if (!found.parent.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) found.status = DiskStatus::refused_link;
    return found;
  }
  struct stat status;
  if (fstatat(found.parent.get(), found.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return found;
  if (!S_ISREG(status.st_mode))
    found.status = DiskStatus::refused_non_regular;
  else if (archive_known_ && status.st_dev == archive_device_ && status.st_ino == archive_inode_)
    found.status = DiskStatus::is_archive;
  else
    found.status = DiskStatus::exists;
  return found;
}

// The folder below the base, reached beneath it. The one reached last is kept, so that the
// files of one folder, which come one after another, reach it by a copy of its descriptor
// rather than a walk down to it again; a file's folder, once reached, is the one it is made
// in in any case (the file is made later, from the descriptor).
Descriptor DiskWriter::open_parent(const Descriptor& base, const Place& place,
                                   const std::string& folder) {
  if (last_folder_.valid() && last_folder_rel_ == folder && last_folder_base_ == place.base) {
    Descriptor copy(fcntl(last_folder_.get(), F_DUPFD_CLOEXEC, 3));
    if (copy.valid()) return copy;
  }
  Descriptor reached(open_folder_beneath(base.get(), folder));
  if (reached.valid()) keep_folder(reached, place, folder);
  return reached;
}

void DiskWriter::keep_folder(const Descriptor& reached, const Place& place,
                             const std::string& folder) {
  last_folder_ = Descriptor(fcntl(reached.get(), F_DUPFD_CLOEXEC, 3));
  last_folder_base_ = place.base;
  last_folder_rel_ = folder;
}

DiskStatus DiskWriter::make_parent(const Place& place, LookedUp& found) {
  if (found.parent.valid()) return DiskStatus::created;
  observer_.making_way(place.shown);
  const size_t slash = place.rel.rfind('/');
  found.parent = make_folders(place, slash == std::string::npos ? 0 : slash);
  if (found.parent.valid()) return DiskStatus::created;
  if (errno == ELOOP || errno == ENOTDIR) return DiskStatus::refused_link;
  if (errno == EXDEV) return DiskStatus::refused_name;
  return DiskStatus::created;
}

Descriptor DiskWriter::open_folder(const Place& place) {
  Descriptor base = open_base(place.base);
  if (!base.valid()) return Descriptor();
  Descriptor own(open_folder_beneath(base.get(), place.rel));
  if (!own.valid()) return Descriptor();
  return Descriptor(openat(own.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

int DiskWriter::create(const Descriptor& parent, const std::string& leaf, bool replace) {
  if (!parent.valid()) return -1;
  if (replace) (void)unlinkat(parent.get(), leaf.c_str(), 0);
  int fd;
  do {
    fd = openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : above_console(fd);
}

int DiskWriter::create(Creation& creation) {
  const int fd = create(creation.parent, creation.leaf, creation.replace);
  creation.parent.reset();
  creation.pending = false;
  return fd;
}

void DiskWriter::set_time_and_mode(int fd, bool has_time, time_t time, mode_t mode) {
  if (has_time) {
    struct timespec times[2];
    times[0].tv_sec = time;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    (void)futimens(fd, times);
  }
  (void)fchmod(fd, mode);
}

void DiskWriter::remember_flush_point(int fd) {
  struct stat status;
  if (!keeps_flush_points_ || fstat(fd, &status) != 0) return;
  for (dev_t device : flush_devices_)
    if (device == status.st_dev) return;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;
  flush_devices_.push_back(status.st_dev);
  flush_points_.emplace_back(copy);
}

void DiskWriter::flush() {
  for (const Descriptor& point : flush_points_) (void)syncfs(point.get());
  flush_points_.clear();
  flush_devices_.clear();
}

}  // namespace ox2
