#include "files/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_console_state();
  }
  void TearDown() override { reset_settings(); }
};

int64_t size_of(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 ? status.st_size : -1;
}

TEST_F(FileIo, TruncateEndsTheFileAndKeepsThePosition) {
  struct Row {
    const char* name;
    int64_t position;  // given to file_truncate
    int64_t at;        // the current position before
    int64_t size;      // the file's size after
  };
  // Each file starts with 100 bytes. A position of 0 or more is the new size, even past the old
  // end (150), while -1 cuts where the descriptor stands, so 60 leaves 60 bytes.
  const Row rows[] = {
      {"cut shorter", 40, 100, 40},
      {"cut to nothing", 0, 100, 0},
      {"extend", 150, 100, 150},
      {"negative: ends here", -1, 60, 60},
      {"negative at the end: unchanged", -1, 100, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Scratch scratch;
    int fd = file_open((scratch / "f").c_str(), open_write);
    ASSERT_GE(fd, 0);
    std::string data(100, 'd');
    ASSERT_EQ(file_write(fd, data.data(), data.size()), 100u);
    ASSERT_EQ(file_seek(fd, row.at, 0), row.at);
    EXPECT_TRUE(file_truncate(fd, row.position));
    EXPECT_EQ(size_of(fd), row.size);
    // The position stays put even when it now lies past the end, as after the cut to 40 with the
    // descriptor at 100.
    EXPECT_EQ(file_tell(fd), row.at);
    file_close(fd);
  }
}

TEST_F(FileIo, OpenForWritingKeepsTheOldBytesUntilTruncated) {
  test::Scratch scratch;
  const std::string path = scratch.write("f", "old contents");
  int fd = file_open(path.c_str(), open_write);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(file_write(fd, "new", 3), 3u);
  // Writing three bytes over "old contents" leaves "new contents"; cutting at position 3 is what
  // removes the rest.
  EXPECT_TRUE(file_truncate(fd, -1));
  file_close(fd);
  EXPECT_EQ(scratch.read("f"), "new");
  fd = file_open(path.c_str(), open_write_new);
  ASSERT_GE(fd, 0);
  file_close(fd);
  EXPECT_EQ(scratch.read("f"), "");
}

// The write-back of a file being written never moves its position or changes its bytes: not
// across stretches, nor after the file was cut back below the last start, nor on a pipe.
TEST_F(FileIo, WriteBehindLeavesTheFileAsWritten) {
  test::Scratch scratch;
  int fd = file_open((scratch / "f").c_str(), open_write);
  ASSERT_GE(fd, 0);
  WriteBehind behind;
  const std::string stretch(static_cast<size_t>(WriteBehind::stretch) + 1000, 's');
  std::string expected;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(file_write(fd, stretch.data(), stretch.size()), stretch.size());
    expected += stretch;
    behind.note(fd);
    EXPECT_EQ(file_tell(fd), static_cast<int64_t>(expected.size()));
  }
  ASSERT_TRUE(file_truncate(fd, 100));
  ASSERT_EQ(file_seek(fd, 100, 0), 100);
  expected.resize(100);
  ASSERT_EQ(file_write(fd, stretch.data(), stretch.size()), stretch.size());
  expected += stretch;
  behind.note(fd);
  EXPECT_EQ(file_tell(fd), static_cast<int64_t>(expected.size()));
  file_close(fd);
  EXPECT_EQ(scratch.read("f"), expected);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  WriteBehind on_pipe;
  on_pipe.note(pipe_ends[1]);
  ASSERT_EQ(file_write(pipe_ends[1], "x", 1), 1u);
  char got = 0;
  EXPECT_EQ(file_read(pipe_ends[0], &got, 1), 1u);
  EXPECT_EQ(got, 'x');
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST_F(FileIo, PositionsBeyond4GiB) {
  test::Scratch scratch;
  int fd = file_open((scratch / "sparse").c_str(), open_write);
  ASSERT_GE(fd, 0);
  // This is 5368709127, above 2^32. An offset squeezed into 32 bits would come back as 1073741831,
  // so the checks below would fail.
  const int64_t far = (int64_t{5} << 30) + 7;
  EXPECT_EQ(file_seek(fd, far, 0), far);
  EXPECT_EQ(file_tell(fd), far);
  EXPECT_EQ(file_seek(fd, 3, 1), far + 3);
  EXPECT_TRUE(file_truncate(fd, far));  // sparse: no blocks are written
  EXPECT_EQ(size_of(fd), far);
  EXPECT_EQ(file_seek(fd, 0, 2), far);
  file_close(fd);
}

TEST_F(FileIo, ReadAndWriteGoOnAfterShortCounts) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The writer delivers in pieces; the reader asks for all of it at once.
  std::thread writer([&] {
    // The pieces have 3, 5 and 3 bytes, together the 11 the reader asks for, so a single short
    // read must not end file_read.
    for (const char* piece : {"hel", "lo wo", "rld"})
      ASSERT_EQ(file_write(pipe_fds[1], piece, strlen(piece)), strlen(piece));
    // Closing the writing end is what gives the reader its end of file; with it open the later
    // read would wait for ever.
    file_close(pipe_fds[1]);
  });
  char buffer[32] = {};
  EXPECT_EQ(file_read(pipe_fds[0], buffer, 11), 11u);
  EXPECT_STREQ(buffer, "hello world");
  writer.join();
  EXPECT_EQ(file_read(pipe_fds[0], buffer, 5), 0u);  // the end
  file_close(pipe_fds[0]);
  EXPECT_EQ(file_read(-1, buffer, 5), 0u);  // an error reads nothing
  EXPECT_EQ(file_write(-1, buffer, 5), 0u);
}

TEST_F(FileIo, ReadStopsAtTheEndOfAFile) {
  test::Scratch scratch;
  const std::string path = scratch.write("f", "0123456789");
  int fd = file_open(path.c_str(), open_read);
  ASSERT_GE(fd, 0);
  char buffer[32] = {};
  EXPECT_EQ(file_read(fd, buffer, 4), 4u);
  // 32 bytes are asked for but 10 - 4 = 6 remain, so the count comes back short without being an
  // error.
  EXPECT_EQ(file_read(fd, buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(file_read(fd, buffer, sizeof buffer), 0u);
  file_close(fd);
}

TEST_F(FileIo, OpenOrReport) {
  test::Scratch scratch;
  const std::string present = scratch.write("here", "x");
  const std::string missing = scratch / "missing";
  struct Row {
    std::string path;
    int flags;
    bool verbose;
    bool opens;
  };
  const Row rows[] = {
      {present, open_read, false, true},
      {present, open_read, true, true},
      {missing, open_read, false, false},
      {missing, open_read, true, false},
      {scratch / "no/dir/file", open_write, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + (row.verbose ? " -v" : ""));
    // error_count has to start at 0 for every row, since each failing row expects exactly 1.
    reset_console_state();
    settings.verbose = row.verbose;
    int fd = -1;
    std::string err;
    std::string out = test::capture_stdout([&] {
      // The message is split: "cannot open file " goes to standard output, while the bell and the
      // path go to standard error, so both are captured at once.
      err = test::capture_stderr([&] { fd = open_or_report(row.path.c_str(), row.flags); });
    });
    std::string expected_out;
    // The trace depends on verbose, but the failure message appears either way and comes after the
    // trace.
    if (row.verbose)
      expected_out = "open file " + row.path + " returns " + std::to_string(fd) + "\n";
    if (!row.opens) expected_out += "cannot open file ";
    EXPECT_EQ(row.opens, fd >= 0);
    EXPECT_EQ(out, expected_out);
    EXPECT_EQ(err, row.opens ? "" : "\a" + row.path + "\n");
    EXPECT_EQ(error_count, row.opens ? 0 : 1);
    if (fd >= 0) file_close(fd);
  }
}

}  // namespace
}  // namespace ox2
