// The harness itself: a child's output, exit status and signals are seen as they are.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace ox2::test
