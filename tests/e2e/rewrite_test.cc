// -d, -C, -x with -m and the replacement itself end to end: which members go, the bytes that
// stay, the temporary files, and that the old archive survives every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

// The six characters a process's temporary names take from its 16-bit number.
std::string digits_for(unsigned number) {
  // Just the low 16 bits count, so a process id above 65535 wraps: 70000 becomes 4464 and gives
  // "01.560".
  number &= 0xFFFF;
  std::string d = "00.000";
  // Bit 15 becomes '3' or '0', bits 14 to 12 one octal digit, and bits 8 to 0 the three digits
  // after the dot. Bits 11 to 9 are dropped, so eight numbers share a name: 0x1234 gives "01.064",
  // and so does 0x1034.
  d[0] = number >= 0x8000 ? '3' : '0';
  d[1] = static_cast<char>('0' + (number >> 12 & 7));
  d[3] = static_cast<char>('0' + (number >> 6 & 7));
  d[4] = static_cast<char>('0' + (number >> 3 & 7));
  d[5] = static_cast<char>('0' + (number & 7));
  return d;
}

std::string deleted_line(const std::string& name, bool recurse = false) {
  return column(name, recurse) + "- deleted\n";
}

// sub_x and x share a base name and differ by folder, which is what separates a match with -r from
// one without. The order here is the archive order, and the expected output follows it.
const Member sub_x = stored("sub/x.c", "sub x\n");
const Member x = stored("x.c", "x\n");
const Member y = stored("y.c", "y\n");

TEST(Delete, RemovesTheSelectedMembers) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::vector<Member> left;
    std::string err = "";
    int status = 0;
  };
  const Row rows[] = {
      {"a base name without -r", {"-d", "arc", "x.c"},
       deleted_line("sub/x.c") + deleted_line("x.c"), {y}},
      {"a whole name with -r", {"-d", "-r", "arc", "x.c"}, deleted_line("x.c", true), {sub_x, y}},
      {"a pattern", {"-d", "arc", "*.c"},
       deleted_line("sub/x.c") + deleted_line("x.c") + deleted_line("y.c"), {}},
      {"a name that matches nothing", {"-d", "arc", "none.c"}, "Archive has   1 errors\n",
       {sub_x, x, y}, "\anone.c -- matches no member\n", 1},
      {"no names: nothing happens", {"-d", "arc"}, "", {sub_x, x, y}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    const std::string leading(300, '\x90');
    dir.write("arc.ox2", build_archive({.leading = leading, .members = {sub_x, x, y}}));
    RunResult r = run_ox2(dir.path(), row.args, utc());
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    expect_archive(dir, build_archive({.leading = leading, .members = row.left}));
  }
}

TEST(Delete, OnAMissingArchiveMakesAnEmptyOne) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input, out, comment;
  };
  const Row rows[] = {
      {"plain", {"-d", "arc", "x.c"}, "", "", ""},
      {"with a comment", {"-d", "-C", "arc", "x.c"}, "hello\n",
       "Enter comment. Ctrl/Z for end input.\n", "hello\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    RunOptions options = utc();
    options.input = row.input;
    RunResult r = run_ox2(dir.path(), row.args, options);
    // The archive is made, and the name that selected nothing in it is told of and counted.
    EXPECT_EQ(r.out, row.out + "Archive has   1 errors\n");
    EXPECT_EQ(r.err, "\ax.c -- matches no member\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("arc.ox2"), build_archive({.comment = row.comment}));
  }
}

TEST(Comment, IsWhatWasTypedUpTo2047Characters) {
  std::string long_input;
  for (int i = 0; i < 3000; ++i) long_input += static_cast<char>('a' + i % 26);
  for (int i = 40; i < 3000; i += 41) long_input[static_cast<size_t>(i)] = '\n';
  struct Row {
    const char* name;
    std::string input, comment;
  };
  const Row rows[] = {
      {"two lines", "first line\nsecond line\n", "first line\nsecond line\n"},
      {"an immediate end of input", "", ""},
      {"3,000 characters", long_input, long_input.substr(0, 2047)},
      {"a line longer than a piece", std::string(300, 'w'), std::string(300, 'w')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    dir.write("arc.ox2", build_archive({.comment = "old", .members = {x}}));
    RunOptions options = utc();
    options.input = row.input;
    RunResult r = run_ox2(dir.path(), {"-d", "-C", "arc", "none.c"}, options);
    // Only the comment changes; the name that selected nothing still counts.
    EXPECT_EQ(r.out, "old\nEnter comment. Ctrl/Z for end input.\nArchive has   1 errors\n");
    EXPECT_EQ(r.err, "\anone.c -- matches no member\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("arc.ox2"), build_archive({.comment = row.comment, .members = {x}}));
  }
}

TEST(Rewrite, TemporaryNamesComeFromTheProcessAndTheWorkFolder) {
  struct Row {
    const char* name;
    std::string work;    // -w argument, "" for none
    std::string folder;  // where the names must point
  };
  const Row rows[] = {
      {"beside the archive", "", "."},
      {"in the work folder", "work", "work"},
      {"a work folder with capitals", "Work Dir", "Work Dir"},
      {"a work name that is no folder", "plain", "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    dir.mkdir("work");
    dir.mkdir("Work Dir");
    dir.write("plain", "not a folder");
    dir.write("arc.ox2", build_archive({.members = {x, y}}));
    std::vector<std::string> args = {"-dv"};
    if (!row.work.empty()) args.push_back("-w" + row.work);
    args.insert(args.end(), {"arc", "x.c"});
    // The process is started and finished in two steps because its id, which the expected names
    // are made from, is needed here. The fresh folder holds no such names, so the first choice is
    // free.
    Child child(dir.path(), args, utc());
    const std::string digits = digits_for(static_cast<unsigned>(child.pid()));
    RunResult r = child.finish();
    EXPECT_EQ(r.status, 0);
    const std::string line = "temporary names is " + row.folder + "/oxa#" + digits + " and " +
                             row.folder + "/oxb#" + digits + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    expect_archive(dir, build_archive({.members = {y}}));
  }
}

TEST(Rewrite, KeepsTheArchivesPermissions) {
  Scratch dir;
  dir.write("arc.ox2", build_archive({.members = {x, y}}));
  ASSERT_EQ(::chmod((dir / "arc.ox2").c_str(), 0640), 0);
  RunResult r = run_ox2(dir.path(), {"-d", "arc", "x.c"}, utc());
  EXPECT_EQ(r.status, 0);
  struct stat status;
  ASSERT_EQ(::stat((dir / "arc.ox2").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// Every name a temporary file can have is taken by a link or a file of someone else's but one:
// the rewrite moves on to the free one, follows no link and removes nothing it did not make.
TEST(Rewrite, TemporaryFilesAreCreatedOnlyUnderFreeNames) {
  Scratch dir;
  dir.mkdir("shared");
  dir.write("victim", "precious");
  // Number 0xF1FF gives these digits. The loop leaves the oxa# name free for them but takes the
  // oxb# one too, so the rewrite has to manage with one temporary file.
  const std::string free_digits = "37.777";
  int planted = 0;
  for (unsigned n = 0; n < 0x10000; ++n) {
    if (n >> 9 & 7) continue;  // bits 11 to 9 do not show in a name
    const std::string d = digits_for(n);
    dir.write("shared/oxb#" + d, "someone else's");
    // The target is relative to shared/, so each link leads to the victim file. Writing through
    // one would overwrite that file, which the later read would show.
    if (d != free_digits && ::symlink("../victim", (dir / ("shared/oxa#" + d)).c_str()) == 0)
      ++planted;
  }
  // The loop visits 8,192 distinct names and tries to link all but one, so 8,191 links are
  // expected. Without this check, a file system that refuses links would let the test pass with
  // nothing planted.
  ASSERT_GT(planted, 8000);
  dir.write("arc.ox2", build_archive({.members = {x, y}}));
  RunResult r = run_ox2(dir.path(), {"-d", "-wshared", "arc", "x.c"}, utc());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("victim"), "precious");
  EXPECT_EQ(dir.read("arc.ox2"), build_archive({.members = {y}}));
  EXPECT_FALSE(dir.exists("shared/oxa#" + free_digits));
  EXPECT_TRUE(dir.exists("shared/oxb#" + free_digits));
  EXPECT_EQ(dir.read("shared/oxb#" + free_digits), "someone else's");
}

TEST(Rewrite, AWorkFolderOnAnotherFileSystemIsCopiedFrom) {
  struct stat here, shm;
  Scratch dir;
  // rename() cannot move a file between file systems, so the finished archive has to be copied
  // back. The device numbers must differ for the test to reach that path.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char work[] = "/dev/shm/ox2-work-XXXXXX";
  ASSERT_NE(::mkdtemp(work), nullptr);
  dir.write("arc.ox2", build_archive({.members = {x, y}}));
  RunResult r = run_ox2(dir.path(), {"-d", std::string("-w") + work, "arc", "x.c"}, utc());
  EXPECT_EQ(r.out, deleted_line("x.c"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_archive(dir, build_archive({.members = {y}}));
  // expect_archive looks only in the scratch folder. rmdir fails on a folder that is not empty, so
  // it both cleans up and checks the work folder.
  EXPECT_EQ(::rmdir(work), 0) << "a temporary file was left in " << work;
}

TEST(Rewrite, ADamagedArchiveIsNotReplacedByADelete) {
  Scratch dir;
  Member broken = stored("b.c", "bee\n");
  // The header sum covers the bytes from offset 6 and the magic lies at offset 4, so the sum stays
  // right and the magic alone is wrong.
  broken.magic = 0x1234;
  const std::string old_archive = build_archive({.members = {stored("a.c", "a\n"), broken, y}});
  dir.write("arc.ox2", old_archive);
  RunResult r = run_ox2(dir.path(), {"-d", "arc", "a.c"}, utc());
  // a.c comes before the damaged header, so its deletion is already reported when the error is
  // met; the report does not mean that the archive was replaced.
  EXPECT_EQ(r.out, deleted_line("a.c") + "Archive has   1 errors\n");
  EXPECT_EQ(r.err, "\aHeader magic error\narc.ox2 -- not changed\n");
  EXPECT_EQ(r.status, 1);
  expect_archive(dir, old_archive);
}

TEST(Rewrite, ATruncatedMemberIsNotCopiedAsIfWhole) {
  Scratch dir;
  std::string old_archive = build_archive({.members = {x, stored("z.c", std::string(5000, 'z'))}});
  // The cut removes the last 100 of z.c's 5,000 data bytes and leaves its header whole, so the
  // header still promises more data than there is.
  old_archive.resize(old_archive.size() - 100);
  dir.write("arc.ox2", old_archive);
  RunResult r = run_ox2(dir.path(), {"-d", "arc", "x.c"}, utc());
  EXPECT_GT(r.status, 0);
  EXPECT_NE(r.err.find("\a -- read error\n\n"), std::string::npos) << r.err;
  expect_archive(dir, old_archive);
}

TEST(Rewrite, AFailedWriteLeavesTheArchive) {
  Scratch dir;
  const std::string old_archive =
      build_archive({.members = {x, stored("z.c", random_bytes(50000, 9))}});
  dir.write("arc.ox2", old_archive);
  RunOptions options = utc();
  // The new archive would need over 50,000 bytes, so the limit stops the copy partway, and the old
  // archive must still be in place then.
  options.file_size_limit = 30000;
  RunResult r = run_ox2(dir.path(), {"-d", "arc", "x.c"}, options);
  EXPECT_GT(r.status, 0);
  EXPECT_NE(r.err.find("\a -- write error\n\n"), std::string::npos) << r.err;
  expect_archive(dir, old_archive);
}

// --- -x with -m ---------------------------------------------------------------------------

TEST(ExtractMove, DeletesOnlyWhatWasWritten) {
  struct Row {
    const char* name;
    std::vector<Member> members;
    std::string existing;  // a file already there under the first member's name ("" for none)
    std::string input;
    std::string out, err;
    int status;
    std::vector<std::string> left;
  };
  Member bad_crc = stored("a.c", "alpha\n");
  // The builder sums the header after putting this value in, so the header is valid and the check
  // of the extracted data is what fails.
  bad_crc.crc = 0x12345678;
  Member odd_method = stored("a.c", "alpha\n");
  odd_method.method = 2;
  const Member a = stored("a.c", "alpha\n");
  const Member b = stored("b.c", "beta\n");
  // A CRC error or an unknown method cancels the deletion for the whole archive, so b.c stays
  // although it was extracted well. A declined overwrite is no error: that member alone stays and
  // the other goes.
  const Row rows[] = {
      {"all written", {a, b}, "", "",
       "Extract archive arc.ox2\n" + column("a.c") + "  CRC OK\n" + column("b.c") +
           "  CRC OK\nNow deleting...\n" + deleted_line("a.c") + deleted_line("b.c"),
       "", 0, {}},
      {"a CRC error deletes nothing", {bad_crc, b}, "", "",
       "Extract archive arc.ox2\n" + column("a.c") + "  " + column("b.c") +
           "  CRC OK\nArchive has   1 errors\n",
       "\aCRC Error\n", 1, {"a.c", "b.c"}},
      {"a declined overwrite stays", {a, b}, "mine\n", "n\n",
       "Extract archive arc.ox2\na.c  overwrite? (Yes/No/All/SkipAll/Rename) " + column("b.c") +
           "  CRC OK\nNow deleting...\n" + deleted_line("b.c"),
       "", 0, {"a.c"}},
      {"an unknown method is counted and deletes nothing", {odd_method, b}, "", "",
       "Extract archive arc.ox2\n" + column("b.c") + "  CRC OK\nArchive has   1 errors\n",
       "orvex: Error : Sorry, Cannot Extract this method.\n", 1, {"a.c", "b.c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    const std::string old_archive = build_archive({.members = row.members});
    dir.write("arc.ox2", old_archive);
    if (!row.existing.empty()) dir.write("a.c", row.existing);
    RunOptions options = utc();
    options.input = row.input;
    RunResult r = run_ox2(dir.path(), {"-x", "-m", "arc"}, options);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    std::vector<Member> left;
    // Walking the members rather than the names keeps the expected archive in its original order.
    // With no names left, it is a global header alone.
    for (const Member& m : row.members)
      for (const std::string& name : row.left)
        if (m.name == name) left.push_back(m);
    expect_archive(dir, build_archive({.members = left}));
  }
}

}  // namespace
}  // namespace ox2::test
