// The one-thread entry points the commands call: the stored method and plain copies, and the
// compressed method through the process-wide compressor and decoder, with their console text.
#include "commands/member_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/archive_builder.h"
#include "support/bit_writer.h"
#include "support/capture.h"
#include "support/compress_fixture.h"
#include "support/memory_file.h"
#include "support/reference_codec.h"
#include "support/sanitizers.h"
#include "support/state.h"
#include "support/tight_memory.h"

namespace ox2 {
namespace {

using test::sanitized;

using test::file_bytes;
using test::memory_file;

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 256);
  return s;
}

std::string percent(const char* text) { return std::string(text) + "\b\b\b\b\b"; }

class MemberData : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_all_state();
    current_input_name = "in.ox2";
    current_output_name = "out.bin";
  }
  void TearDown() override { test::reset_all_state(); }

  std::unique_ptr<MemberCodecs> owned_ = std::make_unique<MemberCodecs>();
  MemberCodecs& codecs = *owned_;
};

// ---- The stored method and plain copies.

TEST_F(MemberData, CopyMemberCrc) {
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
    std::string console = test::capture_stdout([&] {
      err = test::capture_stderr([&] { crc = codecs.copy_member_crc(in, out, row.size); });
    });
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

TEST_F(MemberData, TestingWritesNothingAndPrintingWritesStandardOutput) {
  const std::string data = pattern(20000) + "\r\n\x1A\n";
  int in = memory_file(data);
  uint32_t crc = 0;
  std::string console =
      test::capture_stdout([&] { crc = codecs.copy_member_crc(in, -1, data.size()); });
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(console, "");
  lseek(in, 0, SEEK_SET);
  console = test::capture_stdout([&] { crc = codecs.copy_member_crc(in, 1, data.size()); });
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(console, data);
  close(in);
}

TEST_F(MemberData, ShortWritesAreReportedPerPieceAndTheCopyGoesOn) {
  const std::string data = pattern(40000);  // pieces of 16384, 16384 and 7232
  int in = memory_file(data);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  uint32_t crc = 0;
  std::string err;
  std::string console = test::capture_stdout(
      [&] { err = test::capture_stderr([&] { crc = codecs.copy_member_crc(in, full, 40000); }); });
  close(full);
  close(in);
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(console, "out.binout.binout.bin");
  EXPECT_EQ(err, "\a -- write error\n\n\a -- write error\n\n\a -- write error\n\n");
  EXPECT_EQ(error_count, 3);
}

TEST_F(MemberData, CopyMemberAndStoreMember) {
  const std::string data = pattern(33000);
  int in = memory_file(data);
  int out = memfd_create("out", 0);
  codecs.copy_member(in, out, 33000);
  EXPECT_EQ(file_bytes(out), data);

  lseek(in, 0, SEEK_SET);
  int stored = memfd_create("stored", 0);
  uint32_t unpacked = 0, packed = 0;
  EXPECT_EQ(codecs.store_member(in, stored, 33000, &unpacked, &packed), test::crc32_of(data));
  EXPECT_EQ(unpacked, 33000u);
  EXPECT_EQ(packed, 33000u);
  EXPECT_EQ(file_bytes(stored), data);
  close(in);
  close(out);
  close(stored);
}

TEST_F(MemberData, ExtractStoredShowsTheNameColumn) {
  const std::string data = "stored bytes";
  int in = memory_file(data);
  int out = memfd_create("out", 0);
  uint32_t crc = 0;
  std::string console =
      test::capture_stdout([&] { crc = codecs.extract_stored(in, out, 12, "dir/notes.txt"); });
  std::string column = test::capture_stdout([] { show_name("dir/notes.txt"); });
  EXPECT_EQ(console, column + "  ");
  EXPECT_EQ(crc, test::crc32_of(data));
  EXPECT_EQ(file_bytes(out), data);
  close(in);
  close(out);
}

// ---- The compressed method through the process-wide decoder.

const std::string& name_column() {
  static const std::string text = test::capture_stdout([] {
    show_name("member");
    out_text("  ");
  });
  return text;
}

struct Extracted {
  std::string bytes;
  uint32_t crc = 0;
  std::string out, err;
};

Extracted extract(MemberCodecs& codecs, const std::string& packed, int out, uint32_t size) {
  int in = memory_file(packed);
  Extracted e;
  e.out = test::capture_stdout([&] {
    e.err =
        test::capture_stderr([&] { e.crc = codecs.extract_compressed(in, out, size, "member"); });
  });
  close(in);
  return e;
}

// One block whose literal/length code is the one symbol 'x', read without bits.
std::string only_x() {
  test::BitWriter w;
  w.put(0x19, 8);  // block flags: tables, table A
  w.put(0, 5);     // code-length code: count 0
  w.put(5, 5);     //   one symbol (never read: the literal code is one symbol)
  w.put(0, 9);     // literal/length code: count 0
  w.put('x', 9);   //   one symbol: 'x'
  w.put(0, 5);     // position code: count 0
  w.put(0, 5);     //   one symbol
  return w.finish();
}

// A block of ten literals 'x', then a header whose position code is refused.
std::string ten_then_refused() {
  test::BitWriter w;
  std::vector<uint8_t> lit(511), pos(29);
  lit['x'] = 1;
  lit[256] = 1;
  pos[0] = 1;
  pos[1] = 1;
  w.put(0x19, 8);                       // block flags: tables, table A
  test::put_literal_lengths(w, lit);    // code-length code and literal/length lengths
  test::put_small_code(w, pos, false);  // position code
  for (int i = 0; i < 10; ++i) w.put_code(lit, 'x');
  w.put_code(lit, 256);                 // end of block
  w.align();
  w.put(0x11, 8);                       // block flags: the position code only
  w.put(3, 5);                          // count 3
  for (int i = 0; i < 3; ++i) w.put(1, 3);  // lengths 1, 1, 1: refused
  return w.finish();
}

TEST_F(MemberData, ExtractCompressedShowsTheLineOfTheMember) {
  struct Row {
    const char* name;
    std::string packed;
    uint32_t size;
    std::string bytes;
    std::string console;  // after the name column
  };
  test::TestEncoderOptions literals;
  literals.literals_only = true;
  const std::string data = pattern(70000);
  test::BitWriter refused;
  refused.put(0x11, 8);  // block flags: position code only
  refused.put(3, 5);     // count 3
  for (int i = 0; i < 3; ++i) refused.put(1, 3);  // lengths 1, 1, 1
  const Row rows[] = {
      {"nothing due", "", 0, "", ""},
      {"three pieces", test::test_encode(data, literals), 70000, data,
       percent("46.8%") + percent("93.6%")},
      {"refused tables", refused.finish(), 100, "", "File corrupt! "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    int out = memfd_create("out", 0);
    Extracted e = extract(codecs, row.packed, out, row.size);
    EXPECT_EQ(file_bytes(out), row.bytes);
    EXPECT_EQ(e.crc, test::crc32_of(row.bytes));
    EXPECT_EQ(e.out, name_column() + row.console);
    EXPECT_EQ(e.err, "");
    close(out);
  }
}

// The report of refused tables comes out when it happens: before the percentage of the piece
// flushed after it, and before the write error of that flush.
TEST_F(MemberData, RefusedTablesComeBeforeTheFlushThatFollows) {
  int out = memfd_create("out", 0);
  Extracted written = extract(codecs, ten_then_refused(), out, 100);
  EXPECT_EQ(file_bytes(out), "xxxxxxxxxx");
  close(out);
  // 89 bytes still owed after the ten: the flush shows 11 of 100.
  EXPECT_EQ(written.out, name_column() + "File corrupt! " + percent("11.0%"));
  EXPECT_EQ(written.err, "");
  EXPECT_EQ(written.crc, test::crc32_of("xxxxxxxxxx"));

  SetUp();
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Extracted failed = extract(codecs, ten_then_refused(), full, 100);
  close(full);
  EXPECT_EQ(failed.out, name_column() + "File corrupt! " + "out.bin");
  EXPECT_EQ(failed.err, "\a -- write error\n\n");
  EXPECT_EQ(failed.crc, test::crc32_of("xxxxxxxxxx"));
  EXPECT_EQ(error_count, 1);
}

TEST_F(MemberData, WriteErrorEndsTheMember) {
  std::string data(70000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Extracted e = extract(codecs, test::test_encode(data), full, 70000);
  close(full);
  // The failed piece is in the CRC; nothing after it is decoded.
  EXPECT_EQ(e.crc, test::crc32_of(data.substr(0, 32768)));
  EXPECT_EQ(e.out, name_column() + "out.bin");
  EXPECT_EQ(e.err, "\a -- write error\n\n");
  EXPECT_EQ(error_count, 1);
}

// The one decoder keeps its codes and history from member to member: a second member whose
// header keeps the codes decodes with the first one's.
TEST_F(MemberData, TheDecoderOutlivesTheMember) {
  int out = memfd_create("out", 0);
  Extracted first = extract(codecs, only_x(), out, 4);
  EXPECT_EQ(file_bytes(out), "xxxx");
  EXPECT_EQ(first.crc, test::crc32_of("xxxx"));
  test::BitWriter w;
  w.put(0x00, 8);  // block flags: the codes of before
  Extracted second = extract(codecs, w.finish(), out, 3);
  EXPECT_EQ(file_bytes(out), "xxxxxxx");
  EXPECT_EQ(second.crc, test::crc32_of("xxx"));
  close(out);
  // The test pass of the add command decodes: it leaves the compressor without CRC on input.
  codecs.set_crc_on_input(true);
  (void)extract(codecs, only_x(), -1, 1);
  EXPECT_FALSE(codecs.crc_on_input());
}

// ---- The compressed method through the run's compressor.

struct Compressed {
  std::string packed;
  uint32_t crc = 0, bytes_read = 0, packed_size = 0;
  std::string out, err;
};

Compressed compress_file(MemberCodecs& codecs, const std::string& input, int out_handle = -2,
                         int16_t level = 0) {
  int in = memory_file(input);
  int out = out_handle == -2 ? memfd_create("packed", 0) : out_handle;
  Compressed c;
  c.out = test::capture_stdout([&] {
    c.err = test::capture_stderr([&] {
      c.crc = codecs.compress_member(in, out, static_cast<uint32_t>(input.size()), level,
                                     &c.bytes_read, &c.packed_size, "m");
    });
  });
  if (out_handle == -2) {
    c.packed = file_bytes(out);
    close(out);
  }
  close(in);
  return c;
}

// The wrapper writes what a compressor object writes, shows its progress, and counts.
TEST_F(MemberData, CompressMemberAsTheAddCommandRunsIt) {
  struct Row {
    const char* name;
    std::string input;
    int16_t level;
  };
  const Row rows[] = {
      {"text, default level", test::text_like(100000, 4), 0},
      {"repeats, -++", test::repetitive(70000, 5), 2},
      {"noise, -q3", test::random_bytes(40000, 6), -3},
      {"empty", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    codecs.set_crc_on_input(true);
    Compressed c = compress_file(codecs, row.input, -2, row.level);
    test::Compressed object = test::compress_bytes(row.input, row.level);
    EXPECT_TRUE(c.packed == object.packed);
    EXPECT_EQ(c.out, object.console);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.crc, test::crc32_of(row.input));
    EXPECT_EQ(c.bytes_read, row.input.size());
    EXPECT_EQ(c.packed_size, c.packed.size());
  }
  // Counting only, and without CRC on input.
  const std::string input = test::text_like(50000, 7);
  Compressed counted = compress_file(codecs, input, -1);
  EXPECT_EQ(counted.packed_size, test::compress_bytes(input, 0).packed.size());
  codecs.set_crc_on_input(false);
  Compressed without = compress_file(codecs, input);
  EXPECT_EQ(without.crc, 0u);
  EXPECT_EQ(without.bytes_read, 0u);
  EXPECT_EQ(without.out, "");
}

// A write that falls short is reported with the output's name and counted; the member's
// counts still come back, without the bytes that were not written.
TEST_F(MemberData, CompressWriteFailureIsReported) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {{"the last write", test::text_like(1000, 1)},
                        {"a full buffer", test::random_bytes(60000, 1)}};
  int bad = open("/dev/null", O_RDONLY);
  ASSERT_GE(bad, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    current_output_name = "new.ox2";
    codecs.set_crc_on_input(true);
    Compressed r = compress_file(codecs, c.input, bad);
    EXPECT_EQ(r.out.substr(r.out.size() >= 7 ? r.out.size() - 7 : 0), "new.ox2");
    EXPECT_EQ(r.err, "\a -- write error\n\n");
    EXPECT_EQ(error_count, 1);
    EXPECT_EQ(r.packed_size, 0u);
    EXPECT_GT(r.bytes_read, 0u);
  }
  close(bad);
}

// ---- The compressor's memory.

// The alloc_compressor_memory of `codecs` (which holds no memory yet) with `capacity` bytes for the
// compressor to take from (beside the run's headroom, a block of run_headroom bytes and its 16
// bytes of heap bookkeeping), then the sizes it obtained on standard output.
void allocate_within(MemberCodecs& codecs, size_t capacity) {
  test::within_capacity(capacity + run_headroom + 16, [&] { codecs.alloc_compressor_memory(); });
  const CompressorSizes& sizes = codecs.compressor_sizes();
  char text[64];
  int n =
      snprintf(text, sizeof text, "%u %u %u", sizes.window_size, sizes.hash_size, sizes.haf_size);
  if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
}

TEST_F(MemberData, MemoryRetriesAndFatalTexts) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail on address space";
  struct Case {
    size_t capacity;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {120000, 0, "32730 8192 16384", ""},
      {14900, 0, "4091 1024 2048", ""},
      {2000, 1, "", "orvex: \aError : Too small memory: queue\n"},
      {4600, 1, "", "orvex: \aError : Too small memory: qsize\n"},
      {13300, 1, "", "orvex: \aError : Too small haf_buffer\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    test::ChildResult r = test::in_child([&] { allocate_within(codecs, c.capacity); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The sizes obtained are used everywhere: in a child whose memory retries gave a window of
// 16365, a repeat at distance 20000 is out of reach, and the stream is the one a compressor
// of exactly those sizes writes (the reference reading, support/reference_codec.h).
TEST_F(MemberData, RetriedSizesAreUsed) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail on address space";
  test::ChildResult r = test::in_child([&] {
    allocate_within(codecs, 65000);
    std::string block = test::random_bytes(20000, 8);
    std::string input = block + block.substr(0, 3000);
    codecs.set_crc_on_input(true);
    Compressed out = compress_file(codecs, input);
    const CompressorSizes sizes = codecs.compressor().sizes();
    test::ReferenceCompressorOptions options;
    options.window_size = sizes.window_size;
    options.hash_size = sizes.hash_size;
    options.haf_size = sizes.haf_size;
    bool same = test::decompress_bytes(out.packed, static_cast<uint32_t>(input.size())) == input;
    char text[64];
    int n = snprintf(text, sizeof text, " %d %d %d %d", sizes == codecs.compressor_sizes(), same,
                     out.packed == test::reference_compress(input, options),
                     out.packed.size() > 22000);
    if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "16365 4096 15360 1 1 1 1");
}

// Asked again, the chains are obtained again from the sizes found, and haf_buffer is kept.
TEST_F(MemberData, MemoryAskedAgain) {
  codecs.alloc_compressor_memory();
  EXPECT_TRUE(has_compressor_memory(codecs.compressor()));
  EXPECT_EQ(codecs.compressor_sizes(), start_compressor_sizes);
  codecs.alloc_compressor_memory();
  EXPECT_TRUE(has_compressor_memory(codecs.compressor()));
  EXPECT_EQ(codecs.compressor_sizes(), start_compressor_sizes);
  EXPECT_EQ(codecs.compressor().sizes(), start_compressor_sizes);
}

// The same after retries that lowered haf_buffer to 15360 bytes and the window to 16365: a
// second request with memory to spare keeps both (a new buffer would be asked for from 16384).
TEST_F(MemberData, MemoryAskedAgainKeepsTheRetriedSizes) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail on address space";
  test::ChildResult r = test::in_child([&] {
    allocate_within(codecs, 65000);
    if (write(1, " ", 1) != 1) _exit(3);
    codecs.alloc_compressor_memory();
    const CompressorSizes& sizes = codecs.compressor_sizes();
    char text[64];
    int n = snprintf(text, sizeof text, "%u %u %u %d", sizes.window_size, sizes.hash_size,
                     sizes.haf_size, has_compressor_memory(codecs.compressor()));
    if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "16365 4096 15360 16365 4096 15360 1");
}

}  // namespace
}  // namespace ox2
