// The temporary files of a rewrite, and the holding of interrupts while they change.
#pragma once
#include <csignal>
#include <cstdint>
#include <string>

namespace ox2 {

// The clean-up state changes together with the files on disk while interrupts wait, so that
// the interrupt handler always finds the flags telling the truth: SIGINT, SIGTERM and SIGHUP
// wait from the making of this object to release() or its end.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~InterruptsHeld() { release(); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  void release() {
    if (!held_) return;
    held_ = false;
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_;
  bool held_ = true;
};

// The temporary files of the rewrites of one run: where they go (the archive's folder, or a -w
// folder held open from the start so that the new archive is made, read, renamed and removed
// in that one folder whatever its name leads to meanwhile), the number in their names, and the
// descriptor the test pass and a copy read the new archive by. The names themselves are kept
// in the interrupt handler's record, which this object fills.
class TempArchive {
 public:
  TempArchive() = default;
  ~TempArchive();
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;

  // The temporary names beside `archive`, or in `work_dir` (-w) when that is an existing folder.
  void make_names(const char* archive, const std::string& work_dir = "");
  // Creates new_temp_name exclusively (a name already taken moves both names to the next
  // number) and sets new_temp_in_use; -1 after reporting when it cannot be created.
  [[nodiscard]] int open_new();
  // The new archive as it was made, open for reading from its start for the test pass (traced
  // and reported as open_archive_or_report does); -1 after reporting.
  [[nodiscard]] int open_new_to_test() const;
  // Closes what the run still holds of the new archive once it has taken the archive's place.
  void let_go_of_new();
  // The new archive's temporary name removed (when it still names the new archive) and the
  // descriptor kept of it closed; interrupts wait meanwhile.
  void remove_new();
  // The new archive as it was made, open again from its start; -1 when it cannot be.
  [[nodiscard]] int reopen_new() const;
  // The -w folder is one that other users may change: the new archive is copied out of it.
  [[nodiscard]] bool folder_shared() const { return dir_shared_; }
  // A file created exclusively beside the archive under the next free temporary name, which
  // goes to `path`; -1 with errno.
  [[nodiscard]] int create_beside_archive(std::string& path) const;
  // The file at `path`, open as `fd`, becomes the new archive's temporary file in place of the
  // first one, whose name is removed. Called with interrupts held.
  void adopt(const std::string& path, int fd);

 private:
  void fill_names();

  std::string dir_;  // where the temporary files go
  // The -w folder, or -1 for the archive's own folder, reached by name as the archive is.
  int dir_fd_ = -1;
  // The -w folder is one that another user may change (theirs, or open to others' writes
  // without the sticky bit): a name in it may be swapped for another file before the rename,
  // so the new archive is copied from its own descriptor instead of being renamed out of it.
  bool dir_shared_ = false;
  int reader_ = -1;      // the new archive as made, open for the test pass and the copy
  uint16_t number_ = 0;  // the 16-bit number behind their names
};

}  // namespace ox2
