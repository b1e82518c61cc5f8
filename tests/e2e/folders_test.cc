// -x making the folders a member's path needs, and what stands in the way of a member's file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

// Each missing folder is announced, the deepest first; a folder whose parent is missing too
// traces the making of that parent before the parent is announced.
TEST(Folders, EveryMissingFolderOfAPathIsAnnouncedAndTracedInTurn) {
  struct Case {
    std::vector<std::string> args;
    std::string traced;     // on standard output with -v
    std::string announced;  // on standard error
  } cases[] = {
      {{"-x", "-v", "arc"},
       "open with path file a/b/c.txt\nmake file a/b/c.txt\nmake file a/b\nc.txt ",
       "orvex: Making Directory a/b\norvex: Making Directory a\n"},
      {{"-x", "-v", "-Oout/deep", "arc"},
       "make file out/deep/a/b/c.txt\nmake file out/deep/a/b\nmake file out/deep/a\n"
       "make file out/deep\nc.txt ",
       "orvex: Making Directory out/deep/a/b\norvex: Making Directory out/deep/a\n"
       "orvex: Making Directory out/deep\norvex: Making Directory out\n"},
      {{"-x", "-v", "arc", "a/b/c.txt"}, "make file a/b/c.txt\nmake file a/b\nc.txt ",
       "orvex: Making Directory a/b\norvex: Making Directory a\n"},
  };
  const std::string bytes = build_archive({.members = {stored("a/b/c.txt", "hello\n")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    Scratch dir;
    dir.write("arc.ox2", bytes);
    RunResult r = run_ox2(dir.path(), c.args, utc());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.traced), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.announced), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Making Directory a/b/c.txt"), std::string::npos) << r.err;
  }
  // A folder that exists already is neither announced nor traced.
  Scratch dir;
  dir.write("arc.ox2", bytes);
  dir.mkdir("a");
  RunResult r = run_ox2(dir.path(), {"-x", "-v", "arc"}, utc());
  EXPECT_NE(r.out.find("make file a/b/c.txt\nc.txt "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "orvex: Making Directory a/b\n");
}

// A folder standing at a member's path: once every existing file is skipped it is skipped
// like them, with the skipped line; otherwise it is refused and counted.
TEST(Folders, AFolderAtAMembersPathAfterSkipAll) {
  struct Case {
    std::vector<std::string> args;
    std::string answers;
    int status;
    std::string out;  // what stands for the folder's member on standard output
    std::string err;
  } cases[] = {
      {{"-x", "arc"}, "s\n", 0, column("d") + "- skipped\n", ""},
      {{"-x", "arc"}, "n\n", 1, "", "d -- not a regular file, not written"},
      {{"-x", "-y", "arc"}, "", 1, "", "d -- not a regular file, not written"},
  };
  const std::string bytes =
      build_archive({.members = {stored("a", "new a\n"), stored("d", "new d\n")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " answers " + c.answers);
    Scratch dir;
    dir.write("arc.ox2", bytes);
    dir.write("a", "old a\n");
    dir.mkdir("d");
    RunOptions o = utc();
    o.input = c.answers;
    RunResult r = run_ox2(dir.path(), c.args, o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
}  // namespace ox2::test
