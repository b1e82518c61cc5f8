// -x, -t and -p through the real binary: the console, the files left behind and the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const std::string question = "  overwrite? (Yes/No/All/SkipAll/Rename) ";
const std::string x_title = "Extract archive arc.ox2\n";
const std::string t_title = "Testing archive arc.ox2\n";

// The narrow name column: the base name padded to 16 characters.
std::string column(const std::string& base) { return base + std::string(16 - base.size(), ' '); }
std::string ok(const std::string& base) { return column(base) + "  CRC OK\n"; }
std::string skipped(const std::string& base) { return column(base) + "- skipped\n"; }

Member stored(const std::string& name, const std::string& data, uint16_t mode = 0100644) {
  Member m;
  m.name = name;
  m.data = data;
  m.mode = mode;
  return m;
}

Member directory(const std::string& name, uint16_t mode = 040755) {
  Member m;
  m.name = name;
  m.flags = 0x80;
  m.mode = mode;
  return m;
}

Member with_method(Member m, uint8_t method) {
  m.method = method;
  return m;
}

Member with_kind(Member m, uint8_t kind) {
  m.name_kind = kind;
  return m;
}

// A stored member whose data no longer fits its crc, as after one flipped byte.
Member flipped(const std::string& name, const std::string& data) {
  Member m = stored(name, data);
  std::string original = data;
  original[0] ^= 0x20;
  m.crc = crc32_of(original);
  return m;
}

struct Case {
  const char* name;
  std::vector<Member> members;
  std::vector<std::pair<std::string, std::string>> before;  // "x/" makes a folder
  std::vector<std::string> args;                            // the archive is arc.ox2
  std::string input;
  std::string out;
  std::string err;
  int status;
  std::string listing;  // everything in the folder afterwards
  std::vector<std::pair<std::string, std::string>> after;  // file contents afterwards
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string archive = build_archive({.members = c.members});
    dir.write("arc.ox2", archive);
    for (const auto& [name, bytes] : c.before) {
      if (name.back() == '/')
        dir.mkdir(name);
      else
        dir.write(name, bytes);
    }
    RunOptions options;
    options.env = {{"TZ", "UTC0"}};
    options.input = c.input;
    RunResult r = run_ox2(dir.path(), c.args, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir.listing(), c.listing);
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(dir.read(name), bytes) << name;
    EXPECT_EQ(dir.read("arc.ox2"), archive);
  }
}

TEST(Extract, MembersDirectoriesAndVerdicts) {
  run_cases({
      {"-t tests every member and writes nothing",
       {stored("a.txt", "hello"), stored("empty", ""), stored("sub/b.txt", "bee")},
       {},
       {"-t", "arc"},
       "",
       t_title + ok("a.txt") + ok("empty") + ok("b.txt"),
       "",
       0,
       "arc.ox2\n",
       {}},
      {"-x writes each member",
       {stored("a.txt", "hello"), stored("empty", "")},
       {},
       {"-x", "arc"},
       "",
       x_title + ok("a.txt") + ok("empty"),
       "",
       0,
       "a.txt\narc.ox2\nempty\n",
       {{"a.txt", "hello"}, {"empty", ""}}},
      {"missing directories are made from the top down",
       {stored("a/b/c.txt", "deep")},
       {},
       {"-x", "arc"},
       "",
       x_title + ok("c.txt"),
       "orvex: Making Directory a/b\norvex: Making Directory a\n",
       0,
       "a/\na/b/\na/b/c.txt\narc.ox2\n",
       {{"a/b/c.txt", "deep"}}},
      {"only the missing directory is made",
       {stored("a/b/c.txt", "deep")},
       {{"a/", ""}},
       {"-x", "arc"},
       "",
       x_title + ok("c.txt"),
       "orvex: Making Directory a/b\n",
       0,
       "a/\na/b/\na/b/c.txt\narc.ox2\n",
       {{"a/b/c.txt", "deep"}}},
      {"file arguments select members",
       {stored("a.txt", "hello"), stored("b.c", "int"), stored("d/e.c", "x")},
       {},
       {"-x", "arc", "*.c"},
       "",
       x_title + ok("b.c") + ok("e.c"),
       "orvex: Making Directory d\n",
       0,
       "arc.ox2\nb.c\nd/\nd/e.c\n",
       {{"b.c", "int"}, {"d/e.c", "x"}}},
      {"directory members are made; one that exists is left alone",
       {directory("d/"), directory("e/"), directory("g/h")},
       {{"e/", ""}},
       {"-x", "arc"},
       "",
       x_title,
       "orvex: Making Directory d\norvex: Making Directory g\n",
       0,
       "arc.ox2\nd/\ne/\ng/\n",
       {}},
      {"a file in the way of a folder refuses the members below it, counted",
       {directory("f/"), stored("f/x", "in f")},
       {{"f", "a file"}},
       {"-x", "arc"},
       "",
       x_title + "Archive has   2 errors\n",
       "\af/ -- link or non-folder in its path, not written\n"
       "\af/x -- link or non-folder in its path, not written\n",
       2,
       "arc.ox2\nf\n",
       {{"f", "a file"}}},
      {"-t and -p pass directory members by",
       {directory("d/"), stored("d/x", "x")},
       {},
       {"-t", "arc"},
       "",
       t_title + ok("x"),
       "",
       0,
       "arc.ox2\n",
       {}},
      {"a file member whose path is a directory is not written, counted",
       {stored("d", "data")},
       {{"d/", ""}},
       {"-x", "arc"},
       "",
       x_title + "Archive has   1 errors\n",
       "\ad -- not a regular file, not written\n",
       1,
       "arc.ox2\nd/\n",
       {}},
      {"other kinds of member leave what stands at their path untouched",
       {stored("dev", "", 020644), stored("link", "target", 0120777)},
       {{"dev", "mine"}},
       {"-x", "-y", "arc"},
       "",
       x_title,
       "",
       0,
       "arc.ox2\ndev\n",
       {{"dev", "mine"}}},
      {"an unknown method is reported, skipped and counted",
       {with_method(stored("a.txt", "??"), 2), stored("b.txt", "bee")},
       {},
       {"-x", "arc"},
       "",
       x_title + ok("b.txt") + "Archive has   1 errors\n",
       "orvex: Error : Sorry, Cannot Extract this method.\n",
       1,
       "arc.ox2\nb.txt\n",
       {{"b.txt", "bee"}}},
      {"an unknown method under -t: the member is not tested, counted",
       {with_method(stored("a.txt", "??"), 7), stored("b.txt", "bee")},
       {},
       {"-t", "arc"},
       "",
       t_title + ok("b.txt") + "Archive has   1 errors\n",
       "orvex: Error : Sorry, Cannot Extract this method.\n",
       1,
       "arc.ox2\n",
       {}},
      {"a flipped byte: CRC Error, counted, the file still written",
       {flipped("a.txt", "hello"), stored("b.txt", "bee")},
       {},
       {"-x", "arc"},
       "",
       x_title + column("a.txt") + "  " + ok("b.txt") + "Archive has   1 errors\n",
       "\aCRC Error\n",
       1,
       "a.txt\narc.ox2\nb.txt\n",
       {{"a.txt", "hello"}}},
      {"a flipped byte under -t",
       {stored("a.txt", "hello"), flipped("b.txt", "bee"), flipped("c.txt", "sea")},
       {},
       {"-t", "arc"},
       "",
       t_title + ok("a.txt") + column("b.txt") + "  " + column("c.txt") + "  " +
           "Archive has   2 errors\n",
       "\aCRC Error\n\aCRC Error\n",
       2,
       "arc.ox2\n",
       {}},
      {"-p: separators, path, name column, data and verdict",
       {stored("a.txt", "hello\n"), stored("sub/b.txt", "bee"), flipped("c", "sea")},
       {},
       {"-p", "arc"},
       "",
       "::::::::\na.txt\n::::::::\n" + column("a.txt") + "  hello\nCRC OK\n" +
           "::::::::\nsub/b.txt\n::::::::\n" + column("b.txt") + "  beeCRC OK\n" +
           "::::::::\nc\n::::::::\n" + column("c") + "  sea" + "Archive has   1 errors\n",
       "\aCRC Error\n",
       1,
       "arc.ox2\n",
       {}},
      {"-r widens the column to the whole path",
       {stored("sub/b.txt", "bee")},
       {},
       {"-t", "-r", "arc"},
       "",
       t_title + "sub/b.txt" + std::string(31, ' ') + "  CRC OK\n",
       "",
       0,
       "arc.ox2\n",
       {}},
  });
}

TEST(Extract, OverwriteQuestion) {
  const std::vector<Member> ab = {stored("a.txt", "new a"), stored("b.txt", "new b"),
                                  stored("c.txt", "new c")};
  const std::vector<std::pair<std::string, std::string>> old_ab = {
      {"a.txt", "old a, and longer than the member"}, {"b.txt", "old b"}};
  const std::string listing = "a.txt\narc.ox2\nb.txt\nc.txt\n";
  run_cases({
      {"Yes: the longer file holds exactly the member",
       ab, old_ab, {"-x", "arc"}, "y\nY\n",
       x_title + "a.txt" + question + ok("a.txt") + "b.txt" + question + ok("b.txt") +
           ok("c.txt"),
       "", 0, listing,
       {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}}},
      {"No: that file only is kept, with no line",
       ab, old_ab, {"-x", "arc"}, "n\ny\n",
       x_title + "a.txt" + question + "b.txt" + question + ok("b.txt") + ok("c.txt"),
       "", 0, listing,
       {{"a.txt", "old a, and longer than the member"}, {"b.txt", "new b"}}},
      {"All: no more questions",
       ab, old_ab, {"-x", "arc"}, "a\n",
       x_title + "a.txt" + question + ok("a.txt") + ok("b.txt") + ok("c.txt"),
       "", 0, listing,
       {{"a.txt", "new a"}, {"b.txt", "new b"}}},
      {"SkipAll: this and every later existing file are skipped",
       ab, old_ab, {"-x", "arc"}, "S\n",
       x_title + "a.txt" + question + skipped("a.txt") + skipped("b.txt") + ok("c.txt"),
       "", 0, listing,
       {{"a.txt", "old a, and longer than the member"}, {"b.txt", "old b"}, {"c.txt", "new c"}}},
      {"Rename: written under the new name",
       {stored("a.txt", "new a")}, {{"a.txt", "old a"}}, {"-x", "arc"}, "r\nnew.txt\n",
       x_title + "a.txt" + question + "new name: " + ok("new.txt"),
       "", 0, "a.txt\narc.ox2\nnew.txt\n",
       {{"a.txt", "old a"}, {"new.txt", "new a"}}},
      {"Rename onto an existing name asks again for it",
       {stored("a.txt", "new a")}, {{"a.txt", "old a"}, {"new.txt", "old new"}}, {"-x", "arc"},
       "R\nnew.txt\ny\n",
       x_title + "a.txt" + question + "new name: " + "new.txt" + question + ok("new.txt"),
       "", 0, "a.txt\narc.ox2\nnew.txt\n",
       {{"a.txt", "old a"}, {"new.txt", "new a"}}},
      {"Rename into a missing directory makes it",
       {stored("a.txt", "new a")}, {{"a.txt", "old a"}}, {"-x", "arc"}, "r\nkeep/a.txt\n",
       x_title + "a.txt" + question + "new name: " + ok("a.txt"),
       "orvex: Making Directory keep\n", 0, "a.txt\narc.ox2\nkeep/\nkeep/a.txt\n",
       {{"a.txt", "old a"}, {"keep/a.txt", "new a"}}},
      {"Rename with -O: the new name is not put under the output directory",
       {stored("a.txt", "new a")}, {{"out/a.txt", "old a"}}, {"-x", "-Oout", "arc"},
       "r\nnew.txt\n",
       x_title + "out/a.txt" + question + "new name: " + ok("new.txt"),
       "", 0, "arc.ox2\nnew.txt\nout/\nout/a.txt\n",
       {{"out/a.txt", "old a"}, {"new.txt", "new a"}}},
      {"an answer longer than 9 characters: the rest answers the next question",
       ab, old_ab, {"-x", "arc"}, "nxxxxxxxxyes\n",
       x_title + "a.txt" + question + "b.txt" + question + ok("b.txt") + ok("c.txt"),
       "", 0, listing,
       {{"a.txt", "old a, and longer than the member"}, {"b.txt", "new b"}}},
      {"a 9-character answer leaves its line feed, an empty answer asks again",
       ab, old_ab, {"-x", "arc"}, "yesyesyes\nn\n",
       x_title + "a.txt" + question + ok("a.txt") + "b.txt" + question + "b.txt" + question +
           ok("c.txt"),
       "", 0, listing,
       {{"a.txt", "new a"}, {"b.txt", "old b"}}},
      {"an unknown answer asks again",
       {stored("a.txt", "new a")}, {{"a.txt", "old a"}}, {"-x", "arc"}, "q\n?\ny\n",
       x_title + "a.txt" + question + "a.txt" + question + "a.txt" + question + ok("a.txt"),
       "", 0, "a.txt\narc.ox2\n", {{"a.txt", "new a"}}},
      // The end of input ends the question's line and answers SkipAll; each file left
      // unwritten for it counts, so the status says that not everything came out.
      {"the end of input skips the rest, and each file skipped counts",
       ab, old_ab, {"-x", "arc"}, "",
       x_title + "a.txt" + question + "\n" + skipped("a.txt") + skipped("b.txt") + ok("c.txt") +
           "Archive has   2 errors\n",
       "", 2, listing,
       {{"a.txt", "old a, and longer than the member"}, {"b.txt", "old b"}}},
      {"No, then the end of input at the next question",
       ab, old_ab, {"-x", "arc"}, "n\n",
       x_title + "a.txt" + question + "b.txt" + question + "\n" + skipped("b.txt") + ok("c.txt") +
           "Archive has   1 errors\n",
       "", 1, listing,
       {{"a.txt", "old a, and longer than the member"}, {"b.txt", "old b"}}},
      {"an answer without a line feed before the end of input",
       {stored("a.txt", "new a")}, {{"a.txt", "old a"}}, {"-x", "arc"}, "y",
       x_title + "a.txt" + question + ok("a.txt"),
       "", 0, "a.txt\narc.ox2\n", {{"a.txt", "new a"}}},
      {"the end of input instead of a new name skips it, and counts",
       {stored("a.txt", "new a")}, {{"a.txt", "old a"}}, {"-x", "arc"}, "r\n",
       x_title + "a.txt" + question + "new name: \n" + skipped("a.txt") + "Archive has   1 errors\n",
       "", 1, "a.txt\narc.ox2\n", {{"a.txt", "old a"}}},
      {"-y overwrites without asking",
       ab, old_ab, {"-x", "-y", "arc"}, "n\nn\n",
       x_title + ok("a.txt") + ok("b.txt") + ok("c.txt"),
       "", 0, listing,
       {{"a.txt", "new a"}, {"b.txt", "new b"}}},
      {"-t and -p never ask",
       ab, old_ab, {"-t", "arc"}, "",
       t_title + ok("a.txt") + ok("b.txt") + ok("c.txt"),
       "", 0, "a.txt\narc.ox2\nb.txt\n",
       {{"a.txt", "old a, and longer than the member"}}},
  });
}

TEST(Extract, OutputDirectory) {
  run_cases({
      {"-O out: out/a.txt is written, a.txt here is left, d/ is made under out too",
       {stored("a.txt", "member"), directory("d/")},
       {{"a.txt", "here"}, {"out/", ""}},
       {"-x", "-Oout", "arc"},
       "",
       x_title + ok("a.txt"),
       "orvex: Making Directory out/d\n",
       0,
       "a.txt\narc.ox2\nout/\nout/a.txt\nout/d/\n",
       {{"a.txt", "here"}, {"out/a.txt", "member"}}},
      {"a missing output directory is made",
       {stored("sub/a.txt", "member")},
       {},
       {"-x", "-Onew", "arc"},
       "",
       "Warning: output directory not exist -- new\n" + x_title + ok("a.txt"),
       "orvex: Making Directory new/sub\norvex: Making Directory new\n",
       0,
       "arc.ox2\nnew/\nnew/sub/\nnew/sub/a.txt\n",
       {{"new/sub/a.txt", "member"}}},
      {"the output directory is used as typed",
       {stored("a.txt", "member")},
       {{"Out/", ""}},
       {"-x", "-OOut", "arc"},
       "",
       x_title + ok("a.txt"),
       "",
       0,
       "Out/\nOut/a.txt\narc.ox2\n",
       {{"Out/a.txt", "member"}}},
      {"the question names the path under the output directory",
       {stored("a.txt", "member")},
       {{"out/a.txt", "old"}},
       {"-x", "-Oout", "arc"},
       "n\n",
       x_title + "out/a.txt" + question,
       "",
       0,
       "arc.ox2\nout/\nout/a.txt\n",
       {{"out/a.txt", "old"}}},
  });
}

TEST(Extract, RefusedNames) {
  const std::vector<Member> hostile = {
      stored("../x", "up"),          stored("/x", "root"),
      stored("c:x", "drive"),        stored("a/../../y", "up twice"),
      with_kind(stored("..\\z", "backslashes"), 1),
      stored("", "no name"),         stored(".", "dot"),
      stored("./", "dot slash"),     directory("../d/"),
      stored("sub/..", "up at the end")};
  run_cases({
      {"-x shows each as skipped, writes nothing and counts each",
       hostile,
       {},
       {"-x", "-y", "arc"},
       "",
       x_title + skipped("x") + skipped("x") + skipped("c:x") + skipped("y") + skipped("z") +
           skipped("") + skipped(".") + skipped("") + skipped("") + skipped("..") +
           "Archive has  10 errors\n",
       "",
       10,
       "arc.ox2\n",
       {}},
      {"-t tests them as usual",
       hostile,
       {},
       {"-t", "arc"},
       "",
       t_title + ok("x") + ok("x") + ok("c:x") + ok("y") + ok("z") + ok("") + ok(".") + ok("") +
           ok(".."),
       "",
       0,
       "arc.ox2\n",
       {}},
      {"a member named like the archive is skipped, even with -y",
       {stored("arc.ox2", "not the archive"), stored("./arc.ox2", "nor this")},
       {},
       {"-x", "-y", "arc"},
       "",
       x_title + skipped("arc.ox2") + skipped("arc.ox2"),
       "",
       0,
       "arc.ox2\n",
       {}},
      {"a member named like the archive may still go to the output directory",
       {stored("arc.ox2", "inner")},
       {{"out/", ""}},
       {"-x", "-Oout", "arc"},
       "",
       x_title + ok("arc.ox2"),
       "",
       0,
       "arc.ox2\nout/\nout/arc.ox2\n",
       {{"out/arc.ox2", "inner"}}},
  });
}

TEST(Extract, RenamingOntoTheArchiveIsRefused) {
  run_cases({{"the new name is the archive",
              {stored("a.txt", "new a")},
              {{"a.txt", "old a"}},
              {"-x", "arc"},
              "r\narc.ox2\n",
              x_title + "a.txt" + question + "new name: " + skipped("a.txt"),
              "",
              0,
              "a.txt\narc.ox2\n",
              {{"a.txt", "old a"}}}});
}

int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

TEST(Extract, TimesAndModes) {
  struct Row {
    const char* name;
    uint16_t mode;
    mode_t expected;  // permission bits of the extracted file
  };
  const Row rows[] = {
      {"rw", 0100644, 0644},           {"read-only", 0100444, 0444},
      {"executable", 0100755, 0755},   {"set-user-id", 0104755, 0755},
      {"set-group-id", 0102755, 0755}, {"sticky", 0101777, 0777},
      {"owner only", 0100600, 0600},   {"read-only, owner only", 0100400, 0400},
  };
  const int64_t when = utc_seconds(2001, 2, 3, 4, 5, 6);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool existing : {false, true}) {
      Scratch dir;
      Member m = stored("f.txt", "data");
      m.mode = row.mode;
      m.stamp = make_stamp(2001, 2, 3, 4, 5, 6);
      dir.write("arc.ox2", build_archive({.members = {m}}));
      if (existing) dir.write("f.txt", "an older, longer file");
      RunOptions options;
      options.env = {{"TZ", "UTC0"}};
      RunResult r = run_ox2(dir.path(), {"-x", "-y", "arc"}, options);
      EXPECT_EQ(r.out, x_title + ok("f.txt"));
      EXPECT_EQ(r.status, 0);
      // The times first: reading the file moves its access time.
      struct stat status;
      ASSERT_EQ(stat((dir / "f.txt").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, row.expected);
      EXPECT_EQ(status.st_mtime, when);
      EXPECT_EQ(status.st_atime, when);
      EXPECT_EQ(dir.read("f.txt"), "data");
    }
  }
}

TEST(Extract, TimesFollowTheTimeZone) {
  Scratch dir;
  Member m = stored("f.txt", "data");
  m.stamp = make_stamp(2001, 7, 3, 4, 5, 6);  // daylight saving time five hours west
  dir.write("arc.ox2", build_archive({.members = {m}}));
  RunOptions options;
  options.env = {{"TZ", "EST5EDT"}};
  RunResult r = run_ox2(dir.path(), {"-x", "arc"}, options);
  EXPECT_EQ(r.status, 0);
  struct stat status;
  ASSERT_EQ(stat((dir / "f.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, utc_seconds(2001, 7, 3, 8, 5, 6));
}

TEST(Extract, DirectoryModesKeepTheOwnersAccess) {
  Scratch dir;
  Member d = directory("ro/", 040555);
  d.stamp = make_stamp(1999, 1, 1, 0, 0, 0);
  dir.write("arc.ox2", build_archive({.members = {d, stored("ro/x.txt", "inside", 0100444)}}));
  RunOptions options;
  options.env = {{"TZ", "UTC0"}};
  RunResult r = run_ox2(dir.path(), {"-x", "arc"}, options);
  EXPECT_EQ(r.out, x_title + ok("x.txt"));
  EXPECT_EQ(r.err, "orvex: Making Directory ro\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("ro/x.txt"), "inside");
  struct stat status;
  ASSERT_EQ(stat((dir / "ro").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dir / "ro/x.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0444u);
}

// The answer All or SkipAll holds for every archive that a wildcard archive name matches: one
// question in all. The archives come in the folder's order, so the checks do not depend on it.
TEST(Extract, AnAnswerHoldsForEveryArchiveOfAWildcardName) {
  struct Row {
    const char* name;
    std::string input;
    std::string left;  // x.txt afterwards
    size_t skipped_lines;
  };
  for (const Row& row : {Row{"All", "a\n", "new", 0}, Row{"SkipAll", "s\n", "old", 2}}) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    dir.write("one.ox2", build_archive({.members = {stored("x.txt", "new")}}));
    dir.write("two.ox2", build_archive({.members = {stored("x.txt", "new")}}));
    dir.write("x.txt", "old");
    RunOptions options;
    options.input = row.input;
    RunResult r = run_ox2(dir.path(), {"-x", "*.ox2"}, options);
    auto count = [&](const std::string& text) {
      size_t n = 0;
      for (size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count(question), 1u) << r.out;
    EXPECT_EQ(count("- skipped\n"), row.skipped_lines) << r.out;
    EXPECT_EQ(count("Extract archive "), 2u) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("x.txt"), row.left);
  }
}

TEST(Extract, InterruptAtTheQuestionEndsTheRun) {
  Scratch dir;
  dir.write("arc.ox2", build_archive({.members = {stored("a.txt", "new a"), stored("b", "b")}}));
  dir.write("a.txt", "old a");
  RunOptions options;
  options.keep_input_open = true;
  Child child(dir.path(), {"-x", "arc"}, options);
  ASSERT_TRUE(child.wait_for_output(question));
  child.send(SIGINT);
  RunResult r = child.finish();
  EXPECT_EQ(r.out, x_title + "a.txt" + question);
  EXPECT_EQ(r.err, "orvex: \aError : Interrupted!\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("a.txt"), "old a");
  EXPECT_EQ(dir.listing(), "a.txt\narc.ox2\n");
}

// -x -m removes from the archive exactly the members that were written.
TEST(Extract, MoveDeletesOnlyWhatWasWritten) {
  struct Row {
    const char* name;
    std::vector<Member> members;
    std::vector<std::pair<std::string, std::string>> before;
    std::string input;
    std::string out;
    std::string err;
    int status;
    std::vector<int> kept;  // indexes of the members left in the archive
  };
  const Member a = stored("a.txt", "aaa"), b = stored("b.txt", "bbb"), d = directory("d/");
  const Row rows[] = {
      {"everything written",
       {a, b, d}, {}, "",
       x_title + ok("a.txt") + ok("b.txt") + "Now deleting...\n" + column("a.txt") +
           "- deleted\n" + column("b.txt") + "- deleted\n" + column("") + "- deleted\n",
       "orvex: Making Directory d\n", 0, {}},
      {"a declined member stays",
       {a, b}, {{"a.txt", "old"}}, "n\n",
       x_title + "a.txt" + question + ok("b.txt") + "Now deleting...\n" + column("b.txt") +
           "- deleted\n",
       "", 0, {0}},
      {"a skipped member stays",
       {a, b}, {{"a.txt", "old"}}, "s\n",
       x_title + "a.txt" + question + skipped("a.txt") + ok("b.txt") + "Now deleting...\n" +
           column("b.txt") + "- deleted\n",
       "", 0, {0}},
      {"after a refused name or an unknown method nothing is deleted",
       {a, b, stored("../up", "u"), with_method(stored("m2", "??"), 2)}, {}, "",
       x_title + ok("a.txt") + ok("b.txt") + skipped("up") + "Archive has   2 errors\n",
       "orvex: Error : Sorry, Cannot Extract this method.\n", 2, {0, 1, 2, 3}},
      {"after a folder that cannot be made nothing is deleted",
       {d, b}, {{"d", "file"}}, "",
       x_title + ok("b.txt") + "Archive has   1 errors\n",
       "\ad/ -- link or non-folder in its path, not written\n", 1, {0, 1}},
      {"after a CRC error nothing is deleted",
       {a, flipped("b.txt", "bbb")}, {}, "",
       x_title + ok("a.txt") + column("b.txt") + "  " + "Archive has   1 errors\n",
       "\aCRC Error\n", 1, {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    dir.write("arc.ox2", build_archive({.members = row.members}));
    for (const auto& [name, bytes] : row.before) dir.write(name, bytes);
    RunOptions options;
    options.input = row.input;
    RunResult r = run_ox2(dir.path(), {"-x", "-m", "arc"}, options);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    Archive left;
    for (int i : row.kept) left.members.push_back(row.members[static_cast<size_t>(i)]);
    EXPECT_EQ(dir.read("arc.ox2"), build_archive(left));
  }
}

// Compressed members made by ox2 itself, decoded by -t, -x and -p.
class Compressed : public ::testing::Test {
 protected:
  void SetUp() override {
    // 100000 bytes of text: decoded in pieces of 32768, so three progress figures appear.
    uint32_t seed = 12345;
    while (data_.size() < 100000) {
      seed = seed * 1103515245 + 12345;
      data_ += "word" + std::to_string((seed >> 16) % 500) + ((seed & 0x100) ? " " : "\n");
    }
    data_.resize(100000);
    dir_.write("big.txt", data_);
    RunResult r = run_ox2(dir_.path(), {"-a", "arc", "big.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::remove((dir_ / "big.txt").c_str());
    archive_ = dir_.read("arc.ox2");
    // No comment: the local header starts at 6; a kind 2 header is 33 + n bytes.
    ASSERT_GT(archive_.size(), 6u + 33 + 7);
    ASSERT_EQ(archive_[6 + 6], 1) << "the member was not compressed";
    packed_ = archive_.substr(6 + 33 + 7);
  }

  // The member rebuilt with its packed bytes, with a changed crc or data.
  std::string rebuilt(uint32_t crc_change, size_t flip_at = std::string::npos) const {
    Member m;
    m.method = 1;
    m.name = "big.txt";
    m.size = static_cast<uint32_t>(data_.size());
    m.crc = crc32_of(data_) ^ crc_change;
    m.data = packed_;
    if (flip_at != std::string::npos) m.data[flip_at] ^= 0x10;
    std::string bytes = build_archive({.members = {m}});
    return bytes;
  }

  static std::string progress(const char* figure) { return std::string(figure) + "\b\b\b\b\b"; }

  Scratch dir_;
  std::string data_, archive_, packed_;
};

TEST_F(Compressed, TestExtractAndPrint) {
  const std::string line = column("big.txt") + "  " + progress("32.7%") + progress("65.5%") +
                           progress("98.3%") + "CRC OK\n";
  RunResult t = run_ox2(dir_.path(), {"-t", "arc"});
  EXPECT_EQ(t.out, t_title + line);
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(dir_.listing(), "arc.ox2\n");

  RunResult x = run_ox2(dir_.path(), {"-x", "arc"});
  EXPECT_EQ(x.out, x_title + line);
  EXPECT_EQ(x.err, "");
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(dir_.read("big.txt"), data_);

  RunResult p = run_ox2(dir_.path(), {"-p", "arc"});
  EXPECT_EQ(p.out, "::::::::\nbig.txt\n::::::::\n" + column("big.txt") + "  " +
                       data_.substr(0, 32768) + progress("32.7%") + data_.substr(32768, 32768) +
                       progress("65.5%") + data_.substr(65536, 32768) + progress("98.3%") +
                       data_.substr(98304) + "CRC OK\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
}

TEST_F(Compressed, CrcMismatch) {
  dir_.write("arc.ox2", rebuilt(1));
  RunResult t = run_ox2(dir_.path(), {"-t", "arc"});
  EXPECT_EQ(t.out, t_title + column("big.txt") + "  " + progress("32.7%") + progress("65.5%") +
                       progress("98.3%") + "Archive has   1 errors\n");
  EXPECT_EQ(t.err, "\aCRC Error\n");
  EXPECT_EQ(t.status, 1);
}

TEST_F(Compressed, FlippedPackedBytes) {
  for (size_t at : {packed_.size() / 4, packed_.size() / 2}) {
    SCOPED_TRACE(at);
    dir_.write("arc.ox2", rebuilt(0, at));
    RunResult t = run_ox2(dir_.path(), {"-t", "arc"});
    EXPECT_EQ(t.out.rfind(t_title + column("big.txt") + "  ", 0), 0u) << t.out;
    EXPECT_EQ(t.err, "\aCRC Error\n");
    EXPECT_EQ(t.status, 1);
    EXPECT_FALSE(t.timed_out);
  }
}

}  // namespace
}  // namespace ox2::test
