// The rewrite machinery called directly: temporary names, exclusive creation, the typed
// comment, the copy checks and the erase pass's idea of what went in.
#include "commands/rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "archive/header_codec.h"
#include "commands/member_data.h"
#include "commands/rewrite_fixture.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

// Each test starts in a fresh scratch folder with "arc.ox2" as the archive name, so relative names
// such as "f.c" and "out" land there. Input is replaced at descriptor level, so code reading
// descriptor 0 directly sees it too.
class RewriteUnit : public InScratch {
 protected:
  // Runs `fn` with standard input reading `bytes`.
  void with_input(const std::string& bytes, void (*fn)(GlobalHeader&), GlobalHeader& g) {
    std::string path = dir_.write("input", bytes);
    // The real standard input has to be duplicated before dup2 replaces descriptor 0, or there
    // would be nothing to restore for later tests.
    int saved = dup(0);
    int in = open(path.c_str(), O_RDONLY);
    dup2(in, 0);
    close(in);
    (void)test::capture_stdout([&] { fn(g); });
    dup2(saved, 0);
    close(saved);
  }
};

TEST_F(RewriteUnit, TemporaryNameDigits) {
  struct Row {
    uint16_t number;
    const char* digits;
  };
  // 0x1034 shows the split: bits 14 to 12 hold 1, giving "01", and the low nine bits, 0x034, are
  // 064 in octal. Bit 15 alone turns the first character from 0 into 3, as 0x8000 shows.
  const Row rows[] = {
      {0x0000, "00.000"}, {0x1034, "01.064"}, {0x0E00, "00.000"},  // bits 11 to 9 never show
      {0x7FFF, "07.777"}, {0x8000, "30.000"}, {0xFFFF, "37.777"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(temp_name_digits(row.number), row.digits);
  }
}

TEST_F(RewriteUnit, DirectoryOfSplitsBothFormsAtTheSamePlace) {
  struct Row {
    FileName name;
    FileName dir;
  };
  // The disk form may still have a backslash where the clean form has "/", as in the fourth row:
  // both are cut at index 3. A file directly under the root keeps "/" rather than an empty
  // directory.
  const Row rows[] = {
      {{"a/b/c.c", "a/b/c.c"}, {"a/b", "a/b"}},
      {{"x.c", "x.c"}, {".", "."}},
      {{"/x.c", "/x.c"}, {"/", "/"}},
      {{"Src\\*.C", "src/*.c"}, {"Src", "src"}},
      {{"My Dir/*.c", "my dir/*.c"}, {"My Dir", "my dir"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.disk);
    FileName got = directory_of(row.name);
    EXPECT_EQ(got.disk, row.dir.disk);
    EXPECT_EQ(got.clean, row.dir.clean);
  }
}

TEST_F(RewriteUnit, CommentTakesTypedBytesWithoutZeros) {
  struct Row {
    const char* name;
    std::string input, comment;
  };
  // The explicit length 6 keeps the bytes after the embedded zero; without it the string would end
  // at "ab".
  const Row rows[] = {
      {"a zero byte cannot be part of it", std::string("ab\0cd\n", 6), "abcd\n"},
      {"exactly 2047", std::string(2047, 'q'), std::string(2047, 'q')},
      {"one more is dropped", std::string(2048, 'r'), std::string(2047, 'r')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GlobalHeader g;
    // Nonzero filler makes sure that a terminator found afterwards was written by the call and was
    // not there already.
    memset(&g, 0x7F, sizeof g);
    with_input(row.input, enter_comment, g);
    EXPECT_EQ(std::string(g.comment), row.comment);
    // For the short row the comparison above stops at the first zero, so this checks the far end
    // of the field separately.
    EXPECT_EQ(g.comment[max_comment], '\0');
  }
}

TEST_F(RewriteUnit, ATakenNameMovesBothNamesOnAndIsLeftAlone) {
  run_->temp.make_names("arc");
  const std::string first = new_temp_name;
  ASSERT_EQ(first.substr(0, 6), "./oxa#");
  test::write_file(first, "someone else's");
  int fd = run_->temp.open_new();
  ASSERT_GE(fd, 3);
  EXPECT_NE(std::string(new_temp_name), first);
  EXPECT_EQ(std::string(old_temp_name).substr(6), std::string(new_temp_name).substr(6));
  EXPECT_EQ(new_temp_in_use, 1);
  EXPECT_EQ(test::read_file(first), "someone else's");
  close(fd);
  Rewrite rewrite(*run_);
  (void)test::capture_stderr([&] { rewrite.discard_new_archive(); });
  EXPECT_EQ(new_temp_in_use, 0);
  EXPECT_FALSE(dir_.exists(new_temp_name + 2));
  EXPECT_EQ(test::read_file(first), "someone else's");
}

TEST_F(RewriteUnit, AShortOldMemberMarksTheRewriteFailed) {
  dir_.write("arc.ox2", test::build_archive({.members = {test::Member{.name = "a.c", .data = "abc"}}}));
  int old_archive = open_old_archive();
  ASSERT_GE(old_archive, 3);
  int64_t offset = -1;
  (void)test::capture_stdout([&] { offset = seek_global_header(old_archive, false); });
  ASSERT_EQ(offset, 0);
  Rewrite rewrite(*run_);
  LocalHeader h;
  ASSERT_EQ(read_local_header(old_archive, h), 1);
  h.packed_size = 1000;  // more than the file holds
  file_seek(old_archive, 6, 0);
  int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)test::capture_stderr(
      [&] { (void)test::capture_stdout([&] { rewrite.keep_member(old_archive, out, h); }); });
  EXPECT_TRUE(rewrite.failed());
  close(out);
  close(old_archive);
}

TEST_F(RewriteUnit, ErasesOnlyAFileStillAsItWentIn) {
  struct Row {
    const char* name;
    bool recorded;
    bool touched_after;
    bool erased;
  };
  const Row rows[] = {
      {"went in and unchanged", true, false, true},
      {"went in, then changed", true, true, false},
      {"never went in", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.write("f.c", "data\n");
    dir_.set_mtime("f.c", 1000000000);
    AddedFiles added_files;
    struct stat st;
    ASSERT_EQ(stat("f.c", &st), 0);
    if (row.recorded)
      added_files["f.c"] = AddedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                                     st.st_mtim.tv_nsec};
    if (row.touched_after) dir_.set_mtime("f.c", 1000000002);
    FileName name = file_name("f.c");
    std::string out = test::capture_stdout([&] { erase_files(name, added_files); });
    EXPECT_EQ(out, row.erased ? "Erased \"f.c\".\n" : "");
    EXPECT_EQ(dir_.exists("f.c"), !row.erased);
  }
}

TEST_F(RewriteUnit, NeverErasesTheArchiveEvenWhenRecorded) {
  dir_.write("arc.ox2", test::build_archive({}));
  struct stat st;
  ASSERT_EQ(stat("arc.ox2", &st), 0);
  AddedFiles added_files;
  added_files["arc.ox2"] =
      AddedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  FileName name = file_name("arc.ox2");
  EXPECT_EQ(test::capture_stdout([&] { erase_files(name, added_files); }), "");
  EXPECT_TRUE(dir_.exists("arc.ox2"));
}

}  // namespace
}  // namespace ox2
