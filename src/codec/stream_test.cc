#include "codec/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "codec/crc32.h"
#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"
#include "support/memory_file.h"
#include "support/archive_builder.h"

namespace ox2 {
namespace {

using test::file_bytes;
using test::memory_file;

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 256);
  return s;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_console_state();
    reset_names_state();
    reset_stream_state();
    current_input_name = "in.ox2";
    current_output_name = "out.bin";
  }
};

TEST_F(StreamTest, CopyMemberCrc) {
  struct Row {
    const char* name;
    size_t file_size;  // bytes the input holds from the member's start
    uint32_t size;     // bytes the member claims
    size_t copied;     // bytes written and in the CRC
    std::string out;   // standard output
    std::string err;   // standard error
    int errors;
  };
  const Row rows[] = {
      {"empty member", 0, 0, 0, "", "", 0},
      {"one block", 16384, 16384, 16384, "", "", 0},
      {"one block and a byte", 16385, 16385, 16385, "", "", 0},
      {"followed by the next member", 50000, 40000, 40000, "", "", 0},
      {"archive ends inside the member", 20000, 30000, 20000, "in.ox2", "\a -- read error\n\n", 1},
      {"archive ends at the member's start", 0, 10, 0, "in.ox2", "\a -- read error\n\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const std::string data = pattern(row.file_size);
    int in = memory_file(data);
    int out = memfd_create("out", 0);
    uint32_t crc = 0;
    std::string err;
    std::string console = test::capture_stdout(
        [&] { err = test::capture_stderr([&] { crc = copy_member_crc(in, out, row.size); }); });
    EXPECT_EQ(crc, test::crc32_of(data.substr(0, row.copied)));
    EXPECT_EQ(file_bytes(out), data.substr(0, row.copied));
    EXPECT_EQ(console, row.out);
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(error_count, row.errors);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), static_cast<off_t>(row.copied));
    close(in);
    close(out);
  }
}

TEST_F(StreamTest, TestingWritesNothingAndPrintingWritesStandardOutput) {
  const std::string data = pattern(20000) + "\r\n\x1A\n";
  int in = memory_file(data);
  uint32_t crc = 0;
  std::string console = test::capture_stdout([&] { crc = copy_member_crc(in, -1, data.size()); });
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(console, "");
  lseek(in, 0, SEEK_SET);
  console = test::capture_stdout([&] { crc = copy_member_crc(in, 1, data.size()); });
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(console, data);
  close(in);
}

TEST_F(StreamTest, ShortWritesAreReportedPerPieceAndTheCopyGoesOn) {
  const std::string data = pattern(40000);  // pieces of 16384, 16384 and 7232
  int in = memory_file(data);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  uint32_t crc = 0;
  std::string err;
  std::string console = test::capture_stdout(
      [&] { err = test::capture_stderr([&] { crc = copy_member_crc(in, full, 40000); }); });
  close(full);
  close(in);
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(console, "out.binout.binout.bin");
  EXPECT_EQ(err, "\a -- write error\n\n\a -- write error\n\n\a -- write error\n\n");
  EXPECT_EQ(error_count, 3);
}

TEST_F(StreamTest, CopyMemberAndStoreMember) {
  const std::string data = pattern(33000);
  int in = memory_file(data);
  int out = memfd_create("out", 0);
  crc_start();
  const uint32_t before = crc_value;
  copy_member(in, out, 33000);
  EXPECT_EQ(crc_value, before);  // no CRC
  EXPECT_EQ(file_bytes(out), data);

  lseek(in, 0, SEEK_SET);
  int stored = memfd_create("stored", 0);
  uint32_t unpacked = 0, packed = 0;
  EXPECT_EQ(store_member(in, stored, 33000, &unpacked, &packed), test::crc32_of(data));
  EXPECT_EQ(unpacked, 33000u);
  EXPECT_EQ(packed, 33000u);
  EXPECT_EQ(file_bytes(stored), data);
  close(in);
  close(out);
  close(stored);
}

TEST_F(StreamTest, ExtractStoredShowsTheNameColumn) {
  const std::string data = "stored bytes";
  int in = memory_file(data);
  int out = memfd_create("out", 0);
  uint32_t crc = 0;
  std::string console = test::capture_stdout([&] { crc = extract_stored(in, out, 12, "dir/notes.txt"); });
  std::string column = test::capture_stdout([] { show_name("dir/notes.txt"); });
  EXPECT_EQ(console, column + "  ");
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(file_bytes(out), data);
  close(in);
  close(out);
}

TEST_F(StreamTest, InputStreamEndAndLimit) {
  const std::string data = pattern(16390);
  int in = memory_file(data);
  in_handle = in;

  // No limit left: nothing is read.
  input_limit = 0;
  reset_input();
  EXPECT_EQ(read_byte(), -1);
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0);
  EXPECT_EQ(read_byte(), -1);

  // The whole block is asked for even with a smaller limit; then the limit ends the input.
  input_limit = 10;
  reset_input();
  std::string got;
  for (int c; (c = read_byte()) >= 0;) got.push_back(static_cast<char>(c));
  EXPECT_EQ(got, data.substr(0, 16384));
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), 16384);
  EXPECT_EQ(input_limit, 10 - 16384);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(read_byte(), -1);

  // Without a limit the input ends with the file, and stays ended.
  lseek(in, 0, SEEK_SET);
  input_limit = INT64_MAX;
  reset_input();
  got.clear();
  for (int c; (c = read_byte()) >= 0;) got.push_back(static_cast<char>(c));
  EXPECT_EQ(got, data);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(read_byte(), -1);
  EXPECT_EQ(bytes_read, 0u);  // crc_on_input was clear
  close(in);
}

TEST_F(StreamTest, InputStreamWithCrcShowsCompressionProgress) {
  const std::string data = pattern(20000);
  int in = memory_file(data);
  in_handle = in;
  input_limit = 20000;
  crc_on_input = true;
  member_size = 20000;
  crc_start();
  reset_input();
  std::string console;
  // The first fill comes before any token: no progress yet.
  console = test::capture_stdout([] { EXPECT_EQ(read_byte(), static_cast<uint8_t>(pattern(1)[0])); });
  EXPECT_EQ(console, "");
  EXPECT_EQ(bytes_read, 16384u);
  for (int i = 1; i < 16384; ++i) (void)read_byte();
  bytes_coded = 5000;
  console = test::capture_stdout([] { (void)read_byte(); });
  EXPECT_EQ(console, "25.0%\b\b\b\b\b");
  EXPECT_EQ(bytes_read, 20000u);
  EXPECT_EQ(crc_value ^ 0xFFFFFFFF, test::crc32_of(data));
  close(in);
}

}  // namespace
}  // namespace ox2
