// -l and -o through the real binary: the whole output, standard error and exit status.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

// -l prints this heading once per archive, before the first row. When no member is selected, both
// the heading and the totals are left out.
const std::string heads =
    " SIZE   PACKED  RATIO  CRC32      TIME           NAME\n"
    "------- ------- ------ -------- -------------- ------------\n";
const std::string rule = "------- ------- ------ -------- -------------- ------------\n";
const int64_t archive_time = 1609504200;  // 1 January 2021, 12:30 UTC; 07:30 five hours west

// Three members in name order, with a comment.
std::string docs_archive() {
  Archive a;
  a.comment = "Project documents";
  // The packed bytes are filler, since -l shows what the headers hold. Names stored in upper case
  // with a backslash come out as a.c and sub/b.c, and a zero stamp leaves the time column blank.
  a.members = {packed_member("A.C", 1000, std::string(400, 'p'), 0x1A2B3C4D,
                      make_stamp(1992, 3, 2, 17, 30, 40)),
               packed_member("NOTES.TXT", 3000, std::string(1000, 'q'), 0xCBF43926,
                      make_stamp(2000, 1, 1, 0, 0, 0)),
               packed_member("SUB\\B.C", 20, std::string(20, 'r'), 0xFF, 0)};
  return build_archive(a);
}

// The ratio is the space saved, cut and not rounded: 1 - 1000/3000 is 66.66 percent, shown as
// 66.6. Years count from 1900, so 2000 prints as 100. Seconds are dropped, and the CRC is padded
// to eight digits.
const std::string docs_rows[] = {
    "   1000     400 60.0%  1a2b3c4d 02/03/92 17:30 a.c\n",
    "   3000    1000 66.6%  cbf43926 01/01/100 00:00 notes.txt\n",
    "     20      20 00.0%  000000ff                sub/b.c\n",
};

std::string two_then_damage() {
  Member bad = packed_member("C.TXT", 5, "ccccc", 3, 0);
  // D.TXT follows intact to show that reading stops at the damaged header and does not search for
  // the next one. The two members before it still get their rows and totals.
  bad.magic = 0x3FAE;
  Archive a;
  a.members = {packed_member("A.TXT", 1000, std::string(400, 'a'), 1, 0),
               packed_member("B.TXT", 1000, std::string(600, 'b'), 2, 0), bad,
               packed_member("D.TXT", 1, "d", 4, 0)};
  return build_archive(a);
}

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written, dated archive_time
  std::vector<std::string> args;
  // Value of TZ for the run. The number is the hours west of UTC, so EST5EDT is five hours behind
  // in January.
  std::string tz;
  std::string out;
  std::string err;
  int status;
};

TEST(List, WholeOutput) {
  // The total ratio comes from the sums, not from the rows: 1000 + 3000 + 20 = 4020 and 400 + 1000
  // + 20 = 1420 give 64.67 percent, cut to 64.6. A change of zone moves the archive's time but not
  // the members' times. The last two rows split one message between the two streams, which is why
  // "text.ox2Archive has" runs together in the output.
  const Case cases[] = {
      {"every member with the comment and totals",
       {{"docs.ox2", docs_archive()}},
       {"-l", "docs"},
       "UTC0",
       "Listing archive docs.ox2\nProject documents\n" + heads + docs_rows[0] + docs_rows[1] +
           docs_rows[2] + rule +
           "   4020    1420 64.6%           01/01/121 12:30 total     3 files\n",
       "",
       0},
      {"the totals show the archive's time in the local zone",
       {{"docs.ox2", docs_archive()}},
       {"-l", "docs.ox2"},
       "EST5EDT",
       "Listing archive docs.ox2\nProject documents\n" + heads + docs_rows[0] + docs_rows[1] +
           docs_rows[2] + rule +
           "   4020    1420 64.6%           01/01/121 07:30 total     3 files\n",
       "",
       0},
      {"selected by base name",
       {{"docs.ox2", docs_archive()}},
       {"-l", "docs", "*.c"},
       "UTC0",
       "Listing archive docs.ox2\nProject documents\n" + heads + docs_rows[0] + docs_rows[2] +
           rule + "   1020     420 58.8%           01/01/121 12:30 total     2 files\n",
       "",
       0},
      {"no match: the title and the comment only",
       {{"docs.ox2", docs_archive()}},
       {"-l", "docs", "*.h"},
       "UTC0",
       "Listing archive docs.ox2\nProject documents\n",
       "",
       0},
      {"locate: the archive's name and the rows",
       {{"docs.ox2", docs_archive()}},
       {"-o", "docs", "notes.txt"},
       "UTC0",
       "Archive :docs.ox2\n" + docs_rows[1],
       "",
       0},
      {"locate with no match prints nothing",
       {{"docs.ox2", docs_archive()}},
       {"-o", "docs", "*.h"},
       "UTC0",
       "",
       "",
       0},
      {"a damaged header after two members",
       {{"bad.ox2", two_then_damage()}},
       {"-l", "bad"},
       "UTC0",
       "Listing archive bad.ox2\n" + heads +
           "   1000     400 60.0%  00000001                a.txt\n"
           "   1000     600 40.0%  00000002                b.txt\n" +
           rule + "   2000    1000 50.0%           01/01/121 12:30 total     2 files\n" +
           "Archive has   1 errors\n",
       "\aHeader magic error\n",
       1},
      {"not an archive",
       {{"text.ox2", "plain text, no tag here"}},
       {"-l", "text"},
       "UTC0",
       "Listing archive text.ox2\ntext.ox2Archive has   1 errors\n",
       "\a -- not archive!\n\n",
       1},
      {"a missing archive",
       {},
       {"-l", "none"},
       "UTC0",
       "Listing archive none.ox2\ncannot open file Archive has   1 errors\n",
       "\anone.ox2\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    for (const auto& [name, bytes] : c.files) {
      dir.write(name, bytes);
      // Set after the write, which would otherwise leave the current time; the totals line prints
      // this value.
      dir.set_mtime(name, archive_time);
    }
    RunOptions options;
    options.env = {{"TZ", c.tz}};
    RunResult r = run_ox2(dir.path(), c.args, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// With a wildcard archive name the command runs once per archive, and no summary line follows.
TEST(List, WildcardArchiveNames) {
  Scratch dir;
  Archive with_x;
  with_x.members = {packed_member("x.c", 10, "0123456789", 0xAA, 0),
                    packed_member("y.c", 1, "y", 0xBB, 0)};
  Archive without_x;
  without_x.members = {packed_member("z.c", 1, "z", 0xCC, 0)};
  // Its comment must be missing from the -o output and present in the -l output. Its one member
  // sits in a folder and is stored in upper case, yet x.c has to match it.
  Archive also_x;
  also_x.comment = "never shown by -o";
  also_x.members = {
      packed_member("SRC\\X.C", 4, "xxxx", 0xDD, make_stamp(1999, 12, 31, 23, 59, 58))};
  dir.write("a.ox2", build_archive(with_x));
  dir.write("b.ox2", build_archive(without_x));
  dir.write("c.ox2", build_archive(also_x));
  dir.write("d.ox2", "no archive");
  dir.write("e.txt", build_archive(with_x));  // not the default extension
  for (const char* name : {"a.ox2", "b.ox2", "c.ox2", "d.ox2"}) dir.set_mtime(name, archive_time);
  RunOptions options;
  options.env = {{"TZ", "UTC0"}};

  // b.ox2 has no match, so not even its name is printed. d.ox2 comes last and makes the status 1,
  // although the rows of the earlier archives are already out.
  RunResult r = run_ox2(dir.path(), {"-o", "*", "x.c"}, options);
  EXPECT_EQ(r.out,
            "Archive :./a.ox2\n"
            "     10      10 00.0%  000000aa                x.c\n"
            "Archive :./c.ox2\n"
            "      4       4 00.0%  000000dd 31/12/99 23:59 src/x.c\n"
            "./d.ox2");
  EXPECT_EQ(r.err, "\a -- not archive!\n\n");
  EXPECT_EQ(r.status, 1);

  // This pattern carries its own extension and leaves out d.ox2, so the status is 0 again. Totals
  // start afresh for each archive: both lines say 1 file, not 1 and then 2.
  r = run_ox2(dir.path(), {"-l", "[bc].ox2", "*"}, options);
  EXPECT_EQ(r.out, "Listing archive ./b.ox2\n" + heads +
                       "      1       1 00.0%  000000cc                z.c\n" + rule +
                       "      1       1 00.0%           01/01/121 12:30 total     1 files\n"
                       "Listing archive ./c.ox2\nnever shown by -o\n" +
                       heads + "      4       4 00.0%  000000dd 31/12/99 23:59 src/x.c\n" + rule +
                       "      4       4 00.0%           01/01/121 12:30 total     1 files\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace ox2::test
