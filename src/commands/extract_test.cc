// Name refusal, directory making and the record of written members, called directly.
#include "commands/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/header_codec.h"
#include "commands/member_data.h"
#include "files/file_args.h"
#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/archive_builder.h"
#include "support/bit_writer.h"
#include "support/compress_fixture.h"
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
  const auto owned = std::make_unique<MemberCodecs>();
  MemberCodecs& codecs = *owned;
  ExtractSession session;
  session.dialogue.skip_all();  // every existing file is skipped without a question
  ExtractResults results;
  auto run = [&](const ExtractOptions& options) {
    (void)test::capture_stdout([&] {
      (void)test::capture_stderr([&] { results = extract_command(codecs, session, options); });
    });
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

// The decoder belongs to the run's MemberCodecs: a member that reaches back into the history the
// archive before it left decodes right through the same codecs, as one run of a wildcard
// archive name does, and over a fresh decoder (another run) it does not.
TEST_F(ExtractCommand, TheRunsDecoderCarriesFromOneArchiveToTheNext) {
  const std::string history = test::text_like(32768, 3);
  const std::string tail = "refers back: " + history.substr(20000, 900);
  test::Member h;
  h.name = "h";
  h.method = 1;
  h.data = test::test_encode(history);
  h.size = static_cast<uint32_t>(history.size());
  h.crc = test::crc32_of(history);
  test::Member b = h;
  b.name = "b";
  test::TestEncoderOptions over_history;
  over_history.history = history.size();
  b.data = test::test_encode(history + tail, over_history);
  b.size = static_cast<uint32_t>(tail.size());
  b.crc = test::crc32_of(tail);
  dir_.write("arc1.ox2", test::build_archive({.members = {h}}));
  dir_.write("arc2.ox2", test::build_archive({.members = {b}}));
  settings.command = cmd_test;
  const auto test_archive = [](MemberCodecs& codecs, ExtractSession& session, const char* name) {
    strcpy(settings.archive_name, name);
    return test::capture_stdout([&] { (void)extract_command(codecs, session, {}); });
  };
  struct Row {
    const char* name;
    bool same_run;
    int errors;
  };
  for (const Row row : {Row{"one run", true, 0}, Row{"another run", false, 1}}) {
    SCOPED_TRACE(row.name);
    error_count = 0;
    const auto first = std::make_unique<MemberCodecs>();
    const auto second = std::make_unique<MemberCodecs>();
    ExtractSession session;
    ExtractSession other;
    (void)test_archive(*first, session, "arc1.ox2");
    const std::string out = row.same_run ? test_archive(*first, session, "arc2.ox2")
                                         : test_archive(*second, other, "arc2.ox2");
    EXPECT_EQ(error_count, row.errors) << out;
    EXPECT_EQ(out.find("CRC OK") != std::string::npos, row.same_run) << out;
  }
}


// What -x makes of whatever already stands at a member's path, through the extraction object:
// with every existing file to be skipped, and with -y. What is not a regular file (a link at the
// path too) is left as it is, counted unless skipping takes it in; a link in the path is always a
// counted refusal; a regular file is kept or replaced; the archive being read is never written.
TEST_F(ExtractCommand, WhatStandsAtAMembersPath) {
  enum class Before { nothing, file, folder, link_to_file, link_in_path, fifo, the_archive };
  struct Row {
    const char* name;
    Before before;
    bool assume_yes;
    int errors;
    bool skipped_line;  // "- skipped" on standard output
    const char* refusal;  // on standard error, or ""
    bool data_written;  // the member's data is at the path afterwards
  };
  const Row rows[] = {
      {"missing, skipping", Before::nothing, false, 0, false, "", true},
      {"missing, -y", Before::nothing, true, 0, false, "", true},
      {"a file, skipping", Before::file, false, 0, true, "", false},
      {"a file, -y", Before::file, true, 0, false, "", true},
      {"a folder, skipping", Before::folder, false, 0, true, "", false},
      {"a folder, -y", Before::folder, true, 1, false, " -- not a regular file, not written", false},
      {"a FIFO, skipping", Before::fifo, false, 0, true, "", false},
      {"a FIFO, -y", Before::fifo, true, 1, false, " -- not a regular file, not written", false},
      {"a link, skipping", Before::link_to_file, false, 0, true, "", false},
      {"a link, -y", Before::link_to_file, true, 1, false, " -- not a regular file, not written",
       false},
      {"a link in the path, skipping", Before::link_in_path, false, 1, true,
       " -- link or non-folder in its path, not written", false},
      {"a link in the path, -y", Before::link_in_path, true, 1, false,
       " -- link or non-folder in its path, not written", false},
      {"the archive itself, -y", Before::the_archive, true, 0, true, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Scratch scratch;
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    test::Member m;
    m.name = row.before == Before::link_in_path  ? "d/m.txt"
             : row.before == Before::the_archive ? "arc.ox2"
                                                 : "m.txt";
    m.data = "new data";
    scratch.write("arc.ox2", test::build_archive({.members = {m}}));
    scratch.write("elsewhere.txt", "keep");
    scratch.mkdir("elsewhere");
    switch (row.before) {
      case Before::nothing:
      case Before::the_archive:
        break;
      case Before::file:
        scratch.write("m.txt", "old data");
        break;
      case Before::folder:
        scratch.mkdir("m.txt");
        break;
      case Before::fifo:
        ASSERT_EQ(mkfifo("m.txt", 0644), 0);
        break;
      case Before::link_to_file:
        ASSERT_EQ(symlink("elsewhere.txt", "m.txt"), 0);
        break;
      case Before::link_in_path:
        ASSERT_EQ(symlink("elsewhere", "d"), 0);
        break;
    }
    strcpy(settings.archive_name, "arc.ox2");
    settings.file_args.clear();
    sort_file_args();
    settings.command = cmd_extract;
    error_count = 0;
    ExtractOptions options;
    options.assume_yes = row.assume_yes;
    const auto codecs = std::make_unique<MemberCodecs>();
    ExtractSession session;
    if (!row.assume_yes) session.dialogue.skip_all();
    std::string out, err;
    out = test::capture_stdout(
        [&] { err = test::capture_stderr([&] { (void)extract_command(*codecs, session, options); }); });
    EXPECT_EQ(error_count, row.errors) << out << err;
    EXPECT_EQ(out.find("- skipped") != std::string::npos, row.skipped_line) << out;
    if (*row.refusal != '\0') {
      EXPECT_NE(err.find(row.refusal), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    // Read only what is a regular file: a FIFO left in place would block the read.
    struct stat left;
    const bool regular = lstat(m.name.c_str(), &left) == 0 && S_ISREG(left.st_mode);
    EXPECT_EQ(regular && scratch.read(m.name) == "new data", row.data_written);
    // Nothing reached through a link is changed.
    EXPECT_EQ(scratch.read("elsewhere.txt"), "keep");
    EXPECT_FALSE(scratch.exists("elsewhere/m.txt"));
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
}

}  // namespace
}  // namespace ox2
