// Bounded memory: extraction keeps nothing per member, and running out of memory anywhere ends
// with the fatal message and status 1, never with an abort.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/sanitizers.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {


// An archive of `count` directory members that all name the same folder: extracting it makes
// one folder and touches it `count` times, so the run is quick however many members there are.
std::string many_directory_members(size_t count) {
  Member d;
  d.name = "d/";
  d.flags = 0x80;
  d.mode = 040755;
  const std::string one = local_header_bytes(d);
  std::string bytes = global_header_bytes("");
  bytes.reserve(bytes.size() + count * one.size());
  for (size_t i = 0; i < count; ++i) bytes += one;
  return bytes;
}

// One thread in 6 MiB of address space; sixteen, whose stacks alone take more, in 48 MiB: the
// members in flight are bounded, and nothing grows with the number of members.
TEST(Limits, ExtractionKeepsNothingPerMember) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space";
  Scratch dir;
  dir.write("arc.ox2", many_directory_members(200000));
  for (auto [threads, limit] : {std::pair{1, 6u << 20}, std::pair{16, 48u << 20}}) {
    SCOPED_TRACE(threads);
    RunOptions options;
    options.address_space_limit = limit;
    options.env = {{"OX2_THREADS", std::to_string(threads)}};
    ::rmdir((dir / "d").c_str());
    RunResult r = run_ox2(dir.path(), {"-x", "arc"}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "Extract archive arc.ox2\n");
    EXPECT_EQ(r.err, "orvex: Making Directory d\n");
  }
}

// Sixteen threads over files that do not compress, each just under the size a worker holds:
// every worker holds a compression attempt and then a stored copy, and the main thread frees
// them. The run's resident memory stays under 64 MiB (freed blocks kept in the workers' arenas
// took it past 200 MiB).
TEST(Limits, SixteenThreadsStayUnder64MiBOnFilesThatDoNotCompress) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory counts as resident";
  Scratch dir;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 24; ++i) {
    names.push_back("r" + std::to_string(10 + i));
    dir.write(names.back(), random_bytes(4190000, i + 1));
  }
  RunOptions options;
  options.env = {{"OX2_THREADS", "16"}};
  std::vector<std::string> args = {"-a", "arc"};
  args.insert(args.end(), names.begin(), names.end());
  RunResult r = run_ox2(dir.path(), args, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.peak_rss_kib, 64 * 1024);
  RunResult printed = run_ox2(dir.path(), {"-p", "arc"}, options);
  EXPECT_EQ(printed.status, 0) << printed.err.substr(0, 300);
  EXPECT_LT(printed.peak_rss_kib, 64 * 1024);
}

// Under every address-space limit from where the loader itself gives up to where everything
// fits, each command either does its work or ends through the fatal path.
TEST(Limits, RunningOutOfMemoryIsAlwaysTheFatalPath) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space";
  Scratch dir;
  put_file(dir, "f.txt", "hello\n");
  dir.write("arc.ox2", build_archive({.members = {stored("f.txt", "hello\n")}}));
  const std::vector<std::vector<std::string>> commands = {
      {"-h"}, {"-l", "arc"}, {"-t", "arc"}, {"-a", "new", "f.txt"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    for (rlim_t kib = 2048; kib <= 8192; kib += 64) {
      SCOPED_TRACE(kib);
      ::unlink((dir / "new.ox2").c_str());
      RunOptions options;
      options.address_space_limit = kib << 10;
      RunResult r = run_ox2(dir.path(), args, options);
      EXPECT_EQ(r.signal, 0) << r.err;
      if (r.status == 1) {
        EXPECT_EQ(r.err.find("orvex: \aError : "), 0u) << r.err;
      } else if (r.status == 127) {
        // The loader could not map the program: ox2 never started.
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
    }
  }
}

// On one thread the compressor's memory is asked for before the run begins, with room held
// aside for what the run needs after it: under every limit the run either ends before its
// title (the fatal path) or adds its files, the compressor's retries taking what is short.
// (Before, from about 90 KiB above the start-up minimum to 120 KiB, the compressor took the
// last of the heap and the run ended with "No enough memory" after the title.)
TEST(Limits, TheCompressorsRetriesComeBeforeTheRunBegins) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space";
  Scratch dir;
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of a text\n";
  put_file(dir, "f.txt", text);
  RunOptions options;
  options.env = {{"OX2_THREADS", "1"}};
  int completed = 0;
  for (rlim_t kib = 3072; kib <= 5120; kib += 8) {
    SCOPED_TRACE(kib);
    ::unlink((dir / "new.ox2").c_str());
    options.address_space_limit = kib << 10;
    RunResult r = run_ox2(dir.path(), {"-a", "new", "f.txt"}, options);
    EXPECT_EQ(r.signal, 0) << r.err;
    if (r.out.find("Create archive new.ox2\n") == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      ++completed;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.status == 1 || r.status == 127) << r.status << " " << r.err;
    }
  }
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace ox2::test
