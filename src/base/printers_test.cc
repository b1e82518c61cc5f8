// The number, stamp and percentage printers: exact text on standard output.
#include "base/printers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"

namespace ox2 {
namespace {

using test::capture_stdout;

// A generic stamp: the DOS date word above the DOS time word.
constexpr uint32_t stamp_of(int year, int month, int day, int hour, int minute, int second) {
  // Seven bits of years since 1980, four of month and five of day, then five of hour, six of
  // minute and five of seconds halved. Nothing is masked, so a value out of range would spill into
  // the field above it.
  return static_cast<uint32_t>(year - 1980) << 25 | static_cast<uint32_t>(month) << 21 |
         static_cast<uint32_t>(day) << 16 | static_cast<uint32_t>(hour) << 11 |
         static_cast<uint32_t>(minute) << 5 | static_cast<uint32_t>(second / 2);
}

TEST(PutNumber, PrintsRightAlignedWithTheFill) {
  struct Row {
    const char* name;
    int64_t value;
    int width;
    char fill;
    const char* expected;
  };
  // The smallest 32-bit value is written as a subtraction because 2147483648 by itself does not
  // fit an int.
  const Row rows[] = {
      {"blank padded", 2, 3, ' ', "  2"},
      {"zero padded", 7, 2, '0', "07"},
      {"wider than the field", 12345678, 7, ' ', "12345678"},
      {"exact width", 123, 3, ' ', "123"},
      {"zero", 0, 0, ' ', "0"},
      {"negative", -5, 4, ' ', "  -5"},
      // The fill goes in front of the sign: the field is padded, not the digits.
      {"negative zero padded", -5, 4, '0', "00-5"},
      {"smallest 32-bit", -2147483647 - 1, 1, ' ', "-2147483648"},
      {"largest 32-bit", 2147483647, 12, ' ', "  2147483647"},
      // Sizes are unsigned 32-bit: a member of 3 GiB prints as itself.
      {"3 GiB", 3221225472LL, 7, ' ', "3221225472"},
      {"largest unsigned 32-bit", 4294967295LL, 11, ' ', " 4294967295"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(capture_stdout([&] { put_number(row.value, row.width, row.fill); }), row.expected);
  }
}

TEST(PutHex, PrintsLowerCaseUnsigned) {
  struct Row {
    uint32_t value;
    int width;
    char fill;
    const char* expected;
  };
  // The value is unsigned, so a set top bit gives eight digits and no sign. As in decimal, a field
  // that is too narrow does not cut the number: 0xDEADBEEF in width 4 keeps all eight digits.
  const Row rows[] = {
      {0x1A2B, 8, '0', "00001a2b"},
      {0, 8, '0', "00000000"},
      {0, 0, ' ', "0"},
      {0xFFFFFFFF, 8, '0', "ffffffff"},
      {0xDEADBEEF, 4, ' ', "deadbeef"},
      {0xF, 3, ' ', "  f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(capture_stdout([&] { put_hex(row.value, row.width, row.fill); }), row.expected);
  }
}

TEST(PutStamp, PrintsDayMonthYearHourMinute) {
  struct Row {
    const char* name;
    uint32_t stamp;
    const char* expected;
  };
  // The year is printed as the stored count plus 80, not modulo 100: 2000 is stored as 20 and
  // shows as 100, which makes the text 16 characters long where two-digit years give 15. With all
  // bits set the year is 127 + 80 = 207.
  const Row rows[] = {
      {"1992, seconds not shown", stamp_of(1992, 3, 2, 17, 30, 41), " 02/03/92 17:30"},
      {"2000 has three year digits", stamp_of(2000, 1, 1, 0, 0, 0), " 01/01/100 00:00"},
      {"1980, the first year", stamp_of(1980, 1, 1, 0, 0, 0), " 01/01/80 00:00"},
      {"1999", stamp_of(1999, 12, 31, 23, 59, 58), " 31/12/99 23:59"},
      {"the last year", stamp_of(2107, 12, 31, 23, 59, 58), " 31/12/207 23:59"},
      {"no time", 0, "               "},
      // Impossible fields print as they stand.
      {"all bits set", 0xFFFFFFFF, " 31/15/207 31:63"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(capture_stdout([&] { put_stamp(row.stamp); }), row.expected);
  }
}

TEST(PutTitle, NamesTheArchive) {
  // There is no fixture here, so the test resets the shared settings itself, before and after, to
  // keep its archive name from other tests.
  reset_settings();
  strcpy(settings.archive_name, "docs.ox2");
  EXPECT_EQ(capture_stdout([] { put_title("Listing"); }), "Listing archive docs.ox2\n");
  strcpy(settings.archive_name, "Dir/My Arc.OX2");
  EXPECT_EQ(capture_stdout([] { put_title("Extract"); }), "Extract archive Dir/My Arc.OX2\n");
  reset_settings();
}

TEST(FormatPercent, GivesFiveCharacters) {
  struct Row {
    const char* name;
    int64_t total;
    int64_t part;
    const char* expected;
  };
  // The halving rows, traced: 2000003 and 1000001 become 1000001 and 500000, and 500000 * 1000 /
  // 1000001 is 499, shown as 49.9%. The largest total is halved twelve times to 1048575 and its
  // part to 104857, which gives 99, shown as 09.9%.
  const Row rows[] = {
      {"sixty percent", 1000, 600, "60.0%"},
      {"half a percent", 1000, 5, "00.5%"},
      {"five percent", 1000, 50, "05.0%"},
      {"truncated, not rounded", 3, 2, "66.6%"},
      {"just below the whole", 1000, 999, "99.9%"},
      {"the whole", 1000, 1000, " 100%"},
      {"above the whole", 1000, 1001, " 100%"},
      {"nothing", 1000, 0, "00.0%"},
      {"empty total", 0, 0, "00.0%"},
      {"empty total, some part", 0, 5, "00.0%"},
      {"a member that grew", 1000, -5, "00.0%"},
      {"negative total", -1000, 5, "00.0%"},
      {"halved below 2,000,000", 3000000, 1500000, "50.0%"},
      {"at 2,000,000 no halving", 2000000, 1999999, "99.9%"},
      // Halving drops the low bits of both: 1000001 / 2000003 shows as 49.9, not 50.0.
      {"halving rounds down", 2000003, 1000001, "49.9%"},
      // An odd total and part = total - 1 halve to equal values; still not the whole.
      {"halved to equal", 2000001, 2000000, "99.9%"},
      {"3 GiB total", 3221225472LL, 1610612736LL, "50.0%"},
      {"largest unsigned 32-bit", 4294967295LL, 429496729LL, "09.9%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char text[8];
    // The buffer is larger than the result and filled beforehand, so that a write past the sixth
    // byte would change the x checked below.
    memset(text, 'x', sizeof text);
    format_percent(row.total, row.part, text);
    EXPECT_STREQ(text, row.expected);
    EXPECT_EQ(text[6], 'x');  // five characters and the zero byte, nothing more
  }
}

TEST(ShowPercent, BackspacesExceptForListingAndLocate) {
  struct Row {
    BaseCommand command;
    const char* expected;
  };
  // A figure is always five characters, so five backspaces return to its start. The two commands
  // without them print the bare text.
  const Row rows[] = {
      {cmd_extract, "60.0%\b\b\b\b\b"},
      {cmd_append, "60.0%\b\b\b\b\b"},
      {cmd_test, "60.0%\b\b\b\b\b"},
      {cmd_listing, "60.0%"},
      {cmd_locate, "60.0%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    reset_settings();
    // Set after the reset, which would otherwise put the command back to its default.
    settings.command = row.command;
    EXPECT_EQ(capture_stdout([] { show_percent(1000, 600); }), row.expected);
  }
  reset_settings();
}

}  // namespace
}  // namespace ox2
