// Symbolic links, FIFOs and other runs on the same host: extraction never writes through a
// link, adding and erasing never enter one, nothing waits on a FIFO, and two runs at once never
// lose a change that one of them reported as done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const std::string x_title = "Extract archive arc.ox2\n";

bool is_link(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Right-aligns the count in three columns, so errors(1) has two spaces before the 1. n must not
// exceed 999: the subtraction is unsigned, and a fourth digit would wrap the padding length and
// make the string constructor throw.
std::string errors(int n) {
  std::string count = std::to_string(n);
  return "Archive has " + std::string(3 - count.size(), ' ') + count + " errors\n";
}

// The target is stored as written and resolves from the folder that holds the link, not from
// `dir`: "../outside" works in work/, while a link in work/t/ needs "../../outside". A failed
// assertion leaves only this helper; the calling test still runs on.
void link_at(const Scratch& dir, const std::string& target, const std::string& name) {
  ASSERT_EQ(::symlink(target.c_str(), (dir / name).c_str()), 0) << name;
}

// A folder `work` to extract in, beside a folder `outside` that nothing may reach.
struct TwoFolders {
  Scratch dir;
  std::string work() const { return dir / "work"; }
  TwoFolders() {
    dir.mkdir("work");
    dir.mkdir("outside");
  }
};

TEST(Links, ExtractionNeverWritesThroughALinkAtAMembersPath) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string link_target;  // relative to work/
    std::string data;
  };
  // Member x meets a link at work/x in each row. Opening that path for writing could fill, create
  // or truncate the target, so the empty member has its own row: truncation alone would already
  // destroy "keep".
  const Row rows[] = {
      {"-y", {"-x", "-y", "arc"}, "", "../outside/secret", "evil"},
      {"no question is asked, so an All answer changes nothing", {"-x", "arc"}, "a\n",
       "../outside/secret", "evil"},
      {"a dangling link creates nothing", {"-x", "-y", "arc"}, "", "../outside/new", "evil"},
      {"an empty member empties nothing", {"-x", "-y", "arc"}, "", "../outside/secret", ""},
      {"-x -m keeps the member", {"-x", "-m", "-y", "arc"}, "", "../outside/secret", "evil"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoFolders f;
    f.dir.write("outside/secret", "keep");
    // Kept for a byte comparison after the run. With -x -m a refused member must stay in the
    // archive, since its data was written nowhere else.
    const std::string archive = build_archive({.members = {stored("x", row.data)}});
    f.dir.write("work/arc.ox2", archive);
    link_at(f.dir, row.link_target, "work/x");
    RunOptions options;
    options.input = row.input;
    RunResult r = run_ox2(f.work(), row.args, options);
    EXPECT_EQ(r.out, x_title + errors(1));
    EXPECT_EQ(r.err, "\ax -- not a regular file, not written\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(f.dir.read("outside/secret"), "keep");
    EXPECT_FALSE(f.dir.exists("outside/new"));
    EXPECT_TRUE(is_link(f.dir / "work/x"));
    EXPECT_EQ(f.dir.read("work/arc.ox2"), archive);
  }
}

TEST(Links, ExtractionNeverEntersALinkedFolder) {
  TwoFolders f;
  f.dir.write("outside/kept", "kept");
  ::chmod((f.dir / "outside").c_str(), 0755);
  // Set after "kept" is written, because creating an entry in a folder updates that folder's time
  // and would spoil the st_mtime check below.
  f.dir.set_mtime("outside", y2k);
  // A folder member whose mode and time both differ from those of `outside`. If they were applied
  // through the link, no file would appear there, so only the stat checks below could show it.
  Member open_up;
  open_up.name = "link/";
  open_up.flags = 0x80;
  open_up.mode = 040777;
  open_up.stamp = make_stamp(2020, 6, 1, 12, 0, 0);
  f.dir.write("work/arc.ox2", build_archive({.members = {open_up, stored("link/new", "n"),
                                                          stored("link/sub/deep/f", "f")}}));
  link_at(f.dir, "../outside", "work/link");
  RunResult r = run_ox2(f.work(), {"-x", "-y", "arc"});
  EXPECT_EQ(r.out, x_title + errors(3));
  EXPECT_EQ(r.err,
            "\alink/ -- link or non-folder in its path, not written\n"
            "\alink/new -- link or non-folder in its path, not written\n"
            "\alink/sub/deep/f -- link or non-folder in its path, not written\n");
  EXPECT_EQ(r.status, 3);
  struct stat outside;
  ASSERT_EQ(::stat((f.dir / "outside").c_str(), &outside), 0);
  EXPECT_EQ(outside.st_mode & 07777, 0755u);
  EXPECT_EQ(outside.st_mtime, y2k);
  EXPECT_EQ(f.dir.listing(), "outside/\noutside/kept\nwork/\nwork/arc.ox2\nwork/link\n");
}

TEST(Links, TheExtractionFolderItselfMayBeALink) {
  TwoFolders f;
  f.dir.write("work/arc.ox2", build_archive({.members = {stored("a/b.txt", "bee")}}));
  // This link is the folder named with -O, not a part of a member's path, so it is followed.
  link_at(f.dir, "../outside", "work/out");
  RunResult r = run_ox2(f.work(), {"-x", "-Oout", "arc"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "orvex: Making Directory out/a\n");
  EXPECT_EQ(f.dir.read("outside/a/b.txt"), "bee");
}

// The run stops at an overwrite question; meanwhile the folder it writes into is replaced by
// a link to another place. The answer lets it go on: nothing may arrive in the other place.
TEST(Links, AFolderSwappedForALinkDuringTheRunRedirectsNothing) {
  TwoFolders f;
  // d/pause must exist beforehand to raise the question. d/a stands before it in the archive and
  // is already written by then, and d/sub/z comes after the swap, so one run covers a finished
  // member, one in progress and one not yet begun.
  f.dir.write("work/d/pause", "old");
  f.dir.write("work/arc.ox2",
              build_archive({.members = {stored("d/a", "a"), stored("d/pause", "p"),
                                         stored("d/sub/z", "z")}}));
  RunOptions options;
  options.keep_input_open = true;
  Child child(f.work(), {"-x", "arc"}, options);
  ASSERT_TRUE(child.wait_for_output("overwrite?"));
  ASSERT_EQ(::rename((f.dir / "work/d").c_str(), (f.dir / "work/real").c_str()), 0);
  link_at(f.dir, "../outside", "work/d");
  child.send_input("y\n", true);
  RunResult r = child.finish();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err,
            "\ad/pause -- link or non-folder in its path, not written\n"
            "\ad/sub/z -- link or non-folder in its path, not written\n");
  EXPECT_EQ(f.dir.listing(),
            "outside/\nwork/\nwork/arc.ox2\nwork/d\nwork/real/\nwork/real/a\nwork/real/pause\n");
  // The y answer alone does not get the member written: its path is refused after the answer, so
  // the old file keeps its bytes even in the renamed folder.
  EXPECT_EQ(f.dir.read("work/real/pause"), "old");
}

TEST(Links, AddingTakesLinkedFilesAndNeverEntersALinkedFolder) {
  TwoFolders f;
  put_file(f.dir, "work/t/f", "file\n");
  // This link and the next point to t itself. Following them would lead to t/a/a, t/a/b and so on,
  // doubling at each level; the time limit turns such a walk into a failure instead of a hang.
  link_at(f.dir, ".", "work/t/a");
  link_at(f.dir, ".", "work/t/b");
  link_at(f.dir, "f", "work/t/lf");
  link_at(f.dir, "../../outside", "work/t/out");
  link_at(f.dir, "missing", "work/t/dangling");
  put_file(f.dir, "outside/o", "outside\n");
  RunOptions options = utc();
  options.timeout_seconds = 20;
  RunResult r = run_ox2(f.work(), {"-q0", "-a", "-r", "arc", "t"}, options);
  EXPECT_FALSE(r.timed_out);
  const std::string not_followed = " -- link to a folder, not followed\n";
  // Names come in sorted order. The dangling link alone counts as an error; links to folders are
  // merely noted. The five backspaces move the cursor back over the five characters of "00.0%".
  EXPECT_EQ(r.out, "Create archive arc.ox2\n" + column("t/a", true) + not_followed +
                       column("t/b", true) + not_followed + "t/dangling  cannot open\n" +
                       column("f", true) + "  00.0%\b\b\b\b\b\n" + column("lf", true) +
                       "  00.0%\b\b\b\b\b\n" + column("t/out", true) + not_followed + errors(1));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_of(f.dir.read("work/arc.ox2")), (std::vector<std::string>{"f", "lf"}));
}

TEST(Links, MoveNeverErasesThroughALink) {
  TwoFolders f;
  put_file(f.dir, "work/t/f", "file\n");
  put_file(f.dir, "work/t/sub/g", "g\n");
  put_file(f.dir, "outside/o", "outside\n");
  link_at(f.dir, "../../outside", "work/t/out");
  link_at(f.dir, "../../outside/o", "work/t/lo");
  RunResult r = run_ox2(f.work(), {"-q0", "-a", "-m", "-r", "arc", "t"}, utc());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(names_of(f.dir.read("work/arc.ox2")), (std::vector<std::string>{"f", "lo", "sub/g"}));
  EXPECT_EQ(f.dir.read("outside/o"), "outside\n");
  // Both links stay, although the data behind lo was stored. The checks below show that -m did
  // erase the regular file and the emptied folder in the same run.
  EXPECT_TRUE(is_link(f.dir / "work/t/lo"));
  EXPECT_TRUE(is_link(f.dir / "work/t/out"));
  EXPECT_FALSE(f.dir.exists("work/t/f"));
  EXPECT_FALSE(f.dir.exists("work/t/sub"));
}

TEST(Fifos, AreNeverWaitedOn) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const std::string refused = "\afifo.ox2 -- not a regular file\n";
  // -a and -d print no title before the refusal. The run with a pattern prints no error summary
  // but still exits with 1. A FIFO given as a response file is reported as not found, and the run
  // goes on to list the empty archive with status 0.
  const Row rows[] = {
      {"-l", {"-l", "fifo"}, "Listing archive fifo.ox2\n" + errors(1), refused, 1},
      {"-t", {"-t", "fifo"}, "Testing archive fifo.ox2\n" + errors(1), refused, 1},
      {"-x", {"-x", "fifo"}, "Extract archive fifo.ox2\n" + errors(1), refused, 1},
      {"-a", {"-a", "fifo", "f"}, errors(1), refused, 1},
      {"-d", {"-d", "fifo", "f"}, errors(1), refused, 1},
      {"found by *", {"-l", "*"},
       "Listing archive ./arc.ox2\nListing archive ./fifo.ox2\n", "\a./fifo.ox2 -- not a regular file\n",
       1},
      {"a response file", {"-l", "-@fifo.ox2", "arc"},
       "Responce file fifo.ox2 not found\nListing archive arc.ox2\n", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.ox2").c_str(), 0644), 0);
    dir.write("arc.ox2", build_archive({}));
    dir.write("f", "data");
    RunOptions options;
    // Opening a FIFO for reading normally blocks until something opens it for writing, which
    // nothing does here. The limit makes such a wait show up as timed_out.
    options.timeout_seconds = 10;
    RunResult r = run_ox2(dir.path(), row.args, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
  }
}

// Permissions do not hold for root, so the runs drop to the user "nobody" then.
int unprivileged_uid() { return geteuid() == 0 ? 65534 : -1; }

// Does nothing unless the test runs as root. The runs then act as user 65534, who must own the
// folder for its owner-only mode to apply to them. A failed chown is recorded without ending the
// test.
void hand_over(const std::string& path) {
  if (geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << path;
}

// Two runs at once in a folder the user may write but not list: the second waits for the
// first, or, when it cannot, never reports a change that the first one overwrote.
TEST(Locks, TwoRunsAtOnceInAFolderThatCannotBeListed) {
  for (bool archive_exists : {true, false}) {
    SCOPED_TRACE(archive_exists ? "updating" : "creating");
    Scratch dir;
    dir.mkdir("d");
    put_file(dir, "d/a.txt", "alpha\n");
    put_file(dir, "d/b.txt", "beta\n");
    if (archive_exists) dir.write("d/arc.ox2", build_archive({}));
    for (const char* name : {"d", "d/a.txt", "d/b.txt", "d/arc.ox2"})
      if (dir.exists(name)) hand_over(dir / name);
    hand_over(dir.path());
    // 0300 gives the owner write and search permission but not read: files can be created and
    // opened by name, while listing the folder fails. The mode goes back to 0700 before the check
    // for temporary files, which needs the listing.
    ASSERT_EQ(::chmod((dir / "d").c_str(), 0300), 0);
    RunOptions options = utc();
    options.keep_input_open = true;
    options.run_as_uid = unprivileged_uid();
    Child first(dir / "d", {"-q0", "-a", "-C", "arc", "a.txt"}, options);
    // The comment prompt holds the first run in the middle of its work before the second starts;
    // without this wait either could get ahead.
    ASSERT_TRUE(first.wait_for_output("Enter comment"));
    Child second(dir / "d", {"-q0", "-a", "-C", "arc", "b.txt"}, options);
    if (archive_exists) {
      // The second run waits on the lock until the first has replaced the archive.
      EXPECT_FALSE(second.wait_for_output("archive", 1000));
    } else {
      // With no archive there yet, the second run is not held back. Both must reach the prompt
      // before either is answered, so that both set out to create arc.ox2.
      ASSERT_TRUE(second.wait_for_output("Enter comment"));
    }
    first.send_input("first\n", true);
    RunResult one = first.finish();
    second.send_input("second\n", true);
    RunResult two = second.finish();
    ASSERT_EQ(::chmod((dir / "d").c_str(), 0700), 0);
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    std::vector<std::string> names = names_of(dir.read("d/arc.ox2"));
    if (archive_exists) {
      EXPECT_EQ(two.status, 0) << two.out << two.err;
      // Finding a.txt here shows that the second run built on the archive the first one left, not
      // on the empty one both started from.
      EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
    } else {
      // Both created the archive; the second finds the first one's there and says so.
      EXPECT_NE(two.status, 0) << two.out << two.err;
      EXPECT_EQ(two.err, "\aarc.ox2 -- made by another run meanwhile, not replaced\n"
                         "arc.ox2 -- not changed\n");
      EXPECT_EQ(names, (std::vector<std::string>{"a.txt"}));
    }
    EXPECT_TRUE(no_temporary_files(dir)) << dir.listing();
  }
}

// -x -m: what was written is on the disk before the members leave the archive, so that a crash
// right after cannot lose both copies. The system calls show the order: the file system is
// flushed before the new archive takes the old one's name.
TEST(Durability, ExtractedFilesReachTheDiskBeforeTheArchiveLosesThem) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace (scripts/setup.sh tests)";
  Scratch dir;
  dir.write("arc.ox2", build_archive({.members = {stored("a.txt", "alpha"), stored("d/b", "b")}}));
  RunOptions options;
  options.binary = "/usr/bin/strace";
  // The leak checker of a sanitized build cannot run under a tracer.
  options.env = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
  RunResult r = run_ox2(dir.path(), {"-f", "-qq", "-o", dir / "calls", "-e", "trace=syncfs,rename,renameat,renameat2",
                                     ox2_binary(), "-x", "-m", "arc"}, options);
  const std::string calls = dir.read("calls");
  if (calls.find("syncfs") == std::string::npos && calls.find("rename") == std::string::npos)
    GTEST_SKIP() << "strace cannot follow the run here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t flushed = calls.find("syncfs(");
  const size_t replaced = calls.find("arc.ox2\"", calls.find("rename"));
  ASSERT_NE(flushed, std::string::npos) << calls;
  ASSERT_NE(replaced, std::string::npos) << calls;
  EXPECT_LT(flushed, replaced) << calls;
  EXPECT_EQ(dir.read("d/b"), "b");
  EXPECT_EQ(dir.read("a.txt"), "alpha");
}

}  // namespace
}  // namespace ox2::test
