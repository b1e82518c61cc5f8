// A file time the archive cannot hold (before 1980, after 2107) is stored as the nearest one it
// holds, with one warning per file, and comes back as that time; it never wraps to another year.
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

TEST(Honest, TimesOutsideTheYearsAStampHoldsAreClampedWithAWarning) {
  struct Row {
    const char* name;
    int64_t mtime;
    uint32_t stamp;
    std::string warning;  // before the member's line
    int64_t extracted;    // the file's time after -x
  };
  const int64_t first = 315532800;  // 1980-01-01 00:00:00 UTC
  const int64_t last = 4354819198;  // 2107-12-31 23:59:58 UTC
  const Row rows[] = {
      {"1975", 157766400, make_stamp(1980, 1, 1, 0, 0, 0),
       "warning: f.txt dated before 1980 -- stored as 1980-01-01 00:00:00\n", first},
      {"the last second of 1979", first - 1, make_stamp(1980, 1, 1, 0, 0, 0),
       "warning: f.txt dated before 1980 -- stored as 1980-01-01 00:00:00\n", first},
      {"2110", 4417977600, make_stamp(2107, 12, 31, 23, 59, 58),
       "warning: f.txt dated after 2107 -- stored as 2107-12-31 23:59:58\n", last},
      {"the first of 1980 is held", first, make_stamp(1980, 1, 1, 0, 0, 0), "", first},
      {"the last even second of 2107 is held", last, make_stamp(2107, 12, 31, 23, 59, 58), "",
       last},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    put_file(dir, "f.txt", "dated\n", row.mtime);
    put_file(dir, "g.txt", "plain\n");
    RunResult a = run_ox2(dir.path(), {"-q0", "-a", "arc", "f.txt", "g.txt"}, utc());
    EXPECT_EQ(a.out, "Create archive arc.ox2\n" + row.warning + stored_line("f.txt") +
                         stored_line("g.txt"));
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.status, 0);
    const std::vector<Seen> members = members_of(dir.read("arc.ox2"));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].stamp, row.stamp);
    EXPECT_EQ(members[1].stamp, y2k_stamp());
    dir.mkdir("out");
    RunResult x = run_ox2(dir.path(), {"-x", "-Oout", "arc", "f.txt"}, utc());
    EXPECT_EQ(x.status, 0) << x.out << x.err;
    struct stat status;
    ASSERT_EQ(::stat((dir / "out/f.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, row.extracted);
  }
}

}  // namespace
}  // namespace ox2::test
