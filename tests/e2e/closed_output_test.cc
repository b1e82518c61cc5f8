// -p into a pipe whose reader has gone: one write error, never taken for damage of the archive,
// and the run stops there with a non-zero status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

TEST(Honest, PrintIntoAClosedPipeStopsWithOneWriteError) {
  struct Row {
    const char* name;
    std::string method;  // -q0 stores, -q1 compresses
    std::string threads;
  };
  const Row rows[] = {
      {"stored, one thread", "-q0", "1"},
      {"stored, several threads", "-q0", "4"},
      {"compressed, one thread", "-q1", "1"},
      {"compressed, several threads", "-q1", "4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    // Far more than a pipe holds, so that the reader is gone long before the member ends.
    put_file(dir, "big.txt", random_bytes(1 << 20, 7));
    put_file(dir, "next.txt", text_bytes(1 << 20));
    RunResult a = run_ox2(dir.path(), {row.method, "-a", "arc", "big.txt", "next.txt"}, utc());
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    // The reader takes one byte and goes; ox2's own status is kept in a file.
    RunOptions options = utc();
    options.binary = "/bin/sh";
    options.env.emplace_back("OX2_THREADS", row.threads);
    const std::string script =
        "{ \"$0\" -p arc; echo $? > status; } | head -c 1 > /dev/null";
    RunResult r = run_ox2(dir.path(), {"-c", script, ox2_binary()}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "\abig.txt -- write error: standard output is closed\n");
    EXPECT_EQ(dir.read("status"), "1\n");
  }
}

}  // namespace
}  // namespace ox2::test
