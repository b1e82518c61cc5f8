// Generic stamps: a local date and time packed like the DOS date word (upper 16 bits) and time
// word (lower 16 bits). Both directions go through the host's local-time rules, so TZ is
// honoured and the two conversions are inverses of each other to the even second.
#include "archive/stamps.h"

#include <ctime>

#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

namespace {

// Lower-cases A to Z and turns backslashes into "/" in the first `length` bytes.
void convert_name(char* name, int length, bool lower) {
  for (int i = 0; i < length; ++i) {
    char c = name[i];
    if (c == '\\')
      name[i] = '/';
    else if (lower && c >= 'A' && c <= 'Z')
      name[i] = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

StampRange stamp_range(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  // A time the host cannot break down lies far outside the years a stamp holds.
  if (localtime_r(&t, &local) == nullptr) return seconds < 0 ? StampRange::before : StampRange::after;
  const int year = local.tm_year + 1900;
  if (year < 1980) return StampRange::before;
  if (year > 2107) return StampRange::after;
  return StampRange::inside;
}

uint32_t generic_stamp_quietly(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  uint32_t stamp = 0;
  // The 7-bit year field holds 1980 to 2107; a time outside becomes the nearest one it holds
  // (never a year that wrapped around).
  const StampRange range = stamp_range(seconds);
  if (range == StampRange::before) {
    stamp = earliest_stamp;
  } else if (range == StampRange::after) {
    stamp = latest_stamp;
  } else if (localtime_r(&t, &local) != nullptr) {
    uint32_t date = (static_cast<uint32_t>(local.tm_year + 1900 - 1980) << 9) +
                    (static_cast<uint32_t>(local.tm_mon + 1) << 5) +
                    static_cast<uint32_t>(local.tm_mday);
    uint32_t time_word = (static_cast<uint32_t>(local.tm_hour) << 11) +
                         (static_cast<uint32_t>(local.tm_min) << 5) +
                         static_cast<uint32_t>(local.tm_sec / 2);
    stamp = ((date & 0xFFFF) << 16) | (time_word & 0xFFFF);
  }
  return stamp;
}

uint32_t unix_to_generic_stamp(int64_t seconds) {
  const uint32_t stamp = generic_stamp_quietly(seconds);
  if (settings.verbose) {
    trace("unix_to_generic_stamp returns ");
    put_stamp(stamp);
    trace("\n");
  }
  return stamp;
}

void warn_if_time_clamped(const std::string& name, int64_t seconds) {
  const StampRange range = stamp_range(seconds);
  if (range == StampRange::inside) return;
  const std::string warning =
      warning_text(name + (range == StampRange::before
                               ? " dated before 1980 -- stored as 1980-01-01 00:00:00\n"
                               : " dated after 2107 -- stored as 2107-12-31 23:59:58\n"));
  out_text(warning.c_str());
}

int64_t generic_stamp_to_unix(uint32_t stamp) {
  if (stamp == 0) return 0;
  struct tm local {};
  local.tm_year = static_cast<int>((stamp >> 25) & 0x7F) + 1980 - 1900;
  local.tm_mon = static_cast<int>((stamp >> 21) & 0x0F) - 1;
  local.tm_mday = static_cast<int>((stamp >> 16) & 0x1F);
  local.tm_hour = static_cast<int>((stamp >> 11) & 0x1F);
  local.tm_min = static_cast<int>((stamp >> 5) & 0x3F);
  local.tm_sec = static_cast<int>(stamp & 0x1F) * 2;
  // Let the host decide whether daylight saving applies; in the repeated hour at the end of
  // daylight saving it picks one of the two instants, and both break down to these fields.
  // Impossible fields (month 0 or 13, day 0, hour 24 and more, minute 60 and more, second 60
  // and more) from damaged archives are carried into the next unit the way mktime normalises
  // them; every field is small, so the result stays well inside the host's range.
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  return static_cast<int64_t>(t);
}

void msdos_name_to_unix(char* name, int length) {
  trace("converting msdos name %s to unix\n", name);
  convert_name(name, length, true);
}

void generic_name_to_unix(char* name, int length) {
  trace("converting generic name %s to unix\n", name);
  // A name with any small letter was written by a host that keeps case.
  bool keep_case = false;
  for (int i = 0; i < length; ++i)
    if (name[i] >= 'a' && name[i] <= 'z') keep_case = true;
  convert_name(name, length, !keep_case);
}

}  // namespace ox2
