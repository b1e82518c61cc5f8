#include "codec/compressor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codec/block_encoder.h"
#include "codec/match_finder.h"
#include "codec/stream.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"
#include "support/compress_fixture.h"
#include "support/corpus.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

struct Input {
  const char* name;
  std::string bytes;
};

std::vector<Input> inputs_of_every_kind(size_t size) {
  return {{"text", test::text_like(size, 1)},
          {"random", test::random_bytes(size, 2)},
          {"repetitive", test::repetitive(size, 3)},
          {"one byte value", std::string(size, 'z')},
          {"binary", [size] {
             std::string b(size, '\0');
             for (size_t i = 0; i < size; ++i)
               b[i] = static_cast<char>((i % 7 == 0) ? i >> 8 : (i % 13) * 17);
             return b;
           }()}};
}

void expect_round_trip(const std::string& input, int16_t level) {
  test::Compressed c = test::compress_bytes(input, level);
  EXPECT_EQ(c.bytes_read, input.size());
  EXPECT_EQ(c.packed_size, c.packed.size());
  uint32_t crc = 0;
  std::string back = test::decompress_bytes(c.packed, static_cast<uint32_t>(input.size()), &crc);
  ASSERT_EQ(back.size(), input.size());
  EXPECT_TRUE(back == input);
  EXPECT_EQ(crc, c.crc);
}

TEST(Compressor, RoundTripAtEveryLevelAndSize) {
  alloc_compressor_memory();
  const size_t sizes[] = {0, 1, 2, 3, 255, 256, 257, 23999, 24000, 32768, 65536};
  const int16_t levels[] = {0, 1, 2, -1, -3, -33};
  for (size_t size : sizes) {
    for (const Input& in : inputs_of_every_kind(size)) {
      for (int16_t level : levels) {
        SCOPED_TRACE(std::string(in.name) + " size " + std::to_string(size) + " level " +
                     std::to_string(level));
        expect_round_trip(in.bytes, level);
      }
    }
  }
}

TEST(Compressor, RoundTripOfLargeMembers) {
  alloc_compressor_memory();
  for (const Input& in : inputs_of_every_kind(3 << 20)) {
    for (int16_t level : {int16_t{0}, int16_t{1}}) {
      SCOPED_TRACE(std::string(in.name) + " level " + std::to_string(level));
      expect_round_trip(in.bytes, level);
    }
  }
}

TEST(Compressor, RoundTripOfTheCorpus) {
  alloc_compressor_memory();
  std::vector<std::filesystem::path> files;
  for (const std::string& path : test::corpus_paths()) files.push_back(path);
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    std::string bytes = test::read_file(path.string());
    for (int16_t level : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{-1}, int16_t{-3},
                          int16_t{-33}}) {
      SCOPED_TRACE(path.filename().string() + " level " + std::to_string(level));
      expect_round_trip(bytes, level);
    }
  }
}

// Text and binary data whose repeats stand near the edges of a window of 2045 positions:
// just inside and just outside the live part (1789), and around the circle itself.
TEST(Compressor, RoundTripWithTheSmallestMemory) {
  ASSERT_TRUE(set_compressor_sizes(2045, 512, 2048));
  for (size_t period : {1788u, 1789u, 1790u, 2044u, 2045u, 2046u, 2301u}) {
    std::string block = test::random_bytes(period, static_cast<uint32_t>(period));
    std::string input;
    while (input.size() < 20000) input += block;
    for (int16_t level : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{-3}}) {
      SCOPED_TRACE(std::to_string(period) + " level " + std::to_string(level));
      expect_round_trip(input, level);
    }
  }
  reset_compressor_state();
}

// Members are self-contained: the same bytes compress to the same stream whatever came
// before, at every level.
TEST(Compressor, SameInputSameStream) {
  alloc_compressor_memory();
  std::string input = test::text_like(100000, 9) + test::random_bytes(5000, 9);
  for (int16_t level : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{-2}}) {
    SCOPED_TRACE(level);
    test::Compressed first = test::compress_bytes(input, level);
    test::compress_bytes(test::repetitive(70000, 4), level);
    test::Compressed again = test::compress_bytes(input, level);
    EXPECT_TRUE(first.packed == again.packed);
    EXPECT_EQ(first.crc, again.crc);
  }
}

TEST(Compressor, SearchLimitOfEachLevel) {
  alloc_compressor_memory();
  struct Case {
    int16_t level;
    uint16_t limit;
  };
  const Case cases[] = {{0, 128},     {1, 1024},   {2, 2048},  {31, 31744}, {32, 32768},
                        {63, 64512},  {64, 1},     {65, 1024}, {-1, 32},    {-2, 16},
                        {-3, 10},     {-4, 8},     {-32, 1},   {-33, 1},    {-100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    search_limit = 7;
    test::compress_bytes("abcabcabc", c.level);
    EXPECT_EQ(search_limit, c.limit);
  }
}

TEST(Compressor, CrcAndCountsOfTheBytesRead) {
  alloc_compressor_memory();
  test::Compressed c = test::compress_bytes("123456789", 0);
  EXPECT_EQ(c.crc, 0xCBF43926u);
  EXPECT_EQ(c.bytes_read, 9u);
  EXPECT_EQ(test::compress_bytes("", 0).crc, 0u);

  // A file shorter than its given size: the count tells how much was read and compressed.
  std::string input = test::text_like(5000, 5);
  test::Compressed short_file = test::compress_bytes(input, 0, 8000);
  EXPECT_EQ(short_file.bytes_read, 5000u);
  EXPECT_EQ(test::decompress_bytes(short_file.packed, 5000), input);
}

// Every 16 KiB fill of the input stream after the first token shows the share coded so far.
// With no match at all each token is one byte and the 256 bytes of look-ahead are read
// first, so the fill that brings byte 16384 k comes while token 16384 k - 255 is stepped
// over: at 16129, 32513 and 48897 of 60000 bytes coded.
TEST(Compressor, ProgressAtEveryFill) {
  alloc_compressor_memory();
  const std::string b5(5, '\b');
  struct Case {
    size_t size;
    std::string console;
  };
  const Case cases[] = {
      {60000, "26.8%" + b5 + "54.1%" + b5 + "81.4%" + b5},
      {16384, ""},
      {16385, "98.4%" + b5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string input = test::unique_trigrams(c.size);
    test::Compressed out = test::compress_bytes(input, 0);
    EXPECT_EQ(out.console, c.console);
    for (const test::Token& t : test::last_block_tokens()) ASSERT_EQ(t.length, 1);
  }
}

// A write that falls short is reported with the output's name and counted; the member's
// counts still come back, without the bytes that were not written.
TEST(Compressor, WriteFailureIsReported) {
  alloc_compressor_memory();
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
    reset_console_state();
    current_output_name = "new.ox2";
    int in = test::memory_file(c.input);
    uint32_t read_count = 0;
    uint32_t packed = 7;
    crc_on_input = true;
    method_level = 0;
    std::string err;
    std::string out = test::capture_stdout([&] {
      err = test::capture_stderr([&] {
        compress_member(in, bad, static_cast<uint32_t>(c.input.size()), &read_count, &packed, "m");
      });
    });
    close(in);
    EXPECT_EQ(out.substr(out.size() >= 7 ? out.size() - 7 : 0), "new.ox2");
    EXPECT_EQ(err, "\a -- write error\n\n");
    EXPECT_EQ(error_count, 1);
    EXPECT_EQ(packed, 0u);
    EXPECT_GT(read_count, 0u);
  }
  close(bad);
  reset_console_state();
}

// After memory retries the sizes obtained rule: with a window of 16365, data repeated at a
// distance of 20000 finds no match, and no offset reaches 16365.
TEST(Compressor, SmallerWindowKeepsOffsetsBelowIt) {
  std::string block = test::random_bytes(20000, 8);
  std::string input = block + block.substr(0, 3000);
  struct Case {
    uint16_t window;
    bool far_match;
  };
  const Case cases[] = {{32730, true}, {16365, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    ASSERT_TRUE(set_compressor_sizes(c.window, 8192, 16384));
    test::Compressed out = test::compress_bytes(input, 0);
    bool far = false;
    for (const test::Token& t : test::last_block_tokens()) {
      EXPECT_LT(t.offset, c.window);
      far = far || (t.length > 1 && t.offset == 19999);
    }
    EXPECT_EQ(far, c.far_match);
    EXPECT_EQ(test::decompress_bytes(out.packed, static_cast<uint32_t>(input.size())), input);
  }
  EXPECT_FALSE(set_compressor_sizes(1024, 512, 2048));
  EXPECT_FALSE(set_compressor_sizes(2045, 1000, 2048));
  EXPECT_FALSE(set_compressor_sizes(2045, 512, 2047));
  reset_compressor_state();
}

// ---- Memory retries, for real, in a child that can obtain only a chosen number of bytes:
// its heap is used up under an address-space limit that forbids growing it, the limit is
// raised by whole pages, and a filler block takes what lies beyond the chosen amount. Every
// block then comes from the top of the heap, where a block of n bytes takes n + 8 rounded up
// to 16 and the heap keeps 32 bytes free; what was used up before leaves less than 64 bytes.

struct ChildResult {
  int status = 0;
  std::string out, err;
};

ChildResult in_child(const std::function<void()>& body) {
  fflush(nullptr);
  int out = memfd_create("out", 0);
  int err = memfd_create("err", 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    body();
    _exit(0);
  }
  ChildResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal shows as 128 plus its number, as a shell would report it.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = test::file_bytes(out);
  r.err = test::file_bytes(err);
  close(out);
  close(err);
  return r;
}

size_t address_space_in_use() {
  char text[256] = {};
  int fd = open("/proc/self/statm", O_RDONLY);
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) _exit(3);
  return strtoull(text, nullptr, 10) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Called through a volatile pointer, so that the compiler keeps allocations whose result
// is never used.
void* (*volatile allocate)(size_t) = malloc;

// Touches 256 KiB of stack below the caller's frame, so that the calls made under the tight
// limit run on pages already mapped: growing the stack there would need address space that
// the limit no longer gives, and the child would die of SIGSEGV.
[[gnu::noinline]] void map_stack_below() {
  volatile char stack[1 << 18];
  for (size_t i = 0; i < sizeof stack; i += 64) stack[i] = 1;
}

// alloc_compressor_memory with `capacity` bytes to take from, then the sizes it obtained on
// standard output.
void allocate_within(size_t capacity) {
  reset_compressor_state();
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, 0);
  map_stack_below();
  rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  rlimit tight = limit;
  tight.rlim_cur = address_space_in_use();
  if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
  for (size_t size = 65536; size >= 1024; size /= 2)
    while (allocate(size) != nullptr) {
    }
  for (size_t size = 1032; size >= 8; size -= 8)
    while (allocate(size) != nullptr) {
    }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t raise = (capacity + page - 1) / page * page + page;
  tight.rlim_cur += raise;
  if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
  if (allocate(raise - capacity - 16) == nullptr) _exit(3);  // takes raise - capacity
  alloc_compressor_memory();
  setrlimit(RLIMIT_AS, &limit);
  char text[64];
  int n = snprintf(text, sizeof text, "%u %u %u", window_size, hash_size, haf_size);
  if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
}

// The bytes each outcome needs (blocks of n + 16 for the even sizes asked for, 32 kept free)
// lie about 500 bytes away from each capacity, in either direction.
TEST(Compressor, MemoryRetries) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail on address space";
  struct Case {
    const char* name;
    size_t capacity;
    std::string out;
  };
  const Case cases[] = {
      // 65472 + 32784 fit, a second 32784 does not; released, two of 16400 and 16400 fit.
      {"hash halved after a half pair is released", 120000, "32730 8192 16384"},
      {"queue halved", 65000, "16365 4096 15360"},
      {"haf_buffer lowered ten times", 47650, "16365 2048 6144"},
      {"queue halved twice", 29200, "8182 2048 4096"},
      {"queue halved three times", 14900, "4091 1024 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = in_child([&] { allocate_within(c.capacity); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  ChildResult ample = in_child([] {
    reset_compressor_state();
    alloc_compressor_memory();
    char text[64];
    int n = snprintf(text, sizeof text, "%u %u %u", window_size, hash_size, haf_size);
    if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
  });
  EXPECT_EQ(ample.out, "32730 16384 16384");
}

TEST(Compressor, TooLittleMemoryIsFatal) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail on address space";
  struct Case {
    size_t capacity;
    std::string err;
  };
  const Case cases[] = {
      {2000, "orvex: \aError : Too small memory: queue\n"},
      {4600, "orvex: \aError : Too small memory: qsize\n"},
      {13300, "orvex: \aError : Too small haf_buffer\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ChildResult r = in_child([&] { allocate_within(c.capacity); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The sizes obtained are used everywhere: in a child whose memory retries gave a window of
// 16365, a repeat at distance 20000 is out of reach.
TEST(Compressor, RetriedSizesAreUsed) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail on address space";
  ChildResult r = in_child([] {
    allocate_within(65000);
    std::string block = test::random_bytes(20000, 8);
    std::string input = block + block.substr(0, 3000);
    test::Compressed out = test::compress_bytes(input, 0);
    unsigned longest = 0;
    for (const test::Token& t : test::last_block_tokens())
      if (t.length > 1 && t.offset > longest) longest = t.offset;
    bool same = test::decompress_bytes(out.packed, static_cast<uint32_t>(input.size())) == input;
    char text[64];
    int n = snprintf(text, sizeof text, " %u %d %d", longest < 16365, same,
                     out.packed.size() > 22000);
    if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "16365 4096 15360 1 1 1");
}

// The buffers are fixed: compressing 64 MiB, read from a file in pieces, leaves the peak
// resident size where it was.
TEST(Compressor, MemoryStaysFixed) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory grows with use";
  alloc_compressor_memory();
  int in = memfd_create("big", 0);
  std::string piece = test::text_like(1 << 20, 3);
  for (int i = 0; i < 64; ++i) {
    piece[i] = static_cast<char>('A' + i % 26);
    ASSERT_EQ(write(in, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  piece.clear();
  piece.shrink_to_fit();
  lseek(in, 0, SEEK_SET);
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  uint32_t read_count = 0;
  uint32_t packed = 0;
  crc_on_input = true;
  method_level = 0;
  test::capture_stdout([&] { compress_member(in, -1, 64u << 20, &read_count, &packed, "big"); });
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  close(in);
  EXPECT_EQ(read_count, 64u << 20);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // KiB
}

}  // namespace
}  // namespace ox2
