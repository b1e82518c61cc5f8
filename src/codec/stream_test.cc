#include "codec/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_io.h"
#include "support/archive_builder.h"
#include "support/codec_events.h"

namespace ox2 {
namespace {

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 256);
  return s;
}

// A source over bytes that keeps the count each read asked for.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t read(uint8_t* buffer, size_t count) override {
    asked.push_back(count);
    const size_t n = std::min(count, bytes_.size() - at);
    std::copy(bytes_.begin() + static_cast<ptrdiff_t>(at),
              bytes_.begin() + static_cast<ptrdiff_t>(at + n), buffer);
    at += n;
    return n;
  }
  std::vector<size_t> asked;
  size_t at = 0;

 private:
  std::string bytes_;
};

std::unique_ptr<InputStream> stream_over(ByteSource& source, int64_t limit) {
  auto in = std::make_unique<InputStream>();
  in->source = &source;
  in->input_limit = limit;
  reset_input(*in);
  return in;
}

TEST(InputStream, EndAndLimit) {
  const std::string data = pattern(16390);

  // No limit left: nothing is read.
  {
    CountingSource source(data);
    auto in = stream_over(source, 0);
    EXPECT_EQ(read_byte(*in), -1);
    EXPECT_EQ(read_byte(*in), -1);
    EXPECT_TRUE(source.asked.empty());
  }
  // The whole block is asked for even with a smaller limit; then the limit ends the input.
  {
    CountingSource source(data);
    auto in = stream_over(source, 10);
    std::string got;
    for (int c; (c = read_byte(*in)) >= 0;) got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, data.substr(0, 16384));
    EXPECT_EQ(source.asked, std::vector<size_t>{16384});
    EXPECT_EQ(in->input_limit, 10 - 16384);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(read_byte(*in), -1);
    EXPECT_EQ(source.asked.size(), 1u);
  }
  // Without a limit the input ends with the source, and stays ended.
  {
    CountingSource source(data);
    auto in = stream_over(source, INT64_MAX);
    std::string got;
    for (int c; (c = read_byte(*in)) >= 0;) got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, data);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(read_byte(*in), -1);
    EXPECT_EQ(in->bytes_read, 0u);  // crc_on_input was clear
  }
  // Without a source the bytes at hand are all there is.
  {
    auto in = std::make_unique<InputStream>();
    in->input_limit = INT64_MAX;
    const uint8_t bytes[] = {7, 8};
    in->input_next = bytes;
    in->input_left = 2;
    EXPECT_EQ(read_byte(*in), 7);
    EXPECT_EQ(read_byte(*in), 8);
    EXPECT_EQ(read_byte(*in), -1);
    EXPECT_EQ(read_byte(*in), -1);
  }
}

TEST(InputStream, WithCrcReportsCompressionProgress) {
  const std::string data = pattern(20000);
  CountingSource source(data);
  auto in = stream_over(source, 20000);
  test::ConsoleText events;
  in->events = &events;
  in->crc_on_input = true;
  in->member_size = 20000;
  in->crc_value = 0xFFFFFFFF;
  // The first fill comes before any token: no progress yet.
  EXPECT_EQ(read_byte(*in), static_cast<uint8_t>(data[0]));
  EXPECT_EQ(events.text, "");
  EXPECT_EQ(in->bytes_read, 16384u);
  for (int i = 1; i < 16384; ++i) (void)read_byte(*in);
  in->bytes_coded = 5000;
  (void)read_byte(*in);
  EXPECT_EQ(events.text, "25.0%\b\b\b\b\b");
  EXPECT_EQ(in->bytes_read, 20000u);
  EXPECT_EQ(in->crc_value ^ 0xFFFFFFFF, test::crc32_of(data));
}

TEST(MemorySourceAndSink, MoveBytesInPieces) {
  const std::string data = pattern(1000);
  MemorySource source({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  std::vector<uint8_t> out;
  MemorySink sink(out);
  uint8_t piece[300];
  std::vector<size_t> counts;
  for (size_t n; (n = source.read(piece, sizeof piece)) > 0;) {
    counts.push_back(n);
    EXPECT_EQ(sink.write(piece, n), n);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{300, 300, 300, 100}));
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
  EXPECT_FALSE(sink.forgives_short_writes());
}

}  // namespace
}  // namespace ox2
