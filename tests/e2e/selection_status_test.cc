// A name given to -d, -x, -t or -p that selects nothing is told of and counted, and a path
// typed without -r is told that its last name alone selects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const Member a_txt = stored("a.txt", "alpha\n");
const Member sub_a = stored("sub/a.txt", "sub alpha\n");
const Member b_txt = stored("b.txt", "beta\n");

std::string arc() { return build_archive({.members = {a_txt, sub_a, b_txt}}); }

// One run of ox2 in a folder of its own that holds arc.ox2 and nothing else.
RunResult run_on_arc(const std::vector<std::string>& args) {
  Scratch dir;
  dir.write("arc.ox2", arc());
  return run_ox2(dir.path(), args, utc());
}

TEST(Honest, NamesThatSelectNothingAreReportedOncePerArchiveAndCounted) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const std::string none = " -- matches no member\n";
  const Row rows[] = {
      {"-t, a plain name", {"-t", "arc", "typo.txt"}, "\atypo.txt" + none, 1},
      {"-x, a pattern", {"-x", "arc", "*.c"}, "\a*.c" + none, 1},
      {"-p, one fits and one does not", {"-p", "arc", "b.txt", "nope"}, "\anope" + none, 1},
      {"-t, typed twice: told once", {"-t", "arc", "zz", "zz"}, "\azz" + none, 1},
      {"-t, two that fit nothing", {"-t", "arc", "q?", "zz"}, "\aq?" + none + "\azz" + none, 2},
      // "*" is taken first for every member; "b.txt" still fits one.
      {"-t, a later name fits a member an earlier pattern took", {"-t", "arc", "*", "b.txt"}, "", 0},
      {"-t, a pattern after a name that took the member", {"-t", "arc", "b.txt", "b*"}, "", 0},
      {"-t, no names: every member", {"-t", "arc"}, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = run_on_arc(row.args);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    if (row.status != 0) {
      EXPECT_NE(r.out.find("Archive has   " + std::to_string(row.status) + " errors\n"),
                std::string::npos) << r.out;
    }
  }
}

TEST(Honest, NamesAreToldOfInEachArchiveOfAWildcardName) {
  Scratch dir;
  dir.write("one.ox2", build_archive({.members = {a_txt}}));
  dir.write("two.ox2", build_archive({.members = {b_txt}}));
  RunResult r = run_ox2(dir.path(), {"-t", "*", "a.txt"}, utc());
  EXPECT_EQ(r.err, "\aa.txt -- matches no member\n");  // only two.ox2 lacks it
  EXPECT_EQ(r.status, 1);
}

TEST(Honest, ADeleteThatSelectsNothingLeavesTheArchiveAsItIs) {
  Scratch dir;
  // Bytes after the last member, which a rewrite would not carry over.
  const std::string bytes = arc() + std::string(7, '\0');
  dir.write("arc.ox2", bytes);
  dir.set_mtime("arc.ox2", y2k);
  struct stat before;
  ASSERT_EQ(::stat((dir / "arc.ox2").c_str(), &before), 0);
  RunResult r = run_ox2(dir.path(), {"-d", "arc", "nothing.txt"}, utc());
  EXPECT_EQ(r.out, "Archive has   1 errors\n");
  EXPECT_EQ(r.err, "\anothing.txt -- matches no member\n");
  EXPECT_EQ(r.status, 1);
  struct stat after;
  ASSERT_EQ(::stat((dir / "arc.ox2").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, y2k);
  EXPECT_EQ(dir.read("arc.ox2"), bytes);
  EXPECT_TRUE(no_temporary_files(dir));
}

TEST(Honest, APathWithoutRecurseIsToldItSelectsByItsLastName) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string warning;  // on standard output, before the members
    std::string err = "";
  };
  const std::string warned =
      "warning: sub/a.txt selects every member named a.txt (-r compares whole paths)\n";
  const Row rows[] = {
      {"-t", {"-t", "arc", "sub/a.txt"}, warned},
      {"-p", {"-p", "arc", "sub/a.txt"}, warned},
      {"-x", {"-x", "arc", "sub/a.txt"}, warned, "orvex: Making Directory sub\n"},
      {"-d", {"-d", "arc", "sub/a.txt"}, warned},
      {"typed twice, told once", {"-t", "arc", "sub/a.txt", "sub/a.txt"}, warned},
      {"with -r the whole path counts: nothing to tell", {"-t", "-r", "arc", "sub/a.txt"}, ""},
      {"no folder in the name", {"-t", "arc", "a.txt"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = run_on_arc(row.args);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, 0);
    const size_t at = r.out.find(row.warning);
    if (row.warning.empty()) {
      EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    } else {
      ASSERT_NE(at, std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(row.warning, at + 1), std::string::npos) << r.out;
    }
  }
  // Both members named a.txt went, as the warning said.
  Scratch dir;
  dir.write("arc.ox2", arc());
  RunResult d = run_ox2(dir.path(), {"-d", "arc", "sub/a.txt"}, utc());
  EXPECT_EQ(names_of(dir.read("arc.ox2")), std::vector<std::string>{"b.txt"});
}

}  // namespace
}  // namespace ox2::test
