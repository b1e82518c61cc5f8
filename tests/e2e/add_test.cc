// -a and -u end to end: what goes into the archive, in which order and under which name, the
// console lines, and that an archive that was there before is never lost or damaged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/sanitizers.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

// The share of space saved as the member line shows it: five characters.
std::string percent(int64_t total, int64_t part) {
  // `part` is the number of bytes saved. Nothing saved, or a packed form larger than the original,
  // shows as zero, and an empty total never reaches the division.
  if (total <= 0 || part <= 0) return "00.0%";
  // Needs a form of its own: a value of 1000 below would make the first digit '0' + 10, which is
  // no digit.
  if (part >= total) return " 100%";
  while (total > 2000000) total >>= 1, part >>= 1;
  // Tenths of a percent, rounded down. 45000 saved of 60000 gives 750, shown as "75.0%". For large
  // totals the loop above has halved both numbers together, which keeps their ratio apart from the
  // bits shifted out.
  int64_t v = part * 1000 / total;
  std::string s = "00.0%";
  // Only the three digits are replaced; the point and the percent sign stay from the pattern. 57
  // gives 0, 5 and 7, so "05.7%".
  s[0] = static_cast<char>('0' + v / 100);
  s[1] = static_cast<char>('0' + v / 10 % 10);
  s[3] = static_cast<char>('0' + v % 10);
  return s;
}

// The names are given in the order e, b, a, but members and console lines come out sorted by name.
// The empty file gets a member and no line.
TEST(Add, CreatesAnArchiveOfStoredMembersAndEmptyFiles) {
  Scratch dir;
  put_file(dir, "a.c", "alpha\n");
  put_file(dir, "b.c", "beta beta\n");
  put_file(dir, "e.txt", "");
  RunResult r = run_ox2(dir.path(), {"-q0", "-a", "arc", "e.txt", "b.c", "a.c"}, utc());
  EXPECT_EQ(r.out, "Create archive arc.ox2\n" + stored_line("a.c") + stored_line("b.c"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The whole archive is compared byte for byte, so a change in headers, order or stamps fails
  // here as well. -q0 makes this possible, because the expected data is then the file contents
  // themselves.
  EXPECT_EQ(dir.read("arc.ox2"),
            build_archive({.members = {stored("a.c", "alpha\n"), stored("b.c", "beta beta\n"),
                                       empty_member("e.txt")}}));
  EXPECT_TRUE(no_temporary_files(dir)) << dir.listing();
}

// With -v the lines of one member come in the order its steps run: the header is made from the
// file's status before the file is opened, then written, then the data.
TEST(Add, TraceMakesTheHeaderBeforeOpeningTheFile) {
  Scratch dir;
  put_file(dir, "f.txt", "alpha\n");
  RunResult r = run_ox2(dir.path(), {"-q0", "-v", "-a", "arc", "f.txt"}, utc());
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t from = r.out.find("init local header");
  const size_t opened = r.out.find("open file f.txt returns ");
  ASSERT_NE(from, std::string::npos) << r.out;
  ASSERT_NE(opened, std::string::npos) << r.out;
  // The handle's number depends on the descriptors the run inherited.
  const std::string handle = r.out.substr(opened + 24, r.out.find('\n', opened) - opened - 24);
  EXPECT_EQ(r.out.substr(from),
            "init local header f.txt\n"
            "unix_to_generic_stamp returns  01/01/100 00:00\n"
            "open file f.txt returns " + handle + "\n"
            "write header f.txt\n" +
                stored_line("f.txt") + "write header f.txt\n");
}

// -u takes a file only when it is strictly newer than its member, so equal times keep the member.
// -a does not look at the times and replaces a newer member with an older file.
TEST(Add, UpdateKeepsAMemberThatIsNotOlderAndAppendReplacesIt) {
  const uint32_t member_stamp = y2k_stamp();
  struct Row {
    const char* name;
    const char* command;
    int64_t file_mtime;
    bool replaced;
  };
  const Row rows[] = {
      {"update, file older", "-u", y2k - 3600, false},
      {"update, same time", "-u", y2k, false},
      {"update, file newer", "-u", y2k + 3600, true},
      {"append, file older", "-a", y2k - 3600, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    Member old_member = stored("x.c", "old member\n", member_stamp);
    const std::string old_archive = build_archive({.members = {old_member}});
    dir.write("arc.ox2", old_archive);
    put_file(dir, "x.c", "new file\n", row.file_mtime);
    RunResult r = run_ox2(dir.path(), {"-q0", row.command, "arc", "x.c"}, utc());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (row.replaced) {
      Member fresh = stored("x.c", "new file\n");
      // The new member carries the time of the file, not of the run. An hour before the start of
      // 2000 is 23:00 on 31 December 1999, an hour after it is 01:00; the two replaced rows use
      // just these times.
      fresh.stamp = static_cast<uint32_t>(
          row.file_mtime == y2k - 3600 ? make_stamp(1999, 12, 31, 23, 0, 0)
                                       : make_stamp(2000, 1, 1, 1, 0, 0));
      EXPECT_EQ(r.out, "Update archive arc.ox2\n" + stored_line("x.c"));
      EXPECT_EQ(dir.read("arc.ox2"), build_archive({.members = {fresh}}));
    } else {
      // Nothing was taken, yet the archive is still announced, and its bytes must equal the old
      // ones.
      EXPECT_EQ(r.out, "Update archive arc.ox2\n");
      EXPECT_EQ(dir.read("arc.ox2"), old_archive);
    }
  }
}

// With no member to compare times with, -u adds the file as -a would, and x.c goes before y.c.
TEST(Add, UpdateAddsAFileThatHasNoMemberYet) {
  Scratch dir;
  dir.write("arc.ox2", build_archive({.members = {stored("y.c", "why\n")}}));
  put_file(dir, "x.c", "ex\n");
  RunResult r = run_ox2(dir.path(), {"-q0", "-u", "arc", "x.c"}, utc());
  EXPECT_EQ(r.out, "Update archive arc.ox2\n" + stored_line("x.c"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("arc.ox2"),
            build_archive({.members = {stored("x.c", "ex\n"), stored("y.c", "why\n")}}));
}

// The new files surround the old member by name, so the merge must write before it and after it.
// The 300 bytes ahead of the archive, the comment and the member with its old stamp have to come
// through unchanged.
TEST(Add, NewNamesAreMergedIntoTheOldMembersByName) {
  Scratch dir;
  Member b = stored("b.c", "old b\n", make_stamp(1995, 5, 5, 5, 5, 4));
  dir.write("arc.ox2", build_archive({.leading = std::string(300, 'L'), .comment = "kept",
                                       .members = {b}}));
  put_file(dir, "a.c", "new a\n");
  put_file(dir, "c.c", "new c\n");
  RunResult r = run_ox2(dir.path(), {"-q0", "-a", "arc", "c.c", "a.c"}, utc());
  // The old comment is shown right after the archive line, before any member line.
  EXPECT_EQ(r.out, "Update archive arc.ox2\nkept\n" + stored_line("a.c") + stored_line("c.c"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("arc.ox2"),
            build_archive({.leading = std::string(300, 'L'), .comment = "kept",
                           .members = {stored("a.c", "new a\n"), b, stored("c.c", "new c\n")}}));
}

TEST(Add, NamesFollowRecurseAndFullPath) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> members;
    std::string out;
    int status = 0;
  };
  // Without -r a member keeps just the last part of its path, and a directory gives the files
  // directly in it. With -r the names from a directory start below that directory, so src gives
  // "sub/b.c", and -P puts "src/" in front. A file named by its path keeps the whole path under -r
  // even without -P. A pattern that matches nothing is one error, and the exit status is that
  // count.
  const Row rows[] = {
      {"-r with a directory", {"-q0", "-a", "-r", "arc", "src"}, {"a.c", "sub/b.c"},
       stored_line("a.c", true) + stored_line("sub/b.c", true)},
      {"-r -P", {"-q0", "-a", "-r", "-P", "arc", "src"}, {"src/a.c", "src/sub/b.c"},
       stored_line("src/a.c", true) + stored_line("src/sub/b.c", true)},
      {"a directory without -r", {"-q0", "-a", "arc", "src"}, {"a.c"}, stored_line("a.c")},
      {"a path without -r", {"-q0", "-a", "arc", "src/sub/b.c"}, {"b.c"}, stored_line("b.c")},
      {"a path with -r", {"-q0", "-a", "-r", "arc", "src/sub/b.c"}, {"src/sub/b.c"},
       stored_line("src/sub/b.c", true)},
      {"a pattern", {"-q0", "-a", "arc", "src/*.c"}, {"a.c"}, stored_line("a.c")},
      {"a pattern that matches nothing is counted", {"-q0", "-a", "arc", "src/*.h"}, {},
       "src/*.h  cannot open\nArchive has   1 errors\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    put_file(dir, "src/a.c", "a\n");
    put_file(dir, "src/sub/b.c", "b\n");
    RunResult r = run_ox2(dir.path(), row.args, utc());
    EXPECT_EQ(r.out, "Create archive arc.ox2\n" + row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, row.status);
    // Checks the names alone; the console lines above have already shown the same names in the
    // same order.
    EXPECT_EQ(names_of(dir.read("arc.ox2")), row.members);
  }
}

// The archive lies in the folder that is being added, so it has to be left out of its own members,
// and so must the temporary file of the new archive.
TEST(Add, WithoutNamesTheCurrentFolderGoesInButNotTheArchive) {
  struct Row {
    const char* name;
    bool recurse;
    std::vector<std::string> members;
  };
  const Row rows[] = {
      {"plain", false, {"a.c", "b.c"}},
      {"-r", true, {"a.c", "b.c", "sub/c.c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    put_file(dir, "a.c", "a\n");
    put_file(dir, "b.c", "b\n");
    put_file(dir, "sub/c.c", "c\n");
    // The archive must exist before the run; otherwise the folder might hold no arc.ox2 when it is
    // searched, and the test would show nothing.
    dir.write("arc.ox2", build_archive({}));
    std::vector<std::string> args = {"-q0", "-a"};
    if (row.recurse) args.push_back("-r");
    args.push_back("arc");
    RunResult r = run_ox2(dir.path(), args, utc());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_of(dir.read("arc.ox2")), row.members);
    EXPECT_TRUE(no_temporary_files(dir)) << dir.listing();
  }
}

// Cleaning makes letters small without a word, but turning the second dot of x.tar.gz into "&" is
// announced. The cleaned name must not be used to open the file: where capitals count, "makefile"
// does not exist on disk.
TEST(Add, FilesAreReadUnderTheirDiskNamesAndStoredUnderCleanedOnes) {
  Scratch dir;
  put_file(dir, "Makefile", "all:\n");
  put_file(dir, "x.tar.gz", "zz");
  RunResult r = run_ox2(dir.path(), {"-q0", "-a", "arc", "Makefile", "x.tar.gz"}, utc());
  EXPECT_EQ(r.out, "Create archive arc.ox2\n" + stored_line("makefile") +
                       "warning: name x.tar.gz changed to x.tar&gz\n" + stored_line("x.tar&gz"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("arc.ox2"),
            build_archive({.members = {stored("makefile", "all:\n"), stored("x.tar&gz", "zz")}}));
}

// No -q0 here, so compression is tried first. The equal bytes show that the result is a plain
// stored member and that no packed data remains after it.
TEST(Add, DataThatDoesNotCompressIsStoredWithNothingOfTheAttemptLeft) {
  Scratch dir;
  const std::string noise = random_bytes(100000, 3);
  put_file(dir, "noise.bin", noise);
  RunResult r = run_ox2(dir.path(), {"-a", "arc", "noise.bin"}, utc());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("arc.ox2"), build_archive({.members = {stored("noise.bin", noise)}}));
  const std::string head = "Create archive arc.ox2\n" + column("noise.bin") + "  ";
  const std::string tail = "00.0%" + backspaces5 + "\n";
  // Only the start and the end of the output are fixed, as progress text may stand between them.
  // The length is checked first, since a shorter output would make the subtraction below wrap
  // around and substr() throw.
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(Add, MethodChoiceStoresOrCompresses) {
  struct Row {
    const char* name;
    std::string option;
    uint8_t method;
  };
  // Zero alone stores. The other choices, the negative one included, lead to method 1.
  const Row rows[] = {
      {"-q0 stores", "-q0", 0},
      {"-q1 compresses", "-q1", 1},
      {"-q3 compresses", "-q3", 1},
      {"a negative choice compresses", "-q-2", 1},
  };
  const std::string text = text_bytes(60000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    put_file(dir, "t.txt", text);
    RunResult r = run_ox2(dir.path(), {row.option, "-a", "arc", "t.txt"}, utc());
    EXPECT_EQ(r.status, 0);
    const std::string archive = dir.read("arc.ox2");
    std::vector<Seen> seen = members_of(archive);
    // Must stop the test on failure, because the lines below read the first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, row.method);
    EXPECT_EQ(seen[0].size, text.size());
    // The checksum, like the size above, belongs to the original text and not to the packed data,
    // so it is the same for each row.
    EXPECT_EQ(seen[0].crc, crc32_of(text));
    EXPECT_EQ(seen[0].stamp, y2k_stamp());
    if (row.method == 0) {
      EXPECT_EQ(seen[0].packed_size, text.size());
    } else {
      EXPECT_LT(seen[0].packed_size, text.size());
    }
    // The archive ends with the member's data.
    EXPECT_EQ(archive.size(), seen[0].offset + 2 + 36 + seen[0].packed_size);
    // The share is worked out from the bytes saved. A stored member saves none, so its line ends
    // in "00.0%".
    const std::string tail =
        percent(text.size(), static_cast<int64_t>(text.size()) - seen[0].packed_size) +
        backspaces5 + "\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  }
}

TEST(Add, TestPassRunsOverTheNewArchiveBeforeItTakesThePlace) {
  Scratch dir;
  put_file(dir, "a.c", "alpha\n");
  // In "-at" the a picks the command and the t just asks for a test pass afterwards, which is why
  // the output has the lines of both, with the test after the member line.
  RunResult r = run_ox2(dir.path(), {"-q0", "-at", "arc", "a.c"}, utc());
  EXPECT_EQ(r.out, "Create archive arc.ox2\n" + stored_line("a.c") +
                       "Testing archive arc.ox2\n" + column("a.c") + "  CRC OK\n");
  EXPECT_EQ(r.status, 0);
  expect_archive(dir, build_archive({.members = {stored("a.c", "alpha\n")}}));
}

// -f is accepted but has no effect: even a file more than a day newer than its member leaves the
// archive alone, without a message and with status 0.
TEST(Add, FreshChangesNothingAndPrintsNothing) {
  Scratch dir;
  const std::string old_archive = build_archive({.members = {stored("x.c", "x\n")}});
  dir.write("arc.ox2", old_archive);
  put_file(dir, "x.c", "newer\n", y2k + 100000);
  RunResult r = run_ox2(dir.path(), {"-f", "arc", "x.c"}, utc());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("arc.ox2"), old_archive);
}

// --- Files that cannot go in ---------------------------------------------------------------

TEST(Add, FilesThatCannotBeMembersAreRefusedAndCounted) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // 200 + 1 + 100 = 301 bytes. Each part alone is short enough to exist on disk, and it is -r,
  // which keeps the path in the member name, that takes the name over 255.
  const std::string long_dir(200, 'd'), long_file(100, 'f');
  // A refused file does not stop the run: a.c goes in each time. Files too large, names too long
  // and missing files are counted and decide the exit status, whereas the special file is shown on
  // stdout and leaves the status at 0.
  const Row rows[] = {
      {"4 GiB or more", {"-q0", "-a", "arc", "a.c", "big.bin"},
       "Create archive arc.ox2\n" + stored_line("a.c") + "Archive has   1 errors\n",
       "\abig.bin -- file too large\n", 1},
      {"a stored name over 255 bytes", {"-q0", "-a", "-r", "arc", "a.c", long_dir + "/" + long_file},
       "Create archive arc.ox2\n" + stored_line("a.c", true) + "Archive has   1 errors\n",
       "\a" + long_dir + "/" + long_file + " -- name too long\n", 1},
      {"missing: shown and counted", {"-q0", "-a", "arc", "a.c", "missing.c"},
       "Create archive arc.ox2\n" + stored_line("a.c") + "missing.c  cannot open\n" +
           "Archive has   1 errors\n",
       "", 1},
      {"a special file", {"-q0", "-a", "arc", "a.c", "pipe"},
       "Create archive arc.ox2\n" + stored_line("a.c") + column("pipe") +
           " -- special file not supported\n", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    put_file(dir, "a.c", "alpha\n");
    dir.write("big.bin", "");
    // 4294967296 is one more than the largest 32-bit number, so this is the smallest size that
    // must be refused.
    ASSERT_EQ(::truncate((dir / "big.bin").c_str(), 4294967296LL), 0);  // sparse: no real space
    put_file(dir, long_dir + "/" + long_file, "deep\n");
    // Opening a pipe for reading normally waits for a writer, and there is none here. The run has
    // to recognise the pipe beforehand or it would hang.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    RunResult r = run_ox2(dir.path(), row.args, utc());
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(names_of(dir.read("arc.ox2")), std::vector<std::string>{"a.c"});
  }
}

// A file that was found but fails to open is left out and counted, while the rest of the change
// still takes effect. -m must not erase such a file, as its contents are not in the archive.
TEST(Add, FilesThatCannotBeOpenedCountAfterTheReplacementAndAreNotErased) {
  // The sanitizers' own checks open descriptors (a pipe to test whether memory can be read),
  // so with none left over they report faults that are not there.
  if (sanitized) GTEST_SKIP() << "the sanitizer's checks need descriptors of their own";
  Scratch dir;
  dir.write("arc.ox2", build_archive({.members = {stored("z.c", "zed\n")}}));
  put_file(dir, "a.c", "alpha\n");
  put_file(dir, "b.c", "beta\n");
  // Descriptors 0 to 6 only, 3 to 6 closed first: the locks on the archive's folder and on the
  // archive, the old and the new archive take them, so no file to add can be opened. The
  // comment shows that the archive was replaced all the same.
  RunOptions options = utc();
  // The shell lowers the limit and then becomes the program: the first word after the script is
  // its $0, here the binary, and the others are the program's own arguments.
  options.binary = "/bin/sh";
  options.input = "new comment\n";
  const std::string limited = "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-; ulimit -n 7; exec \"$0\" \"$@\"";
  RunResult r = run_ox2(dir.path(),
                        {"-c", limited, ox2_binary(), "-q0", "-a", "-m", "-C", "arc", "a.c", "b.c"},
                        options);
  // Each "cannot open file" lacks its line end here because the name and the line end go to
  // stderr, where they appear below.
  EXPECT_EQ(r.out,
            "Update archive arc.ox2\nEnter comment. Ctrl/Z for end input.\n"
            "cannot open file cannot open file Archive has   2 errors\n");
  EXPECT_EQ(r.err, "\aa.c\n\ab.c\n");
  // The status is the count of files that failed, although the archive was replaced.
  EXPECT_EQ(r.status, 2);
  // The new comment and the kept z.c show a complete replacement without a trace of the two failed
  // files.
  EXPECT_EQ(dir.read("arc.ox2"),
            build_archive({.comment = "new comment\n", .members = {stored("z.c", "zed\n")}}));
  EXPECT_TRUE(dir.exists("a.c"));
  EXPECT_TRUE(dir.exists("b.c"));
  EXPECT_TRUE(no_temporary_files(dir)) << dir.listing();
}

// --- The old archive is never lost ----------------------------------------------------------

TEST(Add, ADamagedOldArchiveIsLeftAsItWas) {
  struct Row {
    const char* name;
    std::string file;  // the name added: sorts before or after the damage
    std::string out;
  };
  // Members are sorted, so the name decides when the damage in b.c is met. "d.c" belongs after it,
  // so the old members are passed first and no line for d.c appears. "0.c" belongs before them, so
  // it is already written and shown when copying the rest fails. In both cases the unfinished new
  // archive must not take the old one's place.
  const Row rows[] = {
      {"damage met while merging", "d.c", "Update archive arc.ox2\nArchive has   1 errors\n"},
      {"damage met in the final copy", "0.c",
       "Update archive arc.ox2\n" + stored_line("0.c") + "Archive has   1 errors\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    Member broken = stored("b.c", "bee\n");
    // Puts the header checksum of the middle member off by one, leaving whole members on both
    // sides of the damage.
    broken.sum_delta = 1;
    const std::string old_archive = build_archive(
        {.members = {stored("a.c", "ay\n"), broken, stored("c.c", "see\n")}});
    dir.write("arc.ox2", old_archive);
    put_file(dir, row.file, "new\n");
    RunResult r = run_ox2(dir.path(), {"-q0", "-a", "arc", row.file}, utc());
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "\aHeader checksum error\narc.ox2 -- not changed\n");
    EXPECT_EQ(r.status, 1);
    expect_archive(dir, old_archive);
  }
}

// The name gets ".ox2" added and the file exists, so this counts as an update until its contents
// are read. The message is split: the name goes to stdout and the reason to stderr. The notes must
// survive unchanged.
TEST(Add, AFileThatIsNotAnArchiveIsNotReplaced) {
  Scratch dir;
  dir.write("notes.ox2", "just some notes, no archive here\n");
  put_file(dir, "a.c", "alpha\n");
  RunResult r = run_ox2(dir.path(), {"-a", "notes", "a.c"}, utc());
  EXPECT_EQ(r.out, "Update archive notes.ox2\nnotes.ox2Archive has   1 errors\n");
  EXPECT_EQ(r.err, "\a -- not archive!\n\n");
  EXPECT_EQ(r.status, 1);
  expect_archive(dir, "just some notes, no archive here\n", "notes.ox2");
}

TEST(Add, AFailedWriteLeavesTheOldArchive) {
  struct Row {
    const char* name;
    std::string old_member;  // kept from the old archive
    std::string new_file;    // added
  };
  // a.c sorts before z.c, so it is written first. In the first row the limit is hit inside it; in
  // the second it fits, and the copy of z.c fails. Random data and -q0 keep the sizes from
  // shrinking below the limit.
  const Row rows[] = {
      {"while a new member is written", "small\n", random_bytes(100000, 5)},
      {"while an old member is copied", random_bytes(60000, 6), "small\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    const std::string old_archive = build_archive({.members = {stored("z.c", row.old_member)}});
    dir.write("arc.ox2", old_archive);
    put_file(dir, "a.c", row.new_file);
    RunOptions options = utc();
    // 20000 bytes lie between the few bytes of the small file and the 60000 or 100000 of the large
    // one, so the failure comes in the intended member.
    options.file_size_limit = 20000;
    RunResult r = run_ox2(dir.path(), {"-q0", "-a", "arc", "a.c"}, options);
    // The number itself is left open; what matters is that a failed write does not end as success.
    EXPECT_GT(r.status, 0);
    EXPECT_NE(r.err.find("\a -- write error\n\n"), std::string::npos) << r.err;
    const std::string last = "arc.ox2 -- not changed\n";
    ASSERT_GE(r.err.size(), last.size());
    // The last line tells the user that the old archive still stands, and the check after it
    // proves this on disk.
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
    expect_archive(dir, old_archive);
  }
}

TEST(Add, AnInterruptWhileTheCommentIsTypedLeavesTheOldArchive) {
  Scratch dir;
  const std::string old_archive = build_archive({.comment = "old", .members = {stored("z.c", "z\n")}});
  dir.write("arc.ox2", old_archive);
  put_file(dir, "a.c", "alpha\n");
  RunOptions options = utc();
  // With its input closed the run would read an empty comment and finish; kept open, it waits at
  // the prompt.
  options.keep_input_open = true;
  Child child(dir.path(), {"-a", "-C", "arc", "a.c"}, options);
  // The signal is sent only after the prompt is seen, so it arrives while the comment is being
  // read and not before the archive was opened.
  ASSERT_TRUE(child.wait_for_output("Enter comment. Ctrl/Z for end input.\n"));
  child.send(SIGINT);
  RunResult r = child.finish();
  EXPECT_EQ(r.out, "Update archive arc.ox2\nold\nEnter comment. Ctrl/Z for end input.\n");
  EXPECT_EQ(r.err, "orvex: \aError : Interrupted!\n");
  EXPECT_EQ(r.status, 1);
  expect_archive(dir, old_archive);
}

// Killed at any moment, the archive's name holds the old archive or the whole new one.
TEST(Add, AKilledRunLeavesAWholeArchiveUnderTheName) {
  Scratch dir;
  // 6 MiB to compress, so that a run lasts long enough for some of the kills to fall in the middle
  // of it.
  const std::string big = text_bytes(6 << 20);
  put_file(dir, "big.txt", big);
  const std::string old_archive = build_archive({.members = {stored("old.c", "old\n")}});
  dir.write("arc.ox2", old_archive);
  int replaced = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    Child child(dir.path(), {"-a", "arc", "big.txt"}, utc());
    // Varied moments: from before the archive is opened to after the replacement.
    ::usleep(static_cast<useconds_t>(round * 30000));
    child.send(SIGKILL);
    RunResult killed = child.finish();
    // A run may finish before the signal reaches it, so a normal end with status 0 is accepted
    // too.
    EXPECT_TRUE(killed.signal == SIGKILL || killed.status == 0) << killed.err;
    const std::string now = dir.read("arc.ox2");
    // Anything other than the old bytes must be the complete new archive: both members, the full
    // size of big.txt, and an end exactly after the 4 bytes of "old\n".
    if (now != old_archive) {
      ++replaced;
      std::vector<Seen> seen = members_of(now);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].name, "big.txt");
      EXPECT_EQ(seen[0].size, big.size());
      EXPECT_EQ(seen[1].name, "old.c");
      EXPECT_EQ(seen[1].offset + 2 + 36 + 4, now.size());
    }
    // Whichever archive is in place must pass a test run, and that run must also cope with what
    // the killed one left in the folder.
    RunResult test = run_ox2(dir.path(), {"-t", "arc"}, utc());
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    // The next round starts from the old archive again, without what a kill left behind.
    dir.write("arc.ox2", old_archive);
    std::string all = dir.listing();
    // The scan works on a copy of the listing, so deleting files does not disturb it. Each name
    // runs from "oxa#" to the end of its line.
    for (size_t at = all.find("oxa#"); at != std::string::npos; at = all.find("oxa#", at + 1))
      ::unlink((dir / all.substr(at, all.find('\n', at) - at)).c_str());
  }
  // Recorded for the report and not checked, since how many rounds get as far as the replacement
  // depends on the speed of the machine.
  RecordProperty("replaced_rounds", replaced);
}

// Two runs on one archive at once: each waits for the other, and neither change is lost.
TEST(Add, TwoRunsAtOnceKeepBothChanges) {
  // Whether two runs overlap is a matter of timing, so a few rounds give a better chance of
  // meeting a conflict.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Scratch dir;
    // Megabytes of text keep both runs busy at the same time. If both started from the archive
    // that holds just zero.c, the later replacement would drop the member added by the other.
    put_file(dir, "one.txt", text_bytes(3 << 20));
    put_file(dir, "two.txt", text_bytes(2 << 20) + "two");
    dir.write("arc.ox2", build_archive({.members = {stored("zero.c", "0\n")}}));
    Child first(dir.path(), {"-a", "arc", "one.txt"}, utc());
    Child second(dir.path(), {"-a", "arc", "two.txt"}, utc());
    RunResult a = first.finish();
    RunResult b = second.finish();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    // Either run may go first; sorting by name makes the result the same.
    EXPECT_EQ(names_of(dir.read("arc.ox2")),
              (std::vector<std::string>{"one.txt", "two.txt", "zero.c"}));
    EXPECT_TRUE(no_temporary_files(dir)) << dir.listing();
  }
}

// --- -m ---------------------------------------------------------------------------------

TEST(Add, MoveErasesExactlyTheFilesThatWentIn) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out_tail;  // after the member lines
    std::string err;
    std::vector<std::string> gone, kept;
  };
  // A file is erased only once it is in the archive: the refused one stays, and so does the
  // archive when it is named among the files, which is no error. Without names the messages show
  // "./", and src/x.c stays because -r is missing. With -r the files of src/sub go first and then
  // the emptied folder itself. src/empty gives a message that is not counted and stays, so src is
  // not empty and stays too.
  const Row rows[] = {
      {"two files", {"-q0", "-a", "-m", "arc", "b.c", "a.c"},
       "Erased \"a.c\".\nErased \"b.c\".\n", "", {"a.c", "b.c"}, {"big.bin", "src/x.c"}},
      {"a refused file stays", {"-q0", "-a", "-m", "arc", "a.c", "big.bin"},
       "Erased \"a.c\".\nArchive has   1 errors\n", "\abig.bin -- file too large\n", {"a.c"},
       {"big.bin"}},
      {"the archive named as a file stays", {"-q0", "-a", "-m", "arc", "a.c", "arc.ox2"},
       "Erased \"a.c\".\n", "", {"a.c"}, {"arc.ox2"}},
      {"a missing file", {"-q0", "-a", "-m", "arc", "a.c", "missing.c"},
       "Erased \"a.c\".\nArchive has   1 errors\n", "cannot access \"missing.c\".\n", {"a.c"}, {}},
      {"no names: the current folder", {"-q0", "-a", "-m", "arc"},
       "Erased \"./a.c\".\nErased \"./b.c\".\nArchive has   1 errors\n",
       "\a./big.bin -- file too large\n", {"a.c", "b.c"}, {"big.bin", "src/x.c", "arc.ox2"}},
      {"a directory with -r", {"-q0", "-a", "-m", "-r", "arc", "src"},
       "Erased \"src/sub/y.c\".\nErased \"src/sub\".\nErased \"src/x.c\".\n",
       "cannot open directory \"src/empty\"\n", {"src/x.c", "src/sub"}, {"src/", "src/empty/"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    put_file(dir, "a.c", "alpha\n");
    put_file(dir, "b.c", "beta\n");
    put_file(dir, "src/x.c", "x\n");
    put_file(dir, "src/sub/y.c", "y\n");
    dir.mkdir("src/empty");
    dir.write("big.bin", "");
    ASSERT_EQ(::truncate((dir / "big.bin").c_str(), 4294967296LL), 0);
    dir.write("arc.ox2", build_archive({}));
    RunResult r = run_ox2(dir.path(), row.args, utc());
    EXPECT_EQ(r.err, row.err);
    const std::string tail = row.out_tail;
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    // The member lines before this are covered by other tests, so only the end is compared. That
    // end also shows that erasing comes after the members and before the error count.
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    for (const std::string& name : row.gone) EXPECT_FALSE(dir.exists(name)) << name;
    for (const std::string& name : row.kept) EXPECT_TRUE(dir.exists(name)) << name;
    EXPECT_TRUE(dir.exists("arc.ox2"));
    // Guards against the worst outcome of a move: files erased while the archive holds nothing.
    EXPECT_FALSE(members_of(dir.read("arc.ox2")).empty());
  }
}

// -u may leave out a file that was named, and -m must follow what really went in and not the list
// of names. Erasing a.c would lose its contents, as the archive still holds the other version.
TEST(Add, UpdateWithMoveKeepsAFileThatDidNotGoIn) {
  Scratch dir;
  const std::string old_archive = build_archive(
      {.members = {stored("a.c", "old a\n", make_stamp(2001, 1, 1, 0, 0, 0)),
                   stored("b.c", "old b\n", make_stamp(1999, 1, 1, 0, 0, 0))}});
  dir.write("arc.ox2", old_archive);
  put_file(dir, "a.c", "new a\n");  // older than its member: not taken
  put_file(dir, "b.c", "new b\n");  // newer: replaces its member
  RunResult r = run_ox2(dir.path(), {"-q0", "-u", "-m", "arc", "a.c", "b.c"}, utc());
  // A file passed over by -u is not an error: it gets no line, and the status stays 0.
  EXPECT_EQ(r.out, "Update archive arc.ox2\n" + stored_line("b.c") + "Erased \"b.c\".\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(dir.exists("a.c"));
  EXPECT_FALSE(dir.exists("b.c"));
}

}  // namespace
}  // namespace ox2::test
