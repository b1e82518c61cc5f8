// Name refusal, directory making and the record of written members, called directly.
#include "commands/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/header_codec.h"
#include "commands/member_data.h"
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

TEST(NameRefused, Table) {
  struct Row {
    const char* name;
    bool refused;
  };
  const Row rows[] = {
      {"a.txt", false},     {"a/b/c.txt", false}, {"./a.txt", false},   {"...", false},
      {"a..b", false},      {"..a", false},       {"a/./b", false},     {"d/", false},
      {"c:x", true},        {"Z:x", true},        {"1:x", false},       {"ab:x", false},
      {"/x", true},         {"//x", true},        {"../x", true},       {"a/../../x", true},
      {"a/..", true},       {"..", true},         {"..\\x", true},      {"a\\..\\x", true},
      {"", true},           {".", true},          {"./", true},         {"./.", true},
      {"/", true},          {".//.", true},       {"\\", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_refused(row.name), row.refused);
  }
}

using InScratch = test::InScratchFolder;

using MakeParentDirs = InScratch;

TEST_F(MakeParentDirs, Table) {
  struct Row {
    const char* name;
    const char* before_file;  // a file that stands in the way, or ""
    const char* path;
    int result;
    std::string err;
    std::string listing;
  };
  const Row rows[] = {
      {"one level", "", "a/x", 1, "orvex: Making Directory a\n", "a/\n"},
      {"from the top down", "", "a/b/c/x", 1,
       "orvex: Making Directory a/b/c\norvex: Making Directory a/b\norvex: Making Directory a\n",
       "a/\na/b/\na/b/c/\n"},
      {"a trailing slash makes the directory itself", "", "d/", 1,
       "orvex: Making Directory d\n", "d/\n"},
      {"no slash: the path itself", "", "d", 1, "orvex: Making Directory d\n", "d/\n"},
      {"a file in the way", "f", "f/x", 0, "", "f\n"},
      {"a file higher up: nothing is made", "f", "f/g/x", 0, "", "f\n"},
      {"already there", "", ".", 1, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Scratch scratch;
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    if (*row.before_file != '\0') scratch.write(row.before_file, "file");
    int result = -1;
    std::string err = test::capture_stderr([&] { result = make_parent_dirs(row.path); });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(scratch.listing(), row.listing);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
}

using ExtractCommand = InScratch;

// The header offsets of exactly the members that -x wrote, for the delete pass of -x -m.
TEST_F(ExtractCommand, RecordsTheMembersItWrote) {
  test::Member written;
  written.name = "a.txt";
  written.data = "aaa";
  test::Member declined = written;
  declined.name = "b.txt";
  test::Member refused = written;
  refused.name = "../c.txt";
  test::Member unknown = written;
  unknown.name = "d.txt";
  unknown.method = 5;
  test::Member made;
  made.name = "e/";
  made.flags = 0x80;
  made.mode = 040755;
  test::Member bad_crc = written;
  bad_crc.name = "f.txt";
  bad_crc.crc = 1;
  test::Member not_selected = written;
  not_selected.name = "g.c";
  test::Member other_kind = written;
  other_kind.name = "h";
  other_kind.mode = 010644;
  const std::vector<test::Member> members = {written, declined, refused, unknown,
                                             made,    bad_crc,  not_selected, other_kind};
  dir_.write("arc.ox2", test::build_archive({.comment = "c", .members = members}));
  dir_.write("b.txt", "old b");
  std::vector<int64_t> offsets;
  int64_t at = static_cast<int64_t>(test::global_header_bytes("c").size());
  for (const test::Member& m : members) {
    offsets.push_back(at);
    at += static_cast<int64_t>(test::local_header_bytes(m).size() + m.data.size());
  }

  strcpy(settings.archive_name, "arc.ox2");
  settings.file_args = {"*.txt", "e/", "h"};
  sort_file_args();
  settings.command = cmd_extract;
  ExtractOptions move;
  move.move_files = true;  // only the delete pass of -x -m needs the record
  ExtractSession session;
  session.dialogue.skip_all();  // every existing file is skipped without a question
  ExtractResults results;
  auto run = [&](const ExtractOptions& options) {
    (void)test::capture_stdout(
        [&] { (void)test::capture_stderr([&] { results = extract_command(session, options); }); });
  };
  run(move);
  EXPECT_EQ(results.written_offsets, (std::vector<int64_t>{offsets[0], offsets[4], offsets[5]}));
  EXPECT_EQ(error_count, 3);  // the refused name, the unknown method and the CRC error
  EXPECT_EQ(dir_.read("b.txt"), "old b");

  // Without -m nothing is kept per member.
  run(ExtractOptions{});
  EXPECT_TRUE(results.written_offsets.empty());

  // -t writes nothing, so it records nothing.
  settings.command = cmd_test;
  run(move);
  EXPECT_TRUE(results.written_offsets.empty());
}

}  // namespace
}  // namespace ox2
