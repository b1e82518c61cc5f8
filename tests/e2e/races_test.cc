// Another user changes the tree while ox2 works in it: a folder swapped for a link to another
// place, again and again, must never make a run read or erase anything in that place. And the
// deepest tree the name limit allows is walked on every thread count.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

constexpr uid_t nobody = 65534;

// Permissions do not hold for root: there the other user is "nobody", who is given the folders
// that user may change.
void give_to_other_user(const std::string& path) {
  if (geteuid() == 0 && ::lchown(path.c_str(), nobody, nobody) != 0)
    ADD_FAILURE() << "lchown " << path;
}

bool is_link(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The other user's process: exchanges `folder` and the link `link` (each name always stands)
// as fast as it can until it is stopped; afterwards the folder is under its own name again.
class Swapper {
 public:
  Swapper(const std::string& folder, const std::string& link) : folder_(folder), link_(link) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(1);
    for (;;) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  ~Swapper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (is_link(folder_))
      ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  std::string folder_, link_;
  pid_t pid_ = -1;
};

RunOptions at_threads(const char* count) {
  RunOptions options = utc();
  options.env.emplace_back("OX2_THREADS", count);
  return options;
}

// The other user's shell loop, run in `folder` until it is stopped.
class OtherUsersLoop {
 public:
  OtherUsersLoop(const std::string& folder, const std::string& script) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(1);
    if (::chdir(folder.c_str()) != 0) ::_exit(1);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ~OtherUsersLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherUsersLoop(const OtherUsersLoop&) = delete;
  OtherUsersLoop& operator=(const OtherUsersLoop&) = delete;

 private:
  pid_t pid_ = -1;
};

// One run in `work` (a fresh archive each time) while `folder` and `link` are exchanged, at one
// thread on even runs and with workers on odd ones.
RunResult run_while_swapped(const Scratch& dir, const std::string& folder, const std::string& link,
                            const std::vector<std::string>& args, int run) {
  ::unlink((dir / "work/arc.ox2").c_str());
  Swapper swapper(dir / folder, dir / link);
  return run_ox2(dir / "work", args, at_threads(run % 2 == 0 ? "1" : "4"));
}

bool holds(const std::string& archive, const std::string& bytes) {
  return archive.find(bytes) != std::string::npos;
}

// -a -m sub/f.txt while `sub` and a link to a folder outside are swapped: a file is erased only
// when it is the very file that went in (the one in the folder it was read from).
TEST(Races, MoveErasesOnlyTheFileThatWentIn) {
  Scratch dir;
  const std::string mine = "mine-mine-mine\n", theirs = "victim-victim-victim\n";
  dir.mkdir("work/sub");
  dir.mkdir("victim");
  ASSERT_EQ(::symlink("../victim", (dir / "work/link").c_str()), 0);
  for (const char* name : {"", "work", "work/sub", "work/link"}) give_to_other_user(dir / name);
  for (int run = 0; run < 120; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    put_file(dir, "work/sub/f.txt", mine);
    put_file(dir, "victim/f.txt", theirs);
    RunResult r = run_while_swapped(dir, "work/sub", "work/link",
                                    {"-q0", "-a", "-m", "arc", "sub/f.txt"}, run);
    ASSERT_TRUE(r.signal == 0 && r.start_error.empty()) << r.err << r.start_error;
    const std::string archive = dir.read("work/arc.ox2");
    // Reading through the link while it stood under the name the user typed is no fault;
    // erasing a file other than the one read is.
    if (!dir.exists("victim/f.txt")) {
      ASSERT_TRUE(holds(archive, theirs)) << r.out << r.err;
    }
    if (!dir.exists("work/sub/f.txt")) {
      ASSERT_TRUE(holds(archive, mine)) << r.out << r.err;
    }
  }
}

// -a -r tree while tree/sub and a link to a folder only root may read are swapped: nothing of
// that folder ever reaches the archive.
TEST(Races, RecursiveAddNeverEntersAFolderSwappedForALink) {
  Scratch dir;
  const std::string secret = "secret-data-secret\n";
  dir.mkdir("work/tree/sub");
  dir.mkdir("secret");
  put_file(dir, "work/tree/a.txt", "a\n");
  put_file(dir, "work/tree/sub/b.txt", "b\n");
  put_file(dir, "secret/s.txt", secret);
  put_file(dir, "secret/t.txt", secret);
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../../secret", (dir / "work/tree/link").c_str()), 0);
  for (const char* name : {"", "work", "work/tree", "work/tree/sub", "work/tree/link"})
    give_to_other_user(dir / name);
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult r = run_while_swapped(dir, "work/tree/sub", "work/tree/link",
                                    {"-q0", "-a", "-r", "arc", "tree"}, run);
    ASSERT_TRUE(r.signal == 0 && r.start_error.empty()) << r.err << r.start_error;
    ASSERT_FALSE(holds(dir.read("work/arc.ox2"), secret)) << r.out;
  }
}

// Files that take the run long enough for the other user to act while the new archive exists.
void put_work_files(const Scratch& dir) {
  put_file(dir, "work/big.txt", text_bytes(3 << 20));
  put_file(dir, "work/f.txt", "f\n");
}

// -w through a link that another user points now at one folder, now at another: the new
// archive is made, renamed and cleaned up in the folder the link led to when the run began.
TEST(Races, WorkFolderThroughAnotherUsersLinkIsNotRedirected) {
  Scratch dir;
  dir.mkdir("work");
  dir.mkdir("pub");
  dir.mkdir("t1");
  dir.mkdir("t2");
  put_work_files(dir);
  ASSERT_EQ(::symlink("../t1", (dir / "pub/w").c_str()), 0);
  ASSERT_EQ(::symlink("../t2", (dir / "pub/alt").c_str()), 0);
  for (const char* name : {"", "pub", "pub/w", "pub/alt"}) give_to_other_user(dir / name);
  for (int run = 0; run < 16; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult r = run_while_swapped(
        dir, "pub/w", "pub/alt", {"-a", "-w" + (dir / "pub/w"), "arc", "big.txt", "f.txt"}, run);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(names_of(dir.read("work/arc.ox2")), (std::vector<std::string>{"big.txt", "f.txt"}));
    ASSERT_TRUE(no_temporary_files(dir)) << dir.listing();
  }
}

// -w to a folder another user may write: whatever that user puts under the new archive's
// temporary name meanwhile, the archive that takes the archive's name is the one made.
TEST(Races, WorkFolderOthersCanWriteCannotSwapTheNewArchive) {
  Scratch dir;
  dir.mkdir("work");
  dir.mkdir("pub");
  put_work_files(dir);
  for (const char* name : {"", "pub"}) give_to_other_user(dir / name);
  ASSERT_EQ(::chmod((dir / "pub").c_str(), 0777), 0);
  // Every new temporary file is moved aside and a file of the other user's takes its name.
  const std::string swap_in =
      "while :; do for f in oxa#*; do case \"$f\" in *.x) ;; *) [ -f \"$f\" ] && "
      "mv -f \"$f\" \"$f.x\" 2>/dev/null && printf evil > \"$f\";; esac; done; done";
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ::unlink((dir / "work/arc.ox2").c_str());
    RunResult r;
    {
      OtherUsersLoop other(dir / "pub", swap_in);
      r = run_ox2(dir / "work", {"-a", "-t", "-w" + (dir / "pub"), "arc", "big.txt", "f.txt"},
                  at_threads(run % 2 == 0 ? "1" : "4"));
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(names_of(dir.read("work/arc.ox2")), (std::vector<std::string>{"big.txt", "f.txt"}));
  }
}

// -w through a link that is pointed at another folder while the run waits for its comment,
// where a file of the new archive's name stands: the interrupt removes the new archive from
// the folder it was made in, and leaves the other folder's file alone.
TEST(Races, AnInterruptRemovesTheNewArchiveFromTheFolderItWasMadeIn) {
  Scratch dir;
  dir.mkdir("t1");
  dir.mkdir("t2");
  put_file(dir, "work/f.txt", "f\n");
  ASSERT_EQ(::symlink("t1", (dir / "w").c_str()), 0);
  RunOptions options = utc();
  options.keep_input_open = true;
  Child child(dir / "work", {"-a", "-C", "-w" + (dir / "w"), "arc", "f.txt"}, options);
  ASSERT_TRUE(child.wait_for_output("Enter comment"));
  const std::string made = dir.listing();
  const size_t at = made.find("t1/oxa#");
  ASSERT_NE(at, std::string::npos) << made;
  const std::string name = made.substr(at + 3, made.find('\n', at) - at - 3);
  dir.write("t2/" + name, "theirs");
  ASSERT_EQ(::unlink((dir / "w").c_str()), 0);
  ASSERT_EQ(::symlink("t2", (dir / "w").c_str()), 0);
  child.send(SIGINT);
  RunResult r = child.finish();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(dir.exists("t1/" + name));
  EXPECT_EQ(dir.read("t2/" + name), "theirs");
}

// 250 folders deep, as deep as the 511-byte limit on paths lets "tree/a/a/.../f" go: every
// thread count walks to the bottom (the walk runs on a thread of its own with workers) and
// gives the same result. The file at the bottom has a path that fits but a member name that
// does not; the one half-way down goes in.
TEST(DeepTree, TheDeepestTreeTheNameLimitAllowsIsWalkedOnEveryThreadCount) {
  Scratch dir;
  std::string path = "tree";
  std::string middle;
  for (int depth = 1; depth <= 250; ++depth) {
    path += "/a";
    if (depth == 100) middle = path + "/mid.txt";
  }
  const std::string bottom = path + "/f";
  ASSERT_LE(bottom.size(), 511u);
  put_file(dir, middle, "middle\n");
  put_file(dir, bottom, "bottom\n");
  std::vector<RunResult> runs;
  std::vector<std::string> archives;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    RunResult r = run_ox2(dir.path(), {"-q0", "-a", "-r", "arc", "tree"}, at_threads(threads));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "\a" + bottom + " -- name too long\n");
    archives.push_back(dir.read("arc.ox2"));
    EXPECT_EQ(names_of(archives.back()), (std::vector<std::string>{middle.substr(5)}));
    runs.push_back(r);
    ::unlink((dir / "arc.ox2").c_str());
  }
  EXPECT_EQ(runs[0].out, runs[1].out);
  EXPECT_EQ(archives[0], archives[1]);
}

}  // namespace
}  // namespace ox2::test
