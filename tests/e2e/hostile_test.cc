// Damaged and hostile archives: whatever the bytes, -l, -t and -x end by themselves with an exit
// status, report no sanitizer error, and -x writes nothing outside the folder it runs in.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/damaged_archives.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

void expect_clean_end(const RunResult& r, const std::string& what) {
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.signal, 0) << what;
  EXPECT_GE(r.status, 0) << what;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << r.err;
}

constexpr int shards = 12;
constexpr int cases_per_shard = 250;

class Mutated : public ::testing::TestWithParam<int> {};

TEST_P(Mutated, EveryRunEndsCleanlyAndWritesOnlyItsFolder) {
  ASSERT_FALSE(damage_sources().empty());
  std::mt19937_64 rng(1000 + GetParam());
  for (int i = 0; i < cases_per_shard; ++i) {
    const std::string& original = damage_sources()[rng() % damage_sources().size()];
    std::string damaged = mutate(original, rng);
    Scratch s;
    s.write("a/b/arc.ox2", damaged);
    s.mkdir("a/b/work");
    std::string before = s.listing();
    RunOptions options;
    options.timeout_seconds = 120;
    options.file_size_limit = 64 << 20;
    std::string what = "shard " + std::to_string(GetParam()) + " case " + std::to_string(i);
    for (auto cmd : {"-l", "-t", "-o"}) expect_clean_end(run_ox2(s / "a/b/work", {cmd, "../arc.ox2"}, options), what + cmd);
    expect_clean_end(run_ox2(s / "a/b/work", {"-x", "-y", "../arc.ox2"}, options), what + " -x");
    // Nothing may appear or change outside a/b/work.
    std::string after = s.listing();
    std::string outside;
    for (size_t p = 0, e; p < after.size(); p = e + 1) {
      e = after.find('\n', p);
      std::string line = after.substr(p, e - p);
      if (line.rfind("a/b/work/", 0) != 0 || line == "a/b/work/") outside += line + "\n";
    }
    EXPECT_EQ(outside, before) << what;
    EXPECT_EQ(s.read("a/b/arc.ox2"), damaged) << what;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Mutated, ::testing::Range(0, shards));

// Crafted names in every header kind: none may lead a write outside the folder.
TEST(HostileNames, AreRefusedOrKeptInsideTheFolder) {
  const std::vector<std::string> names = {
      "/etc/x", "../x", "a/../../x", "c:x", "..\\x", "a\\..\\..\\x", "C:\\x", "..", ".", "",
      "\xE9t\xE9.txt", std::string(255, 'n'), "arc.ox2", "./arc.ox2", "sub/../../arc.ox2"};
  for (uint8_t kind : {uint8_t{1}, uint8_t{2}, uint8_t{0}}) {
    for (const std::string& name : names) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " name '" + name + "'");
      Member m;
      m.name_kind = kind;
      m.name = name;
      m.data = "payload";
      Scratch s;
      std::string archive = build_archive({.members = {m}});
      s.write("a/b/arc.ox2", archive);
      s.mkdir("a/b/work");
      // The archive also sits in the folder where -x runs, under the name a member may carry.
      s.write("a/b/work/arc.ox2", archive);
      std::string before = s.listing();
      for (auto dir : {"a/b/work"}) {
        RunResult r = run_ox2(s / dir, {"-x", "-y", "arc.ox2"});
        expect_clean_end(r, name);
      }
      EXPECT_EQ(s.read("a/b/work/arc.ox2"), archive);
      EXPECT_EQ(s.read("a/b/arc.ox2"), archive);
      std::string after = s.listing();
      for (size_t p = 0, e; p < after.size(); p = e + 1) {
        e = after.find('\n', p);
        std::string line = after.substr(p, e - p);
        if (line.rfind("a/b/work/", 0) != 0) {
          EXPECT_NE(before.find(line + "\n"), std::string::npos) << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ox2::test
