/*
 * Turns numbers, packed date stamps and shares of a whole into text for standard output. Digits
 * are worked out from the lowest up, reversed, and padded by put_digits, which the stamp printer
 * reaches through put_number. show_percent prints what format_percent builds, and settings.command
 * decides whether it then steps back over it.
 */
#include "base/printers.h"

#include <cstring>

#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

namespace {

// A number wider than its field makes the fill count negative, and out_repeat then writes nothing.
void put_digits(const char* digits, int length, int width, char fill) {
  out_repeat(fill, width - length);
  out_bytes(digits, static_cast<size_t>(length));
}

}  // namespace

void put_number(int64_t value, int width, char fill) {
  char text[24];
  int n = 0;
  // Negating as unsigned keeps the smallest int64_t defined, where -value would overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char reversed[24];
  int r = 0;
  // Runs at least once, so 0 prints as one digit.
  do {
    reversed[r++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) text[n++] = '-';
  while (r > 0) text[n++] = reversed[--r];
  put_digits(text, n, width, fill);
}

void put_hex(uint32_t value, int width, char fill) {
  static constexpr char hex[] = "0123456789abcdef";
  char reversed[8];
  int r = 0;
  do {
    reversed[r++] = hex[value & 15];
    value >>= 4;
  } while (value != 0);
  char text[8];
  for (int i = 0; i < r; ++i) text[i] = reversed[r - 1 - i];
  put_digits(text, r, width, fill);
}

void put_stamp(uint32_t stamp) {
  if (stamp == 0) {
    out_repeat(' ', 15);
    return;
  }
  out_text(" ");
  put_number((stamp >> 16) & 0x1F, 2, '0');
  out_text("/");
  put_number((stamp >> 21) & 0x0F, 2, '0');
  out_text("/");
  put_number(((stamp >> 25) & 0x7F) + 80, 2, '0');
  out_text(" ");
  put_number((stamp >> 11) & 0x1F, 2, '0');
  out_text(":");
  put_number((stamp >> 5) & 0x3F, 2, '0');
}

void put_title(const char* word) {
  out_text(word);
  out_text(" archive ");
  out_text(settings.archive_name);
  out_text("\n");
}

void format_percent(int64_t total, int64_t part, char text[6]) {
  if (total <= 0 || part <= 0) {
    memcpy(text, "00.0%", 6);
    return;
  }
  if (part >= total) {
    memcpy(text, " 100%", 6);
    return;
  }
  // Both are halved together to keep their ratio: 3,000,000 and 1,500,000 become 1,500,000 and
  // 750,000, so v is 500 and shows as 50.0%.
  while (total > 2000000) {
    total >>= 1;
    part >>= 1;
  }
  int64_t v = part * 1000 / total;
  // Halving an odd total can make part equal to it (2,000,001 and 2,000,000 both become
  // 1,000,000); the share is still below 100%, so it shows as the largest one below.
  if (v > 999) v = 999;
  text[0] = static_cast<char>('0' + v / 100);
  text[1] = static_cast<char>('0' + (v / 10) % 10);
  text[2] = '.';
  text[3] = static_cast<char>('0' + v % 10);
  text[4] = '%';
  text[5] = '\0';
}

void show_percent(int64_t total, int64_t part) {
  char text[6];
  format_percent(total, part, text);
  out_text(text);
  // The backspaces let the next text overwrite the figure; for these two commands it stays on the
  // line.
  if (settings.command != cmd_listing && settings.command != cmd_locate) {
    out_repeat('\b', static_cast<int>(strlen(text)));
    flush_output();  // a running figure shows at once
  }
}

}  // namespace ox2
