// Random archives, intact and damaged, give the same at one thread and at many: standard output,
// standard error, exit status and the files -x leaves. The members are drawn to meet each other:
// names shared, files and folders on each other's paths, directory members, members that keep
// the codes before them or reach back into the history before them, the overwrite dialogue;
// the damage is bytes changed, an archive cut short, wrong sizes and sums.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "e2e/thread_compare.h"
#include "support/archive_builder.h"
#include "support/bit_writer.h"
#include "support/run_ox2.h"
#include "support/sanitizers.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const std::vector<int> one_and_many = {1, 16};
constexpr int shards = 6;
// A few hundred archives in all; fewer under a sanitizer, which makes every run slower.
constexpr int archives_per_shard = sanitized ? 10 : 50;

class Draw {
 public:
  explicit Draw(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& from) { return from[below(static_cast<uint32_t>(from.size()))]; }

 private:
  std::mt19937 rng_;
};

const std::vector<std::string> names = {"a", "b", "a/x", "a/y", "b/x", "c/d/e", "c/d", "d/",
                                        "c/",  "./a", "e", "e/f", "../up", "/abs", "f.txt"};

std::string member_bytes(Draw& draw) {
  switch (draw.below(6)) {
    case 0: return "";
    case 1: return random_bytes(1 + draw.below(3000), draw.below(1000));
    case 2: return text_bytes(32768 + draw.below(9000));  // fills the whole history
    default: return text_bytes(1 + draw.below(6000));
  }
}

// The text of the last compressed members, as the history a member may reach back into.
Member drawn_member(Draw& draw, const std::string& history) {
  const std::string name = draw.pick(names);
  if (name.back() == '/' && draw.chance(70)) {
    Member d = stored(name, "", make_stamp(2001, 1 + draw.below(12), 1, 0, 0, 0), 040755);
    d.flags = 0x80;
    return d;
  }
  const std::string bytes = member_bytes(draw);
  Member m = stored(name, bytes, make_stamp(1999 + draw.below(5), 1 + draw.below(12), 1, 0, 0, 0),
                    draw.chance(15) ? 0100444 : 0100644);
  if (draw.chance(35)) return m;  // stored
  TestEncoderOptions options;
  options.table = static_cast<TestEncoderOptions::Table>(draw.below(3));
  options.block_tokens = 50 + draw.below(3000);
  options.reuse_codes = draw.chance(15);
  if (draw.chance(25)) options.history = history.size();  // its matches may reach before it
  m.method = 1;
  m.data = test_encode((options.history != 0 ? history : "") + bytes, options);
  m.size = static_cast<uint32_t>(bytes.size());
  if (draw.chance(10)) m.data[0] = '\0';  // keeps the codes of the member before
  return m;
}

std::string damaged(Draw& draw, std::string bytes) {
  const int changes = static_cast<int>(draw.below(4));
  for (int i = 0; i < changes && bytes.size() > 8; ++i)
    bytes[6 + draw.below(static_cast<uint32_t>(bytes.size() - 6))] ^=
        static_cast<char>(1 + draw.below(255));
  if (draw.chance(30)) bytes.resize(draw.below(static_cast<uint32_t>(bytes.size()) + 1));
  if (draw.chance(10)) bytes += random_bytes(1 + draw.below(60), draw.below(100));
  return bytes;
}

std::string drawn_archive(Draw& draw) {
  Archive archive;
  std::string history;
  const int count = 1 + static_cast<int>(draw.below(14));
  for (int i = 0; i < count; ++i) {
    Member m = drawn_member(draw, history);
    if (draw.chance(5)) m.crc = draw.below(1000);
    if (draw.chance(4)) m.size = m.size.value_or(0) + draw.below(5000);
    if (m.method == 1 && m.size.value_or(0) != 0) {
      // What this member leaves at the end of the history, roughly: enough to reach into.
      history = text_bytes(32768);
    }
    archive.members.push_back(m);
  }
  std::string bytes = build_archive(archive);
  return draw.chance(40) ? damaged(draw, bytes) : bytes;
}

std::string drawn_answers(Draw& draw) {
  static const std::vector<std::string> answers = {"y\n",       "n\n",     "a\n",  "s\n",
                                                   "r\nnew1\n", "r\na/x\n", "r\nd\n", "x\n"};
  std::string all;
  const int count = static_cast<int>(draw.below(6));
  for (int i = 0; i < count; ++i) all += draw.pick(answers);
  return all;
}

class RandomArchives : public testing::TestWithParam<int> {};

TEST_P(RandomArchives, GiveTheSameAtOneThreadAndAtMany) {
  Draw draw(static_cast<uint32_t>(GetParam()) * 7919u + 17u);
  for (int i = 0; i < archives_per_shard; ++i) {
    const std::string bytes = drawn_archive(draw);
    const std::string answers = drawn_answers(draw);
    std::vector<std::vector<std::string>> commands = {{"-t", "arc"}, {"-p", "arc"}, {"-x", "arc"}};
    if (draw.chance(40)) commands.push_back({"-x", "-y", "arc"});
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE("archive " + std::to_string(i) + " of shard " + std::to_string(GetParam()) +
                   ", " + args[0] + (args.size() > 2 ? " " + args[1] : ""));
      Scratch dir;
      RunOptions base = utc();
      base.input = answers;
      std::vector<Outcome> seen = at_thread_counts(
          one_and_many, dir, args,
          [&](const std::string& folder) { dir.write(folder + "/arc.ox2", bytes); }, "arc.ox2",
          base);
      list_run_folders(seen, dir);
      expect_same(seen);
      if (testing::Test::HasFailure()) return;  // one archive's story is enough to go on with
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomArchives, testing::Range(0, shards));

}  // namespace
}  // namespace ox2::test
