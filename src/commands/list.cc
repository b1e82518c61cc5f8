// The member table of -l and the terse locate form of -o.
#include "commands/list.h"

#include <sys/stat.h>

#include "archive/archive_reader.h"
#include "archive/header_codec.h"
#include "archive/stamps.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

namespace {

// Number of decimal digits of a value that is not negative.
int digits_of(int64_t value) {
  int n = 1;
  for (; value >= 10; value /= 10) ++n;
  return n;
}

}  // namespace

void put_sizes_and_ratio(int64_t size, int64_t packed_size) {
  put_number(size, 7, ' ');
  // A packed size as wide as its column would touch the size before it: one blank parts them.
  if (digits_of(packed_size) >= 8) out_text(" ");
  put_number(packed_size, 8, ' ');
  out_text(" ");
  show_percent(size, size - packed_size);
}

void put_rule() { out_text("------- ------- ------ -------- -------------- ------------\n"); }

void put_column_heads() {
  out_text(" SIZE   PACKED  RATIO  CRC32      TIME           NAME\n");
  put_rule();
}

// -o (`locating`) prints no title, heads or totals: the archive's name before its first row.
void list_members(bool locating) {
  if (!locating) put_title("Listing");
  int fd = open_archive_or_report(settings.archive_name);
  if (fd < 0) return;
  if (seek_global_header(fd, !locating) < 0) {
    file_close(fd);
    return;
  }
  // Sizes are unsigned 32-bit each; their sums over many members need more.
  int64_t size_sum = 0, packed_sum = 0, count = 0;
  // The listing never reads member data: the reader passes over it to the next header.
  ArchiveReader reader(fd);
  while (reader.next()) {
    const LocalHeader& h = reader.header();
    if (reader.selected()) {
      if (count == 0) {
        if (locating) {
          out_text("Archive :");
          out_text(settings.archive_name);
          out_text("\n");
        } else {
          put_column_heads();
        }
      }
      put_sizes_and_ratio(h.size, h.packed_size);
      out_text("  ");
      put_hex(h.crc, 8, '0');
      put_stamp(h.stamp);
      out_text(" ");
      out_text(h.name);
      if (h.aux1 != 0 || h.aux2 != 0) {
        out_text(" [");
        put_number(h.aux1, 3, ' ');
        out_text(",");
        put_number(h.aux2, 3, ' ');
        out_text("]");
      }
      out_text("\n");
      ++count;
      size_sum += h.size;
      packed_sum += h.packed_size;
    }
  }
  file_close(fd);
  if (count == 0 || locating) return;
  put_rule();
  put_sizes_and_ratio(size_sum, packed_sum);
  out_repeat(' ', 10);
  struct stat status;
  put_stamp(stat(settings.archive_name, &status) == 0 ? unix_to_generic_stamp(status.st_mtime) : 0);
  out_text(" total ");
  put_number(count, 5, ' ');
  out_text(" files\n");
}

}  // namespace ox2
