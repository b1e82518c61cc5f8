// The temporary files of a rewrite, as the rest of the rewrite uses them (the names themselves,
// make_temp_names and the opening of the new archive are declared in rewrite.h).
#pragma once
#include <csignal>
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

// The new archive's temporary name removed (when it still names the new archive) and the
// descriptor kept of it closed; interrupts wait meanwhile.
void remove_new_archive();
// The new archive as it was made, open again from its start; -1 when it cannot be.
[[nodiscard]] int reopen_new_archive();
// The -w folder is one that other users may change: the new archive is copied out of it.
[[nodiscard]] bool temp_folder_shared();
// A file created exclusively beside the archive under the next free temporary name, which goes
// to `path`; -1 with errno.
[[nodiscard]] int create_beside_archive(std::string& path);
// The file at `path`, open as `fd`, becomes the new archive's temporary file in place of the
// first one, whose name is removed. Called with interrupts held.
void adopt_new_temp(const std::string& path, int fd);
// Everything of the temporary names back to its start (tests).
void reset_temp_names();

}  // namespace ox2
