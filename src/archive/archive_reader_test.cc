// The member walk: offsets, selection, the step past data however much of it was read, and the
// end at a damaged header.
#include "archive/archive_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/settings.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

using test::Member;

Member member(const std::string& name, const std::string& data) {
  Member m;
  m.name = name;
  m.data = data;
  return m;
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_console_state();
    reset_header_state();
    reset_file_args_state();
    strcpy(settings.archive_name, "t.ox2");
  }
  // Opens `bytes` as an archive, positioned at its first local header.
  int open_archive(const std::string& bytes) {
    scratch_.write("t.ox2", bytes);
    int fd = ::open((scratch_ / "t.ox2").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_GE(seek_global_header(fd, false), 0);
    return fd;
  }
  test::Scratch scratch_;
};

TEST_F(Reader, WalksEveryMemberWithItsOffsetsWhateverWasReadOfItsData) {
  const std::vector<Member> members = {member("a.txt", "alpha"), member("b.txt", std::string(300, 'b')),
                                       member("c.txt", "")};
  const std::string leading(70, '\x90');
  const std::string bytes = test::build_archive({.leading = leading, .comment = "note", .members = members});
  int fd = open_archive(bytes);
  ArchiveReader reader(fd);
  size_t at = leading.size() + test::global_header_bytes("note").size();
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(reader.next());
    EXPECT_STREQ(reader.header().name, members[i].name.c_str());
    EXPECT_EQ(reader.header_offset(), static_cast<int64_t>(at));
    at += test::local_header_bytes(members[i]).size();
    EXPECT_EQ(reader.data_offset(), static_cast<int64_t>(at));
    EXPECT_EQ(file_tell(fd), reader.data_offset());
    at += members[i].data.size();
    EXPECT_EQ(reader.data_end(), static_cast<int64_t>(at));
    // The first member's data is read in part, the second's in full and past its end.
    char buffer[400];
    if (i == 0) {
      EXPECT_EQ(::read(fd, buffer, 2), 2);
    } else if (i == 1) {
      EXPECT_GT(::read(fd, buffer, sizeof buffer), 300);
    }
  }
  EXPECT_FALSE(reader.next());
  ::close(fd);
}

TEST_F(Reader, SelectsByTheFileArgumentsAndCleansTheName) {
  settings.file_args = {"*.c"};
  settings.file_args_generation++;
  int fd = open_archive(test::build_archive({.members = {member("Dir\\X.C", "x"), member("y.txt", "y")}}));
  ArchiveReader reader(fd);
  ASSERT_TRUE(reader.next());
  EXPECT_TRUE(reader.selected());
  EXPECT_STREQ(reader.header().name, "dir/x.c");
  EXPECT_TRUE(reader.selected());  // decided once per member
  ASSERT_TRUE(reader.next());
  EXPECT_FALSE(reader.selected());
  EXPECT_FALSE(reader.next());
  ::close(fd);
}

TEST_F(Reader, EndsAtADamagedHeaderAfterReportingIt) {
  Member bad = member("b.txt", "b");
  bad.sum_delta = 1;
  int fd = open_archive(test::build_archive({.members = {member("a.txt", "a"), bad, member("c.txt", "c")}}));
  ArchiveReader reader(fd);
  ASSERT_TRUE(reader.next());
  std::string err = test::capture_stderr([&] { EXPECT_FALSE(reader.next()); });
  EXPECT_NE(err, "");
  EXPECT_EQ(error_count, 1);
  ::close(fd);
}

// Reading ahead gives the same members and offsets as the walk on the descriptor, headers and
// data beginnings that straddle the 64 KiB read included, never moves the file's position, and
// gives fewer bytes of data where the archive ends before them.
TEST_F(Reader, ReadingAheadWalksTheSameMembersAndLeavesThePositionAlone) {
  const std::vector<Member> members = {member("a", std::string(65500, 'a')), member("b", "bcd"),
                                       member("c", std::string(70000, 'c')), member("d", "")};
  std::string bytes = test::build_archive({.members = members});
  const std::string cut_member = test::local_header_bytes(member("e", "efgh")) + "ef";
  int fd = open_archive(bytes + cut_member);
  const int64_t start = file_tell(fd);
  std::vector<std::pair<int64_t, int64_t>> on_the_descriptor;
  {
    ArchiveReader reader(fd);
    while (reader.next()) on_the_descriptor.emplace_back(reader.header_offset(), reader.data_offset());
  }
  ArchiveReader ahead(fd, start);
  const int64_t position = file_seek(fd, 5, 0);
  std::vector<std::pair<int64_t, int64_t>> read_ahead;
  std::vector<std::string> firsts;
  while (ahead.next()) {
    read_ahead.emplace_back(ahead.header_offset(), ahead.data_offset());
    std::span<const uint8_t> first = ahead.data_ahead(3);
    firsts.emplace_back(reinterpret_cast<const char*>(first.data()), first.size());
    if (ahead.selected()) ahead.pass_data();
  }
  EXPECT_EQ(read_ahead, on_the_descriptor);
  EXPECT_EQ(read_ahead.size(), members.size() + 1);
  // "d" has no data: what follows it, the next header's first bytes, is what stands there.
  const std::string after_d = cut_member.substr(0, 3);
  EXPECT_EQ(firsts, (std::vector<std::string>{"aaa", "bcd", "ccc", after_d, "ef"}));
  EXPECT_EQ(file_tell(fd), position);
  ::close(fd);
}

}  // namespace
}  // namespace ox2
