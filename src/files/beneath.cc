#include "files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ox2 {

namespace {

constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The kernel's one-call resolution, where it has it: -1 with ENOSYS otherwise.
int openat2_beneath(int root, const std::string& rel) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
#else
  (void)root;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

bool openat2_missing = false;  // the kernel refused the call once: walk from then on

// One component below an open folder, without following it.
int open_component(int dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), folder_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// ELOOP for a link, ENOTDIR for anything else that is not a folder (or that changed meanwhile).
int why_not_folder(int dir, const std::string& name) {
  struct stat status;
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
}

// The folder parts[0..count) below root, each component opened without following it and,
// with `make`, made first when it is missing (one made meanwhile by someone else is taken when
// it is a real folder). Returns the last one's descriptor, or -1 with errno.
int descend(int root, const std::vector<std::string>& parts, size_t count, bool make) {
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 3);
  if (dir < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    int next = open_component(dir, parts[i]);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        int error = errno;
        ::close(dir);
        errno = error;
        return -1;
      }
      next = open_component(dir, parts[i]);
    }
    int error = errno;
    if (next < 0 && error == ENOTDIR) error = why_not_folder(dir, parts[i]);
    ::close(dir);
    if (next < 0) {
      errno = error;
      return -1;
    }
    dir = next;
  }
  return dir;
}

}  // namespace

std::vector<std::string> path_components(const std::string& rel) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start && !(end - start == 1 && rel[start] == '.'))
      parts.emplace_back(rel, start, end - start);
    start = end + 1;
  }
  return parts;
}

int open_folder_beneath(int root, const std::string& rel) {
  std::vector<std::string> parts = path_components(rel);
  if (parts.empty()) return descend(root, parts, 0, false);
  if (!openat2_missing) {
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "/") + p;
    int fd = openat2_beneath(root, joined);
    if (fd >= 0) return fd;
    if (errno == EXDEV) errno = ELOOP;  // an escape needs a link: nothing else climbs out
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return -1;
    openat2_missing = true;  // not in this kernel, or refused by a filter
  }
  return descend(root, parts, parts.size(), false);
}

FolderReach reach_folders_beneath(int root, const std::vector<std::string>& parts) {
  FolderReach reach;
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 3);
  if (dir < 0) return reach;
  for (; reach.found < parts.size(); ++reach.found) {
    int next = open_component(dir, parts[reach.found]);
    if (next < 0) {
      int error = errno == ENOENT ? ENOENT : why_not_folder(dir, parts[reach.found]);
      if (error != ENOENT) reach.blocked = error;
      break;
    }
    ::close(dir);
    dir = next;
  }
  ::close(dir);
  return reach;
}

int make_folders_beneath(int root, const std::vector<std::string>& parts, size_t count) {
  return descend(root, parts, count, true);
}

}  // namespace ox2
