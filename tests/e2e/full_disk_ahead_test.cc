// A disk that fills up inside a member whose data a worker worked out ahead of its turn (and
// which then goes into the archive with its header in one write): every thread count ends with
// the one-thread messages, counts and exit status, and the old archive stays as it was. The
// limits are placed from the one-thread archive: inside a header, right after it, inside the
// data, one byte short of its end, and between a stored copy's end and the end of the
// compression attempt it replaced.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "e2e/thread_compare.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const std::vector<int> thread_counts = {1, 2, 3, 16};

TEST(FullDiskAhead, EveryThreadCountFailsAsOneThreadDoes) {
  Scratch dir;
  put_file(dir, "in/a.txt", text_bytes(60000));
  put_file(dir, "in/b.bin", random_bytes(40000, 5));  // stored: the attempt is longer
  put_file(dir, "in/c.txt", text_bytes(3000));
  put_file(dir, "in/d.bin", random_bytes(700, 9));
  put_file(dir, "in/e.txt", text_bytes(20000) + random_bytes(20000, 3));
  const std::string old = build_archive({.members = {stored("0.txt", "old member")}});
  const auto prepare = [&](const std::string& folder) {
    dir.write(folder + "/arc.ox2", old);
    ::unlink((dir / (folder + "/in")).c_str());
    ASSERT_EQ(::symlink("../in", (dir / (folder + "/in")).c_str()), 0);
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"compressed or stored", {"-a", "-r", "arc", "in"}},
      {"stored without an attempt", {"-q0", "-a", "-r", "arc", "in"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Outcome> whole = at_thread_counts({1}, dir, row.args, prepare);
    ASSERT_EQ(whole.front().run.status, 0) << whole.front().run.err;
    std::set<rlim_t> limits;
    for (const Seen& m : members_of(whole.front().archive)) {
      if (m.name == "0.txt") continue;
      const size_t header = 2 + le(whole.front().archive, m.offset, 2);
      const size_t data = m.offset + header;
      for (size_t at : {m.offset + header / 2, data, data + m.packed_size / 2,
                        data + m.packed_size - 1, data + m.packed_size + 1})
        if (at < whole.front().archive.size()) limits.insert(at);  // short of the whole
    }
    for (rlim_t limit : limits) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      RunOptions options = utc();
      options.file_size_limit = limit;
      std::vector<Outcome> made = at_thread_counts(thread_counts, dir, row.args, prepare,
                                                   "arc.ox2", options);
      expect_same(made);
      EXPECT_NE(made.front().run.status, 0);
      EXPECT_NE(made.front().run.err.find("write"), std::string::npos) << made.front().run.err;
      for (const Outcome& o : made)
        EXPECT_TRUE(o.archive == old) << "the old archive changed, threads " << o.threads;
      for (const Outcome& o : made)
        EXPECT_TRUE(no_temporary_files(dir)) << "threads " << o.threads;
    }
  }
}

}  // namespace
}  // namespace ox2::test
