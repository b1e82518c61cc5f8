// Generic stamps against known instants in two zones, the inverse property over whole years,
// damaged stamp fields, the trace line, and the three name kinds.
#include "archive/stamps.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/settings.h"
#include "support/archive_builder.h"
#include "support/capture.h"

namespace ox2 {
namespace {

using test::capture_stdout;
using test::make_stamp;

// Checks the stamp and name conversions against fixed tables and by converting there and back in
// long loops. The stamp functions go through the C library's local time, so their results depend
// on the process-wide TZ: the stamp tests set it before converting, and tzset() makes the library
// take up the change. The loops count mismatches and check the total, so a broken conversion gives
// one failure instead of thousands. settings.verbose is shared too, and a test that turns it on
// puts it back to 0.
void set_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// The fields go to make_stamp as they are: full year, month and day from 1. They are local to
// `tz`, so in winter the same fields lie 18000 seconds later in EST5EDT than in UTC0.
struct Instant {
  const char* name;
  const char* tz;
  int year, month, day, hour, minute, second;
  int64_t seconds;  // the same local time as seconds since 1970 (from the system's `date`)
};

// Even seconds only: both directions must agree exactly.
const Instant instants[] = {
    {"first stamp of the calendar", "UTC0", 1980, 1, 1, 0, 0, 0, 315532800},
    {"first stamp, five hours west", "EST5EDT", 1980, 1, 1, 0, 0, 0, 315550800},
    {"leap day 2000", "UTC0", 2000, 2, 29, 12, 0, 0, 951825600},
    {"leap day 2000, five hours west", "EST5EDT", 2000, 2, 29, 12, 0, 0, 951843600},
    {"day after a leap day", "UTC0", 2000, 3, 1, 0, 0, 0, 951868800},
    {"2100 is no leap year", "UTC0", 2100, 2, 28, 23, 59, 58, 4107542398},
    {"1 March 2100", "UTC0", 2100, 3, 1, 0, 0, 0, 4107542400},
    {"1 March 2100, five hours west", "EST5EDT", 2100, 3, 1, 0, 0, 0, 4107560400},
    {"last stamp of the calendar", "UTC0", 2107, 12, 31, 23, 59, 58, 4354819198},
    {"winter time with a top time bit", "EST5EDT", 1992, 3, 2, 17, 30, 40, 699575440},
    {"last second pair before spring forward", "EST5EDT", 2021, 3, 14, 1, 59, 58, 1615705198},
    {"first summer time", "EST5EDT", 2021, 3, 14, 3, 0, 0, 1615705200},
    {"midsummer", "EST5EDT", 2021, 7, 1, 12, 0, 0, 1625155200},
    {"before the repeated hour", "EST5EDT", 2021, 11, 7, 0, 59, 58, 1636261198},
    {"after the repeated hour", "EST5EDT", 2021, 11, 7, 2, 0, 0, 1636268400},
};

TEST(Stamps, KnownInstantsConvertBothWays) {
  for (const Instant& row : instants) {
    SCOPED_TRACE(row.name);
    set_zone(row.tz);
    uint32_t stamp = make_stamp(row.year, row.month, row.day, row.hour, row.minute, row.second);
    EXPECT_EQ(unix_to_generic_stamp(row.seconds), stamp);
    EXPECT_EQ(generic_stamp_to_unix(stamp), row.seconds);
  }
}

TEST(Stamps, FieldLayoutAndLostOddSeconds) {
  set_zone("UTC0");
  struct Row {
    const char* name;
    int64_t seconds;
    uint32_t stamp;
  } rows[] = {
      {"1 January 1980 is not the empty stamp", 315532800, 0x00210000},
      {"10:00:01 keeps only the even second", 946720801, 0x28215000},
      // Outside the years the field holds, the nearest time it holds; never a wrapped year.
      {"the last second of 1979 is the first stamp", 315532799, 0x00210000},
      {"1975 is the first stamp", 157766400, 0x00210000},
      {"before 1970 is the first stamp", -86400, 0x00210000},
      {"the last even second of 2107", 4354819198, 0xFF9FBF7D},
      {"the first second of 2108 is the last stamp", 4354819200, 0xFF9FBF7D},
      {"2111 is the last stamp", 4449513600, 0xFF9FBF7D},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unix_to_generic_stamp(row.seconds), row.stamp);
  }
  EXPECT_EQ(generic_stamp_to_unix(0x28215000), 946720800);  // 1 January 2000, 10:00:00
  EXPECT_EQ(generic_stamp_to_unix(0), 0);
}

// Without TZ the host's own zone applies, not a zone of our choosing.
TEST(Stamps, WithoutTzTheHostZoneApplies) {
  if (access("/etc/localtime", R_OK) != 0) GTEST_SKIP() << "no host zone file";
  // One instant in each half of the year, so that a host zone with daylight saving is compared at
  // both offsets.
  const int64_t summer = 1625155200, winter = 1609502400;  // 1 July and 1 January 2021
  set_zone(":/etc/localtime");
  uint32_t host_summer = unix_to_generic_stamp(summer), host_winter = unix_to_generic_stamp(winter);
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(unix_to_generic_stamp(summer), host_summer);
  EXPECT_EQ(unix_to_generic_stamp(winter), host_winter);
  EXPECT_EQ(generic_stamp_to_unix(host_summer), summer);
}

TEST(Stamps, TimesTheHostCannotBreakDownAreTheNearestStamp) {
  set_zone("UTC0");
  EXPECT_EQ(unix_to_generic_stamp(INT64_MAX), 0xFF9FBF7Du);
  EXPECT_EQ(unix_to_generic_stamp(INT64_MIN), 0x00210000u);
}

// Every stamp that names a real local time comes back unchanged, and every even second comes
// back from its stamp, outside the repeated hour whose stamps name two instants.
TEST(Stamps, ConversionsAreInversesOverAYearWithBothChanges) {
  set_zone("EST5EDT");
  int mismatches = 0;
  // The repeated hour on 7 November is included here: whichever instant it converts to, the same
  // stamp comes back. The missing hour of 14 March has to be left out, because mktime turns it
  // into a time that exists and other fields come back.
  for (int month = 1; month <= 12; ++month) {
    for (int day = 1; day <= 31; ++day) {
      static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      if (day > days_in[month - 1]) continue;
      for (int hour = 0; hour < 24; ++hour) {
        if (month == 3 && day == 14 && hour == 2) continue;  // skipped by spring forward
        for (int minute = 0; minute < 60; ++minute) {
          uint32_t s = make_stamp(2021, month, day, hour, minute, 2 * (minute % 30));
          if (unix_to_generic_stamp(generic_stamp_to_unix(s)) != s) ++mismatches;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);

  // 1 to 9 November 2021 in steps of 7 seconds, odd seconds included.
  mismatches = 0;
  for (int64_t t = 1635739200; t < 1636502400; t += 7) {
    // In these two hours each stamp stands for two instants 3600 seconds apart and only one can
    // come back, so the comparison would fail for the other.
    if (t >= 1636261200 && t < 1636268400) continue;  // 01:00 EDT to 02:00 EST
    if (generic_stamp_to_unix(unix_to_generic_stamp(t)) != (t & ~int64_t{1})) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Stamps, RepeatedHourPicksOneOfItsInstantsAndKeepsTheStamp) {
  set_zone("EST5EDT");
  uint32_t s = make_stamp(2021, 11, 7, 1, 30, 0);
  int64_t t = generic_stamp_to_unix(s);
  EXPECT_TRUE(t == 1636263000 || t == 1636266600) << t;  // 01:30 EDT or 01:30 EST
  EXPECT_EQ(unix_to_generic_stamp(t), s);
  EXPECT_EQ(unix_to_generic_stamp(1636263000), s);
  EXPECT_EQ(unix_to_generic_stamp(1636266600), s);
}

TEST(Stamps, EveryDayOfTheCalendarComesBack) {
  for (const char* tz : {"UTC0", "EST5EDT"}) {
    SCOPED_TRACE(tz);
    set_zone(tz);
    int mismatches = 0;
    // Runs through the whole 7-bit year field, 1980 + 127 = 2107. Stopping at day 28 gives only
    // dates that exist in each month, with no leap-year rule needed here.
    for (int year = 1980; year <= 2107; ++year) {
      for (int month = 1; month <= 12; ++month) {
        for (int day = 1; day <= 28; ++day) {
          uint32_t s = make_stamp(year, month, day, 12, 34, 56);
          if (unix_to_generic_stamp(generic_stamp_to_unix(s)) != s) ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Damaged archives carry impossible fields: they run over into the next unit.
TEST(Stamps, ImpossibleFieldsGiveADefinedTime) {
  set_zone("UTC0");
  // The row with all bits set reads as year 2107, month 15, day 31, 31:63:62. Month 15 becomes
  // March 2108, and the time runs over from 31 March to 1 April, 08:04:02, which is 4362710642.
  struct Row {
    const char* name;
    uint32_t stamp;
    int64_t seconds;
  } rows[] = {
      {"month 13 is January of the next year", make_stamp(2000, 13, 1, 0, 0, 0), 978307200},
      {"month 0 is December of the year before", make_stamp(2000, 0, 1, 0, 0, 0), 944006400},
      {"day 0 is the last day of the month before", make_stamp(2000, 3, 0, 0, 0, 0), 951782400},
      {"29 February 2100 is 1 March", make_stamp(2100, 2, 29, 0, 0, 0), 4107542400},
      {"hour 24 is midnight of the next day", make_stamp(2000, 1, 1, 24, 0, 0), 946771200},
      {"minute 60 is the next hour", make_stamp(2000, 1, 1, 0, 60, 0), 946688400},
      {"second field 31 is 62 seconds", make_stamp(2000, 1, 1, 0, 0, 62), 946684862},
      {"every bit set", 0xFFFFFFFF, 4362710642},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(generic_stamp_to_unix(row.stamp), row.seconds);
  }
}

TEST(Stamps, TraceShowsTheStampWhenVerbose) {
  set_zone("EST5EDT");
  reset_settings();
  settings.verbose = 1;
  uint32_t stamp = 0;
  // 2 March 1992, 17:30:41 local time.
  std::string out = capture_stdout([&] { stamp = unix_to_generic_stamp(699575441); });
  settings.verbose = 0;
  EXPECT_EQ(stamp, make_stamp(1992, 3, 2, 17, 30, 40));
  // Hour 17 sets the top bit of the time word, 17 << 11 = 0x8800, the case where a signed 16-bit
  // time word would spoil the date half.
  EXPECT_NE(stamp & 0x8000, 0u);
  EXPECT_EQ(out, "unix_to_generic_stamp returns  02/03/92 17:30\n");

  EXPECT_EQ(capture_stdout([] { (void)unix_to_generic_stamp(699575441); }), "");
}

// Conversion stops at `length`, while the trace prints the name up to its 0 byte and before any
// change, so "AB\CD" with length 2 is traced whole but becomes "ab\CD". The length also limits the
// search for small letters: "AB\cd" with length 3 counts as all capitals.
TEST(NameKinds, ConvertStoredNames) {
  struct Row {
    const char* name;
    bool msdos;  // else generic
    std::string stored;
    int length;
    std::string expected;
    std::string trace;
  } rows[] = {
      {"msdos lowers and turns separators", true, "DIR\\SUB\\READ.ME", 15, "dir/sub/read.me",
       "converting msdos name DIR\\SUB\\READ.ME to unix\n"},
      {"msdos lowers even mixed case", true, "Dir\\ReadMe", 10, "dir/readme",
       "converting msdos name Dir\\ReadMe to unix\n"},
      {"generic keeps case when a small letter is there", false, "Dir\\ReadMe", 10,
       "Dir/ReadMe", "converting generic name Dir\\ReadMe to unix\n"},
      {"generic lowers an all-capital name", false, "README.TXT", 10, "readme.txt",
       "converting generic name README.TXT to unix\n"},
      {"only the given length is converted", true, "AB\\CD", 2, "ab\\CD",
       "converting msdos name AB\\CD to unix\n"},
      {"a small letter past the length does not keep case", false, "AB\\cd", 3, "ab/cd",
       "converting generic name AB\\cd to unix\n"},
      {"bytes above 127 stay", true, "\xC4\xD6X", 3, "\xC4\xD6x",
       "converting msdos name \xC4\xD6X to unix\n"},
  };
  reset_settings();
  settings.verbose = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string name = row.stored;
    std::string out = capture_stdout([&] {
      if (row.msdos)
        msdos_name_to_unix(name.data(), row.length);
      else
        generic_name_to_unix(name.data(), row.length);
    });
    EXPECT_EQ(out, row.trace);
    EXPECT_EQ(name, row.expected);
  }
  settings.verbose = 0;
}

}  // namespace
}  // namespace ox2
