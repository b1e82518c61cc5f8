// Runs the real ox2 binary in a folder and captures everything it does.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ox2::test {

struct RunOptions {
  std::string input;                 // written to standard input, which then ends
  bool keep_input_open = false;      // leave standard input open (the child blocks on it)
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the environment
  rlim_t file_size_limit = RLIM_INFINITY;     // RLIMIT_FSIZE in the child (SIGXFSZ ignored)
  rlim_t address_space_limit = RLIM_INFINITY; // RLIMIT_AS in the child
  rlim_t descriptor_limit = RLIM_INFINITY;    // RLIMIT_NOFILE in the child
  int timeout_seconds = 120;         // the child is killed after this; `timed_out` tells
  std::string binary;                // "" means the ox2 built with the tests
  // >= 0: the child drops to this user (and the group of the same number) before it enters
  // `cwd`, which that user must be able to reach. The ox2 built with the tests is then run
  // from a copy that any user can reach (see reachable_ox2_binary).
  int run_as_uid = -1;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;     // exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  long peak_rss_kib = 0;  // the child's peak resident size
  // Why the child never ran the program (it could not enter the folder, drop to the user or
  // execute the binary), or "". Such a child ends with status 125 to 127 and fails the test.
  std::string start_error;
};

// One started child; read its output as it comes, signal it, then finish it.
class Child {
 public:
  Child(const std::string& cwd, const std::vector<std::string>& args, const RunOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until it holds `marker` (true) or the time runs out (false).
  bool wait_for_output(const std::string& marker, int timeout_ms = 20000);
  void send(int signal_number) const;
  // More for standard input (kept open with keep_input_open); `close_after` then ends it.
  void send_input(const std::string& text, bool close_after = false);
  pid_t pid() const { return pid_; }
  RunResult finish();  // waits for the end (with the time limit) and returns all output

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string pending_input_;
  RunResult result_;
  int timeout_seconds_;
  bool finished_ = false;
  bool keep_open_ = false;
};

RunResult run_ox2(const std::string& cwd, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// The path of the ox2 binary under test.
std::string ox2_binary();

// A copy of ox2_binary() that every user can execute, for children that drop to another user:
// the build tree may lie in a folder only its owner can enter (a clone under /root, mode 0700).
// Made on first use in a private folder under /tmp (mode 0755) and removed when the test
// program exits.
const std::string& reachable_ox2_binary();

}  // namespace ox2::test
