// The harness itself: a child's output, exit status and signals are seen as they are.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

TEST(Harness, CapturesStatusAndStreamsOfAShell) {
  Scratch dir;
  RunOptions options;
  options.binary = "/bin/sh";
  options.input = "in";
  RunResult r = run_ox2(dir.path(), {"-c", "cat; printf err >&2; exit 3"}, options);
  EXPECT_EQ(r.out, "in");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);
}

TEST(Harness, SeesTheSignalThatEndedAChild) {
  Scratch dir;
  RunOptions options;
  options.binary = "/bin/sh";
  options.keep_input_open = true;
  Child child(dir.path(), {"-c", "echo ready; exec cat"}, options);
  ASSERT_TRUE(child.wait_for_output("ready"));
  child.send(SIGKILL);
  RunResult r = child.finish();
  EXPECT_EQ(r.signal, SIGKILL);
}

// A child that never runs the program (a folder it cannot enter, a user it cannot become, a
// binary it cannot execute) fails the test and says why, whatever the test expects of it.
TEST(Harness, AChildThatCannotStartFailsTheTest) {
  Scratch dir;  // mode 0700: only its owner enters it
  dir.mkdir("sub");
  struct Row {
    const char* name;
    std::string cwd;
    std::string binary;
    int uid;
    int status;
    const char* says;
  };
  const Row rows[] = {
      {"a missing folder", dir / "none", "/bin/sh", -1, 126, "cannot enter"},
      {"a missing binary", dir.path(), dir / "no-such-program", -1, 127, "cannot execute"},
      // Root enters every folder, so root drops to "nobody"; anyone else cannot become root.
      geteuid() == 0
          ? Row{"a private folder as another user", dir / "sub", "/bin/sh", 65534, 126, "cannot enter"}
          : Row{"a user it cannot become", dir.path(), "/bin/sh", 0, 125, "cannot drop to uid 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.binary = row.binary;
    options.run_as_uid = row.uid;
    RunResult r;
    EXPECT_NONFATAL_FAILURE(r = run_ox2(row.cwd, {"-c", "exit 0"}, options), row.says);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.start_error.find(row.says), std::string::npos) << r.start_error;
  }
}

}  // namespace
}  // namespace ox2::test
