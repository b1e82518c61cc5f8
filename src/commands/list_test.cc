// The -l table and the -o form, called directly on archives built in memory.
#include "commands/list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/header_codec.h"
#include "files/file_args.h"
#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/scratch.h"
#include "support/state.h"

namespace ox2 {
namespace {

using test::Archive;
using test::make_stamp;
using test::Member;

const char heads[] =
    " SIZE   PACKED  RATIO  CRC32      TIME           NAME\n"
    "------- ------- ------ -------- -------------- ------------\n";
const char rule[] = "------- ------- ------ -------- -------------- ------------\n";
const int64_t archive_time = 1609504200;  // 1 January 2021, 12:30 UTC

// A member whose packed data is `packed` bytes long.
Member member(const std::string& name, uint32_t size, uint32_t packed, uint32_t crc,
              uint32_t stamp) {
  return test::packed_member(name, size, std::string(packed, '\x55'), crc, stamp);
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_all_state();
    setenv("TZ", "UTC0", 1);
    tzset();
    settings.command = cmd_listing;
    settings.file_args = {"*"};
    old_dir_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    strcpy(settings.archive_name, "a.ox2");
  }
  void TearDown() override {
    if (old_dir_ >= 0) {
      (void)fchdir(old_dir_);
      close(old_dir_);
    }
  }

  void run(bool locate) {
    settings.command = locate ? cmd_locate : cmd_listing;
    out_ =
        test::capture_stdout([&] { err_ = test::capture_stderr([&] { list_members(locate); }); });
  }

  test::Scratch dir_;
  int old_dir_ = -1;
  std::string out_, err_;
};

TEST_F(Listing, RowsLaidOutToTheColumn) {
  Member aux = member("d", 0, 0, 0, 0);
  aux.aux1 = 2;
  struct Row {
    const char* name;
    Member m;
    std::string line;
    std::string sizes;  // the start of the totals line
  } rows[] = {
      {"ordinary member",
       member("a.txt", 1000, 400, 0x1A2B3C4D, make_stamp(1992, 3, 2, 17, 30, 40)),
       "   1000     400 60.0%  1a2b3c4d 02/03/92 17:30 a.txt\n", "   1000     400 60.0%"},
      {"from 2000 on the year has three digits",
       member("y2k", 1000, 995, 0xCBF43926, make_stamp(2000, 1, 1, 0, 0, 0)),
       "   1000     995 00.5%  cbf43926 01/01/100 00:00 y2k\n", "   1000     995 00.5%"},
      {"a stamp of 0 is 15 blanks", member("none", 1000, 1000, 0, 0),
       "   1000    1000 00.0%  00000000                none\n", "   1000    1000 00.0%"},
      {"a member that grew", member("grew", 10, 20, 0xFFFFFFFF, make_stamp(1980, 1, 1, 0, 0, 0)),
       "     10      20 00.0%  ffffffff 01/01/80 00:00 grew\n", "     10      20 00.0%"},
      {"wide sizes push the line, one blank apart",
       member("big", 123456789, 12345678, 1, make_stamp(2021, 12, 31, 23, 59, 58)),
       "123456789 12345678 90.0%  00000001 31/12/121 23:59 big\n", "123456789 12345678 90.0%"},
      {"the auxiliary pair", aux, "      0       0 00.0%  00000000                d [  2,  0]\n",
       "      0       0 00.0%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_console_state();
    dir_.write("a.ox2", test::build_archive(Archive{.members = {row.m}}));
    dir_.set_mtime("a.ox2", archive_time);
    run(false);
    EXPECT_EQ(out_, std::string("Listing archive a.ox2\n") + heads + row.line + rule + row.sizes +
                        "           01/01/121 12:30 total     1 files\n");
    EXPECT_EQ(err_, "");
    EXPECT_EQ(error_count, 0);
  }
}

TEST_F(Listing, TotalsOfThreeWithTheCommentAndCleanedNames) {
  Archive a;
  a.leading = "#!program in front\n";
  a.comment = "Backup of\nmy files";
  a.members = {member("DOCS\\A.TXT", 1000, 400, 0x11, make_stamp(1999, 12, 31, 23, 59, 0)),
               member("b+c.txt", 3000, 1000, 0x22, make_stamp(2000, 2, 29, 8, 5, 0)),
               member("empty", 0, 0, 0, make_stamp(2000, 3, 1, 0, 0, 0))};
  dir_.write("a.ox2", test::build_archive(a));
  dir_.set_mtime("a.ox2", archive_time);
  run(false);
  EXPECT_EQ(out_,
            std::string("Listing archive a.ox2\n"
                        "Backup of\nmy files\n") +
                heads +
                "   1000     400 60.0%  00000011 31/12/99 23:59 docs/a.txt\n"
                "warning: name b+c.txt changed to b&c.txt\n"
                "   3000    1000 66.6%  00000022 29/02/100 08:05 b&c.txt\n"
                "      0       0 00.0%  00000000 01/03/100 00:00 empty\n" +
                rule + "   4000    1400 65.0%           01/01/121 12:30 total     3 files\n");
  EXPECT_EQ(error_count, 0);
}

TEST_F(Listing, LocateFormNamesTheArchiveOnceAndNothingElse) {
  Archive a;
  a.comment = "not shown";
  a.members = {member("a.c", 100, 50, 0xAB, make_stamp(1992, 3, 2, 17, 30, 40)),
               member("b.h", 10, 10, 0xCD, 0), member("sub/c.c", 1, 1, 0xEF, 0)};
  dir_.write("a.ox2", test::build_archive(a));
  settings.file_args = {"*.c"};
  run(true);
  EXPECT_EQ(out_,
            "Archive :a.ox2\n"
            "    100      50 50.0%  000000ab 02/03/92 17:30 a.c\n"
            "      1       1 00.0%  000000ef                sub/c.c\n");
  EXPECT_EQ(err_, "");
}

TEST_F(Listing, NoMatchPrintsOnlyTheTitleAndComment) {
  Archive a;
  a.comment = "hello";
  a.members = {member("a.c", 100, 50, 0xAB, 0)};
  dir_.write("a.ox2", test::build_archive(a));
  settings.file_args = {"*.h"};
  run(false);
  EXPECT_EQ(out_, "Listing archive a.ox2\nhello\n");
  run(true);
  EXPECT_EQ(out_, "");
  dir_.write("a.ox2", test::build_archive(Archive{}));  // the global header alone
  run(false);
  EXPECT_EQ(out_, "Listing archive a.ox2\n");
  EXPECT_EQ(error_count, 0);
}

TEST_F(Listing, ADamagedHeaderStopsTheListingWithTheTotalsSoFar) {
  Member damaged = member("c.txt", 5, 5, 0, 0);
  damaged.sum_delta = 1;
  Archive a;
  a.members = {member("a.txt", 1000, 400, 1, 0), member("b.txt", 1000, 600, 2, 0), damaged,
               member("d.txt", 7, 7, 4, 0)};
  dir_.write("a.ox2", test::build_archive(a));
  dir_.set_mtime("a.ox2", archive_time);
  run(false);
  EXPECT_EQ(out_, std::string("Listing archive a.ox2\n") + heads +
                      "   1000     400 60.0%  00000001                a.txt\n"
                      "   1000     600 40.0%  00000002                b.txt\n" +
                      rule + "   2000    1000 50.0%           01/01/121 12:30 total     2 files\n");
  EXPECT_EQ(err_, "\aHeader checksum error\n");
  EXPECT_EQ(error_count, 1);
}

TEST_F(Listing, MissingOrForeignArchives) {
  run(false);
  EXPECT_EQ(out_, "Listing archive a.ox2\ncannot open file ");
  EXPECT_EQ(err_, "\aa.ox2\n");
  EXPECT_EQ(error_count, 1);

  reset_console_state();
  dir_.write("a.ox2", "just some text");
  run(false);
  EXPECT_EQ(out_, "Listing archive a.ox2\na.ox2");
  EXPECT_EQ(err_, "\a -- not archive!\n\n");
  EXPECT_EQ(error_count, 1);
}

// Sizes are unsigned 32-bit and their sums go past 4 GiB; the data lies in holes of a sparse
// file and is skipped by seeking, so the headers stand beyond 4 GiB.
TEST_F(Listing, SizesAndTotalsPastFourGiB) {
  const uint32_t three_gib = 3221225472u;
  Member big = member("big", 0, 0, 0x12345678, 0);
  big.size = big.packed_size = three_gib;
  std::string bytes = test::global_header_bytes("") + test::local_header_bytes(big);
  int fd = open((dir_ / "a.ox2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  int64_t at = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    at += static_cast<int64_t>(bytes.size()) + three_gib;
    bytes = test::local_header_bytes(big);
  }
  std::string last = test::local_header_bytes(member("last", 4, 4, 0, 0)) + "data";
  ASSERT_EQ(pwrite(fd, last.data(), last.size(), at), static_cast<ssize_t>(last.size()));
  close(fd);
  dir_.set_mtime("a.ox2", archive_time);
  run(false);
  EXPECT_EQ(out_, std::string("Listing archive a.ox2\n") + heads +
                      "3221225472 3221225472 00.0%  12345678                big\n"
                      "3221225472 3221225472 00.0%  12345678                big\n"
                      "      4       4 00.0%  00000000                last\n" +
                      rule +
                      "6442450948 6442450948 00.0%           01/01/121 12:30 total     3 files\n");
  EXPECT_EQ(error_count, 0);
}

}  // namespace
}  // namespace ox2
