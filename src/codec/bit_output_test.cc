#include "codec/bit_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/codec_io.h"

namespace ox2 {
namespace {

// Takes at most `take` bytes of every write (0: none), and says whether a shortfall of a
// full buffer is forgiven, as for the standard output.
class ShortSink final : public ByteSink {
 public:
  ShortSink(size_t take, bool forgives) : take_(take), forgives_(forgives) {}
  size_t write(const uint8_t* data, size_t count) override {
    const size_t n = std::min(count, take_);
    bytes.append(reinterpret_cast<const char*>(data), n);
    offered.push_back(count);
    return n;
  }
  bool forgives_short_writes() const override { return forgives_; }
  std::string bytes;
  std::vector<size_t> offered;

 private:
  size_t take_;
  bool forgives_;
};

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Field {
  bool code;  // put_code (left-aligned) rather than put_bits
  uint32_t n;
  uint32_t value;
};

std::string write_fields(const std::vector<Field>& fields, bool align_at_end) {
  auto out = std::make_unique<BitOutput>();
  std::vector<uint8_t> written;
  MemorySink sink(written);
  start_packed_output(*out, &sink);
  reset_bit_output(*out);
  for (const Field& f : fields) {
    if (f.code)
      put_code(*out, f.n, f.value);
    else
      put_bits(*out, f.n, f.value);
  }
  if (align_at_end) align_output(*out);
  EXPECT_GE(finish_packed_output(*out), 0);
  EXPECT_EQ(out->packed_count, written.size());
  return text_of(written);
}

TEST(BitOutput, FieldsPackMostSignificantBitFirst) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    bool align;
    std::string bytes;
  };
  const Case cases[] = {
      {"3 bits 5 then 5 bits 1", {{false, 3, 5}, {false, 5, 1}}, false, "\xA1"},
      {"a whole byte is stored at once", {{false, 8, 0x5A}}, false, "\x5A"},
      {"16 bits", {{false, 16, 0xABCD}}, false, "\xAB\xCD"},
      {"bits above the low n are ignored", {{false, 4, 0xFFF3}, {false, 4, 0xF0}}, false, "\x30"},
      {"zero bits write nothing", {{false, 0, 0xFFFF}, {false, 8, 0x81}}, false, "\x81"},
      {"a code takes its top bits", {{true, 3, 0xA000}, {true, 5, 0x0800}}, false, "\xA1"},
      {"a partial byte is not written", {{false, 8, 0x12}, {false, 7, 0x7F}}, false, "\x12"},
      {"alignment completes it with zeros", {{false, 3, 5}}, true, "\xA0"},
      {"alignment of an empty byte adds nothing", {{false, 8, 0x77}}, true, "\x77"},
      {"fields across bytes", {{false, 5, 0x1F}, {false, 9, 0x155}, {false, 2, 3}}, false,
       "\xFD\x57"},
      {"seven padding bits complete the last byte", {{false, 1, 1}, {true, 7, 0}}, false, "\x80"},
      {"seven padding bits after a whole byte add nothing",
       {{false, 8, 0xC3}, {true, 7, 0}},
       false,
       "\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_fields(c.fields, c.align), c.bytes);
  }
}

// A full buffer is written only when a further byte arrives; the end writes the rest.
TEST(BitOutput, FullBufferIsWrittenWhenTheNextByteArrives) {
  struct Case {
    uint32_t bytes;
    size_t written_before_end;
  };
  const Case cases[] = {{16383, 0}, {16384, 0}, {16385, 16384}, {32768, 16384}, {32769, 32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto out = std::make_unique<BitOutput>();
    std::vector<uint8_t> written;
    MemorySink sink(written);
    start_packed_output(*out, &sink);
    reset_bit_output(*out);
    for (uint32_t i = 0; i < c.bytes; ++i) put_bits(*out, 8, i * 7);
    align_output(*out);
    EXPECT_EQ(written.size(), c.written_before_end);
    EXPECT_EQ(finish_packed_output(*out), static_cast<int64_t>(c.bytes - c.written_before_end));
    EXPECT_EQ(out->packed_count, c.bytes);
    ASSERT_EQ(written.size(), c.bytes);
    for (uint32_t i = 0; i < c.bytes; i += 4099)
      EXPECT_EQ(written[i], static_cast<uint8_t>(i * 7)) << i;
  }
}

TEST(BitOutput, NoSinkCountsWithoutWriting) {
  auto out = std::make_unique<BitOutput>();
  start_packed_output(*out, nullptr);
  reset_bit_output(*out);
  for (int i = 0; i < 40000; ++i) put_bits(*out, 8, 0xEE);
  put_bits(*out, 3, 1);
  align_output(*out);
  EXPECT_EQ(finish_packed_output(*out), 40001 - 32768);
  EXPECT_EQ(out->packed_count, 40001u);
  EXPECT_FALSE(out->packed_write_failed);
}

// A member of nearly 4 GiB that does not shrink has a stream longer than 32 bits can count.
TEST(BitOutput, CountGoesPast32Bits) {
  auto out = std::make_unique<BitOutput>();
  start_packed_output(*out, nullptr);
  reset_bit_output(*out);
  out->packed_count = 0xFFFFC000u;  // as if 4 GiB - 16 KiB had been written already
  for (int i = 0; i < 40000; ++i) put_bits(*out, 8, 0x11);
  EXPECT_EQ(finish_packed_output(*out), 40000 - 32768);
  EXPECT_EQ(out->packed_count, 0xFFFFC000ull + 40000);
}

// A sink that takes no bytes: a failed write is not counted, and the end reports it. One that
// forgives short writes (the standard output) has its full buffers counted whole, but the
// last write must still be taken whole.
TEST(BitOutput, FailedWritesAreNotCounted) {
  struct Case {
    const char* name;
    size_t take;
    bool forgives;
    uint32_t bytes;
    bool failed_before_end;
    int64_t finish;  // finish_packed_output's result
    uint64_t counted;
    std::vector<size_t> offered;
  };
  const Case cases[] = {
      {"nothing taken, last write", 0, false, 100, false, -1, 0, {100}},
      {"nothing taken, one full buffer", 0, false, 16384, false, -1, 0, {16384}},
      {"nothing taken, a full buffer and more", 0, false, 20000, true, -1, 0, {16384}},
      {"half taken and forgiven", 8192, true, 40000, false, 7232, 40000, {16384, 16384, 7232}},
      {"nothing taken and forgiven, last write", 0, true, 16385, false, -1, 16384, {16384, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_unique<BitOutput>();
    ShortSink sink(c.take, c.forgives);
    start_packed_output(*out, &sink);
    reset_bit_output(*out);
    for (uint32_t i = 0; i < c.bytes; ++i) put_bits(*out, 8, i);
    EXPECT_EQ(out->packed_write_failed, c.failed_before_end);
    EXPECT_EQ(finish_packed_output(*out), c.finish);
    EXPECT_EQ(out->packed_write_failed, c.finish < 0);
    EXPECT_EQ(out->packed_count, c.counted);
    EXPECT_EQ(sink.offered, c.offered);
  }
}

}  // namespace
}  // namespace ox2
