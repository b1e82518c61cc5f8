#include "codec/bit_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codec/stream.h"
#include "support/compress_fixture.h"

namespace ox2 {
namespace {

using test::file_bytes;
using test::memory_file;

struct Field {
  bool code;  // put_code (left-aligned) rather than put_bits
  uint32_t n;
  uint32_t value;
};

std::string write_fields(const std::vector<Field>& fields, bool align_at_end) {
  int fd = memory_file("");
  start_packed_output(fd);
  reset_bit_output();
  for (const Field& f : fields) {
    if (f.code)
      put_code(f.n, f.value);
    else
      put_bits(f.n, f.value);
  }
  if (align_at_end) align_output();
  EXPECT_GE(finish_packed_output(), 0);
  std::string bytes = file_bytes(fd);
  EXPECT_EQ(packed_count, bytes.size());
  close(fd);
  return bytes;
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
    int fd = memory_file("");
    start_packed_output(fd);
    reset_bit_output();
    for (uint32_t i = 0; i < c.bytes; ++i) put_bits(8, i * 7);
    align_output();
    EXPECT_EQ(static_cast<size_t>(lseek(fd, 0, SEEK_END)), c.written_before_end);
    EXPECT_EQ(finish_packed_output(), static_cast<int64_t>(c.bytes - c.written_before_end));
    EXPECT_EQ(packed_count, c.bytes);
    std::string bytes = file_bytes(fd);
    ASSERT_EQ(bytes.size(), c.bytes);
    for (uint32_t i = 0; i < c.bytes; i += 4099)
      EXPECT_EQ(static_cast<uint8_t>(bytes[i]), static_cast<uint8_t>(i * 7)) << i;
    close(fd);
  }
}

TEST(BitOutput, NegativeHandleCountsWithoutWriting) {
  start_packed_output(-1);
  reset_bit_output();
  for (int i = 0; i < 40000; ++i) put_bits(8, 0xEE);
  put_bits(3, 1);
  align_output();
  EXPECT_EQ(finish_packed_output(), 40001 - 32768);
  EXPECT_EQ(packed_count, 40001u);
  EXPECT_FALSE(packed_write_failed);
}

// A member of nearly 4 GiB that does not shrink has a stream longer than 32 bits can count.
TEST(BitOutput, CountGoesPast32Bits) {
  start_packed_output(-1);
  reset_bit_output();
  packed_count = 0xFFFFC000u;  // as if 4 GiB - 16 KiB had been written already
  for (int i = 0; i < 40000; ++i) put_bits(8, 0x11);
  EXPECT_EQ(finish_packed_output(), 40000 - 32768);
  EXPECT_EQ(packed_count, 0xFFFFC000ull + 40000);
}

// A handle that takes no bytes: a failed write is not counted, and the end reports it.
TEST(BitOutput, FailedWritesAreNotCounted) {
  struct Case {
    uint32_t bytes;
    uint32_t counted;
  };
  const Case cases[] = {{100, 0}, {16384, 0}, {20000, 0}};
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    start_packed_output(fd);
    reset_bit_output();
    for (uint32_t i = 0; i < c.bytes; ++i) put_bits(8, i);
    EXPECT_EQ(packed_write_failed, c.bytes > 16384);
    EXPECT_LT(finish_packed_output(), 0);
    EXPECT_TRUE(packed_write_failed);
    EXPECT_EQ(packed_count, c.counted);
  }
  close(fd);
}

}  // namespace
}  // namespace ox2
