// Output that cannot be written: -p into a pipe whose reader has gone stops the run with one
// write error; any other failed write of a member's output (-p into a full device, -x beyond the
// file-size limit) is reported once for the member, and never taken for damage of the archive.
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

TEST(Honest, AFailedOutputIsOneWriteErrorPerMemberAndNoCrcError) {
  struct Row {
    const char* name;
    std::string method;
    std::vector<std::string> args;
    bool to_full_device;  // -p into /dev/full; else -x under a file-size limit
    std::string err;
  };
  const std::string error = "\a -- write error\n\n";  // its name went to standard output
  const Row rows[] = {
      {"-p of stored members into a full device", "-q0", {"-p", "arc"}, true, error + error},
      {"-p of compressed members into a full device", "-q1", {"-p", "arc"}, true, error + error},
      {"-x of a stored member beyond the file-size limit", "-q0", {"-x", "-Oout", "arc", "big.txt"},
       false, error},
      {"-x of a compressed member beyond the file-size limit", "-q1",
       {"-x", "-Oout", "arc", "big.txt"}, false, error},
  };
  for (const Row& row : rows) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(row.name) + ", threads " + threads);
      Scratch dir;
      put_file(dir, "big.txt", random_bytes(200000, 3));
      put_file(dir, "next.txt", text_bytes(200000));
      ASSERT_EQ(run_ox2(dir.path(), {row.method, "-a", "arc", "big.txt", "next.txt"}, utc()).status, 0);
      dir.mkdir("out");
      RunOptions options = utc();
      options.env.emplace_back("OX2_THREADS", threads);
      RunResult r;
      if (row.to_full_device) {
        options.binary = "/bin/sh";
        std::string script = "exec \"$0\"";
        for (const std::string& arg : row.args) script += " " + arg;
        r = run_ox2(dir.path(), {"-c", script + " > /dev/full", ox2_binary()}, options);
      } else {
        options.file_size_limit = 4096;
        r = run_ox2(dir.path(), row.args, options);
      }
      EXPECT_EQ(r.err, row.err);  // no "CRC Error": the archive is whole
      const int errors = row.to_full_device ? 2 : 1;
      EXPECT_EQ(r.status, errors);
    }
  }
}

}  // namespace
}  // namespace ox2::test
