/*
 * Starts a program in a forked child with pipes on its three standard streams, and gathers its
 * output, the way it ended and its peak memory. The constructor returns once the child has either
 * reached the program or reported through a fourth pipe why it could not. From then on bytes move
 * only while wait_for_output, send_input or finish runs, since each of them drives pump. finish
 * reaps the child and keeps the result; the destructor kills and reaps a child that was never
 * finished.
 */
#include "support/run_ox2.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace ox2::test {

namespace {

// Monotonic, so a change of the wall clock can neither stretch nor cut short a deadline.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What a child that never reached the program sends back through its start pipe before it
// exits with `status`: the step that failed and its errno.
struct StartFailure {
  int status;
  int error;
};
constexpr int could_not_enter = 126;  // chdir
constexpr int could_not_drop = 125;   // setgroups, setgid or setuid
constexpr int could_not_exec = 127;   // execv

[[noreturn]] void fail_start(int pipe_fd, int status) {
  // errno is saved first, because the write may change it.
  StartFailure f{status, errno};
  ssize_t ignored = write(pipe_fd, &f, sizeof f);
  (void)ignored;
  // _exit skips the exit handlers and the stdio buffers that the fork copied from the test
  // program.
  _exit(status);
}

std::string describe(const StartFailure& f, const std::string& cwd, const std::string& binary,
                     int uid) {
  std::string who = uid >= 0 ? " as uid " + std::to_string(uid) : std::string();
  std::string what = f.status == could_not_enter  ? "cannot enter " + cwd + who
                     : f.status == could_not_drop ? "cannot drop to uid " + std::to_string(uid)
                                                  : "cannot execute " + binary + who;
  return what + ": " + std::strerror(f.error);
}

// The private folder holding reachable_ox2_binary()'s copy; removed by the process that made it.
struct BinaryCopy {
  std::string folder, path;
  // A forked child inherits this object; the check in the destructor keeps its exit from deleting
  // the folder its parent still uses.
  pid_t owner = getpid();
  BinaryCopy() {
    char tmpl[] = "/tmp/ox2-bin-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp for the ox2 copy failed");
    folder = tmpl;
    path = folder + "/ox2";
    std::error_code ec;
    std::filesystem::copy_file(ox2_binary(), path, ec);
    // mkdtemp makes the folder with mode 0700, which would keep other users from reaching the
    // copy.
    if (ec || chmod(path.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0)
      throw std::runtime_error("cannot copy " + ox2_binary() + " to " + path);
  }
  ~BinaryCopy() {
    if (getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

}  // namespace

std::string ox2_binary() {
  const char* override_path = std::getenv("OX2_TEST_BINARY");
  // A variable that is set but empty counts as not set.
  return override_path && *override_path ? override_path : OX2_BINARY;
}

const std::string& reachable_ox2_binary() {
  static const BinaryCopy copy;
  return copy.path;
}

Child::Child(const std::string& cwd, const std::vector<std::string>& args, const RunOptions& options)
    : pending_input_(options.input), timeout_seconds_(options.timeout_seconds) {
  int in_pipe[2], out_pipe[2], err_pipe[2], start_pipe[2];
  // Close-on-exec keeps the spare ends out of the program: if it inherited the write end of its
  // own standard input, it would never see that input end. The copies made by dup2 do not carry
  // the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(start_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Input the child never reads must not end the test when the child has gone: a write to
  // its closed pipe then fails with EPIPE instead of raising SIGPIPE here.
  signal(SIGPIPE, SIG_IGN);
  // Chosen before the fork, so that the test program makes and owns the copy; one made in the
  // child would be left behind, since execv runs no destructors.
  std::string binary = !options.binary.empty() ? options.binary
                       : options.run_as_uid >= 0 ? reachable_ox2_binary()
                                                 : ox2_binary();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    if (options.file_size_limit != RLIM_INFINITY) {
      struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // An ignored signal stays ignored across execv, so a write past the limit fails with EFBIG
      // instead of killing the program.
      signal(SIGXFSZ, SIG_IGN);
    }
    if (options.address_space_limit != RLIM_INFINITY) {
      struct rlimit limit = {options.address_space_limit, options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.descriptor_limit != RLIM_INFINITY) {
      struct rlimit limit = {options.descriptor_limit, options.descriptor_limit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The folder is entered as the user who runs the program, so that a folder out of that
    // user's reach shows instead of being passed through by root.
    if (options.run_as_uid >= 0) {
      // The user goes last: once setuid has given up root, the groups can no longer be changed.
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.run_as_uid)) != 0 ||
          setuid(static_cast<uid_t>(options.run_as_uid)) != 0)
        fail_start(start_pipe[1], could_not_drop);
    }
    if (chdir(cwd.c_str()) != 0) fail_start(start_pipe[1], could_not_enter);
    // Undoes ignored signals, which would otherwise pass through execv; SIGPIPE was ignored just
    // before the fork.
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    fail_start(start_pipe[1], could_not_exec);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The start pipe closes at the child's execv (close-on-exec) or carries why it failed.
  close(start_pipe[1]);
  StartFailure failure{};
  ssize_t got;
  // Blocks until execv closes the child's end (0 bytes) or a whole StartFailure arrives, so a
  // signal sent after construction meets the program and not the set-up code.
  while ((got = read(start_pipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close(start_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    result_.start_error = describe(failure, cwd, binary, options.run_as_uid);
    ADD_FAILURE() << "the child never ran the program: " << result_.start_error;
  }
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // A blocking write of a large input could deadlock: the child stuck on a full output pipe, the
  // parent stuck on a full input pipe.
  fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  if (pending_input_.empty() && !options.keep_input_open) {
    close(in_fd_);
    in_fd_ = -1;
  }
  keep_open_ = options.keep_input_open;
}

Child::~Child() {
  if (!finished_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

// One poll round with at most one read or write per stream. Standard input is polled only while
// bytes are pending, because an idle pipe is nearly always writable and would make poll return at
// once, turning the callers' loops into busy ones.
void Child::pump(int timeout_ms) {
  struct pollfd fds[3];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (in_fd_ >= 0 && !pending_input_.empty()) fds[n++] = {in_fd_, POLLOUT, 0};
  if (n == 0) return;
  if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // Any event counts, not just POLLIN: a hang-up is seen as a read of 0 bytes, which closes the
    // stream below.
    if (fds[i].revents == 0) continue;
    int fd = fds[i].fd;
    if (fd == in_fd_) {
      ssize_t w = write(fd, pending_input_.data(), pending_input_.size());
      if (w > 0) pending_input_.erase(0, static_cast<size_t>(w));
      // With EAGAIN the pipe is merely full and the bytes wait for the next round. Other errors,
      // such as EPIPE after the child has gone, drop the rest so that the stream can be closed.
      if (w < 0 && errno != EAGAIN) pending_input_.clear();
      if (pending_input_.empty() && !keep_open_) {
        close(in_fd_);
        in_fd_ = -1;
      }
      continue;
    }
    char buffer[65536];
    ssize_t r = read(fd, buffer, sizeof buffer);
    if (r > 0) {
      (fd == out_fd_ ? result_.out : result_.err).append(buffer, static_cast<size_t>(r));
    } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
      close(fd);
      if (fd == out_fd_) out_fd_ = -1; else err_fd_ = -1;
    }
  }
}

bool Child::wait_for_output(const std::string& marker, int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  while (result_.out.find(marker) == std::string::npos) {
    int64_t left = end - now_ms();
    // Once both output streams have ended nothing more can arrive, so the wait stops before its
    // deadline.
    if (left <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return result_.out.find(marker) != std::string::npos;
    pump(static_cast<int>(left < 100 ? left : 100));
  }
  return true;
}

void Child::send(int signal_number) const { kill(pid_, signal_number); }

// Pumps until the text is handed over, for at most 20 seconds, collecting output meanwhile so that
// a child blocked on a full output pipe can go on reading.
void Child::send_input(const std::string& text, bool close_after) {
  pending_input_ += text;
  int64_t end = now_ms() + 20000;
  while (in_fd_ >= 0 && !pending_input_.empty() && now_ms() < end) pump(100);
  if (close_after && in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

RunResult Child::finish() {
  // The child can be reaped only once, so later calls return the stored result.
  if (finished_) return result_;
  // Ends an input held by keep_input_open; a child still reading it would otherwise block until
  // the time limit.
  if (in_fd_ >= 0 && pending_input_.empty()) {
    close(in_fd_);
    in_fd_ = -1;
  }
  int64_t end = now_ms() + static_cast<int64_t>(timeout_seconds_) * 1000;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    int64_t left = end - now_ms();
    if (left <= 0) {
      result_.timed_out = true;
      // The output read so far is kept, and wait4 below then normally reports signal 9 with status
      // still -1.
      kill(pid_, SIGKILL);
      break;
    }
    pump(static_cast<int>(left < 200 ? left : 200));
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child, where getrusage would mix in the children reaped
  // earlier. Linux counts ru_maxrss in KiB.
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result_.peak_rss_kib = usage.ru_maxrss;
  finished_ = true;
  if (WIFEXITED(status)) {
    result_.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  return result_;
}

RunResult run_ox2(const std::string& cwd, const std::vector<std::string>& args, const RunOptions& options) {
  Child child(cwd, args, options);
  return child.finish();
}

}  // namespace ox2::test
