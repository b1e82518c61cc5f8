#include "codec/compressor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/block_encoder.h"
#include "codec/codec_io.h"
#include "codec/compressor_state.h"
#include "codec/decoder.h"
#include "codec/match_finder.h"
#include "support/archive_builder.h"
#include "support/compress_fixture.h"
#include "support/corpus.h"
#include "support/sanitizers.h"
#include "support/scratch.h"
#include "support/tight_memory.h"

namespace ox2 {
namespace {

using test::sanitized;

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
  for (const Input& in : inputs_of_every_kind(3 << 20)) {
    for (int16_t level : {int16_t{0}, int16_t{1}}) {
      SCOPED_TRACE(std::string(in.name) + " level " + std::to_string(level));
      expect_round_trip(in.bytes, level);
    }
  }
}

TEST(Compressor, RoundTripOfTheCorpus) {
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
  ASSERT_TRUE(set_compressor_sizes(test::fixture_compressor(), {2045, 512, 2048}));
  for (size_t period : {1788u, 1789u, 1790u, 2044u, 2045u, 2046u, 2301u}) {
    std::string block = test::random_bytes(period, static_cast<uint32_t>(period));
    std::string input;
    while (input.size() < 20000) input += block;
    for (int16_t level : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{-3}}) {
      SCOPED_TRACE(std::to_string(period) + " level " + std::to_string(level));
      expect_round_trip(input, level);
    }
  }
  test::reset_fixture_compressor();
}

// Members are self-contained: the same bytes compress to the same stream whatever came
// before, at every level.
TEST(Compressor, SameInputSameStream) {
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
  struct Case {
    int16_t level;
    uint16_t limit;
  };
  const Case cases[] = {{0, 128},     {1, 1024},   {2, 2048},  {31, 31744}, {32, 32768},
                        {63, 64512},  {64, 1},     {65, 1024}, {-1, 32},    {-2, 16},
                        {-3, 10},     {-4, 8},     {-32, 1},   {-33, 1},    {-100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    state_of(test::fixture_compressor()).match.search_limit = 7;
    test::compress_bytes("abcabcabc", c.level);
    EXPECT_EQ(state_of(test::fixture_compressor()).match.search_limit, c.limit);
    EXPECT_EQ(search_limit_for(c.level), c.limit);
  }
}

TEST(Compressor, CrcAndCountsOfTheBytesRead) {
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

// A sink that takes fewer bytes than offered ends the member with write_failed; the member's
// counts still come back, without the bytes that were not taken.
TEST(Compressor, WriteFailureIsReturned) {
  class RefusingSink final : public ByteSink {
   public:
    size_t write(const uint8_t*, size_t) override { return 0; }
  } refusing;
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {{"the last write", test::text_like(1000, 1)},
                        {"a full buffer", test::random_bytes(60000, 1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source({reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()});
    const CompressResult r = compress(test::fixture_compressor(), source, &refusing,
                                      static_cast<uint32_t>(c.input.size()), 0, true, nullptr);
    EXPECT_EQ(r.status, CodecStatus::write_failed);
    EXPECT_EQ(r.packed_count, 0u);
    EXPECT_GT(r.bytes_read, 0u);
  }
}

// Without crc_on_input no byte is counted as read and the CRC is that of no bytes.
TEST(Compressor, WithoutCrcOnInput) {
  const std::string input = test::text_like(40000, 2);
  MemorySource source({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  std::vector<uint8_t> packed;
  MemorySink sink(packed);
  const CompressResult r = compress(test::fixture_compressor(), source, &sink,
                                    static_cast<uint32_t>(input.size()), 0, false, nullptr);
  EXPECT_EQ(r.status, CodecStatus::ok);
  EXPECT_EQ(r.crc, 0u);
  EXPECT_EQ(r.bytes_read, 0u);
  EXPECT_EQ(test::decompress_bytes(std::string(packed.begin(), packed.end()),
                                   static_cast<uint32_t>(input.size())),
            input);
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
    ASSERT_TRUE(set_compressor_sizes(test::fixture_compressor(), {c.window, 8192, 16384}));
    test::Compressed out = test::compress_bytes(input, 0);
    bool far = false;
    for (const test::Token& t : test::last_block_tokens()) {
      EXPECT_LT(t.offset, c.window);
      far = far || (t.length > 1 && t.offset == 19999);
    }
    EXPECT_EQ(far, c.far_match);
    EXPECT_EQ(test::decompress_bytes(out.packed, static_cast<uint32_t>(input.size())), input);
  }
  Compressor& c = test::fixture_compressor();
  EXPECT_FALSE(set_compressor_sizes(c, {1024, 512, 2048}));
  EXPECT_FALSE(set_compressor_sizes(c, {2045, 1000, 2048}));
  EXPECT_FALSE(set_compressor_sizes(c, {2045, 512, 2047}));
  EXPECT_EQ(c.sizes().window_size, 16365);  // unchanged by the refusals
  test::reset_fixture_compressor();
}

// ---- Memory retries, for real, in a child that can obtain only a chosen number of bytes
// (support/tight_memory.h).

Compressor retried;  // in static storage: building it takes nothing from the heap

const char* request_name(MemoryRequest r) {
  switch (r) {
    case MemoryRequest::none: return "none";
    case MemoryRequest::queue: return "queue";
    case MemoryRequest::qsize: return "qsize";
    case MemoryRequest::haf_buffer: return "haf_buffer";
  }
  return "?";
}

// obtain_compressor_memory from the start-of-run sizes with `capacity` bytes to take from,
// then what failed and the sizes it left, on standard output.
void obtain_within(size_t capacity) {
  release_compressor_memory(retried);
  CompressorSizes sizes = start_compressor_sizes;
  MemoryRequest failed = MemoryRequest::none;
  test::within_capacity(capacity, [&] { failed = obtain_compressor_memory(retried, sizes); });
  char text[64];
  int n = snprintf(text, sizeof text, "%s %u %u %u", request_name(failed), sizes.window_size,
                   sizes.hash_size, sizes.haf_size);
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
      {"hash halved after a half pair is released", 120000, "none 32730 8192 16384"},
      {"queue halved", 65000, "none 16365 4096 15360"},
      {"haf_buffer lowered ten times", 47650, "none 16365 2048 6144"},
      {"queue halved twice", 29200, "none 8182 2048 4096"},
      {"queue halved three times", 14900, "none 4091 1024 2048"},
      // Too little for good: the request that failed, and the sizes as far as they went.
      {"queue", 2000, "queue 1022 16384 16384"},
      {"qsize", 4600, "qsize 2045 256 16384"},
      {"haf_buffer", 13300, "haf_buffer 4091 1024 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = test::in_child([&] { obtain_within(c.capacity); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  test::ChildResult ample = test::in_child([] {
    release_compressor_memory(retried);
    CompressorSizes sizes = start_compressor_sizes;
    const MemoryRequest failed = obtain_compressor_memory(retried, sizes);
    char text[64];
    int n = snprintf(text, sizeof text, "%s %u %u %u", request_name(failed), sizes.window_size,
                     sizes.hash_size, sizes.haf_size);
    if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
  });
  EXPECT_EQ(ample.out, "none 32730 16384 16384");
}

// The sizes obtained are used everywhere: in a child whose memory retries gave a window of
// 16365, a repeat at distance 20000 is out of reach, and a second compressor built with the
// same sizes writes the same stream.
TEST(Compressor, RetriedSizesAreUsed) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail on address space";
  test::ChildResult r = test::in_child([] {
    obtain_within(65000);
    std::string block = test::random_bytes(20000, 8);
    std::string input = block + block.substr(0, 3000);
    std::vector<uint8_t> packed;
    MemorySink sink(packed);
    MemorySource source({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    (void)compress(retried, source, &sink, static_cast<uint32_t>(input.size()), 0, true, nullptr);
    unsigned longest = 0;
    for (const test::Token& t : test::last_block_tokens(retried))
      if (t.length > 1 && t.offset > longest) longest = t.offset;
    const std::string stream(packed.begin(), packed.end());
    bool same = test::decompress_bytes(stream, static_cast<uint32_t>(input.size())) == input;
    std::unique_ptr<Compressor> second = make_compressor(retried.sizes());
    std::vector<uint8_t> again;
    MemorySink sink2(again);
    MemorySource source2({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    (void)compress(*second, source2, &sink2, static_cast<uint32_t>(input.size()), 0, true,
                   nullptr);
    char text[64];
    int n = snprintf(text, sizeof text, " %u %d %d %d", longest < 16365, same,
                     stream.size() > 22000, again == packed);
    if (write(1, text, static_cast<size_t>(n)) != n) _exit(3);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "none 16365 4096 15360 1 1 1 1");
}

// A source over a file descriptor, read as the one-thread path reads a file.
class DescriptorSource final : public ByteSource {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  size_t read(uint8_t* buffer, size_t count) override {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::read(fd_, buffer + done, count - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// The buffers are fixed: compressing 64 MiB, read from a file in pieces, leaves the peak
// resident size where it was.
TEST(Compressor, MemoryStaysFixed) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory grows with use";
  Compressor& c = test::fixture_compressor();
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
  DescriptorSource source(in);
  const CompressResult r = compress(c, source, nullptr, 64u << 20, 0, true, nullptr);
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  close(in);
  EXPECT_EQ(r.bytes_read, 64u << 20);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // KiB
}

// Two compressors and two decoders share nothing: on two threads at once, each gives the
// bytes one compressor gives alone.
TEST(Compressor, ObjectsOnTwoThreadsShareNothing) {
  const std::string inputs[2] = {test::text_like(300000, 21), test::repetitive(250000, 22)};
  const int16_t levels[2] = {0, 2};
  std::string alone[2];
  for (int i = 0; i < 2; ++i) alone[i] = test::compress_bytes(inputs[i], levels[i]).packed;
  std::string packed[2];
  std::string back[2];
  auto work = [&](int i) {
    std::unique_ptr<Compressor> c = make_compressor(start_compressor_sizes);
    auto d = std::make_unique<Decoder>();
    if (c == nullptr) return;
    for (int round = 0; round < 3; ++round) {
      MemorySource source({reinterpret_cast<const uint8_t*>(inputs[i].data()), inputs[i].size()});
      std::vector<uint8_t> out;
      MemorySink sink(out);
      (void)compress(*c, source, &sink, static_cast<uint32_t>(inputs[i].size()), levels[i], true,
                     nullptr);
      packed[i].assign(out.begin(), out.end());
      std::vector<uint8_t> decoded;
      MemorySink decoded_sink(decoded);
      (void)decode(*d, out, &decoded_sink, static_cast<uint32_t>(inputs[i].size()), nullptr);
      back[i].assign(decoded.begin(), decoded.end());
    }
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(packed[i] == alone[i]);
    EXPECT_TRUE(back[i] == inputs[i]);
  }
}

}  // namespace
}  // namespace ox2
