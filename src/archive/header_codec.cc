// Where an archive begins in a file, its global header with the comment, and the local header
// in front of every member: the checks on reading and the one form written.
#include "archive/header_codec.h"

#include <cstring>

#include "archive/stamps.h"
#include "files/file_io.h"
#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

GlobalHeader global_header;

namespace {

constexpr int64_t search_limit = 32768;  // windows start below this offset
constexpr size_t window_size = 2048;
constexpr int64_t window_step = 2032;    // windows overlap by 16 bytes
constexpr uint8_t written_version = 0x20;
constexpr int max_header_size = 511;     // header_size must stay below 512

// Offsets in a local header, counted from its first byte.
constexpr int fixed_part = 27;           // header_size .. name_length
constexpr int name_offset = 27;
constexpr int unix_fields = 8;           // uid, gid, unix_time

}  // namespace

uint16_t get_u16(HeaderCursor& c) {
  uint16_t v = static_cast<uint16_t>(c.at[0] | (c.at[1] << 8));
  c.at += 2;
  return v;
}

uint32_t get_u32(HeaderCursor& c) {
  uint32_t v = static_cast<uint32_t>(c.at[0]) | (static_cast<uint32_t>(c.at[1]) << 8) |
               (static_cast<uint32_t>(c.at[2]) << 16) | (static_cast<uint32_t>(c.at[3]) << 24);
  c.at += 4;
  return v;
}

void put_u16(HeaderCursor& c, uint16_t value) {
  c.at[0] = static_cast<uint8_t>(value);
  c.at[1] = static_cast<uint8_t>(value >> 8);
  c.at += 2;
}

void put_u32(HeaderCursor& c, uint32_t value) {
  put_u16(c, static_cast<uint16_t>(value));
  put_u16(c, static_cast<uint16_t>(value >> 16));
}

uint16_t byte_sum(const uint8_t* data, size_t count) {
  uint16_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + data[i]);
  return sum;
}

int64_t seek_global_header(int fd, bool show_comment) {
  trace("find global header\n");
  uint8_t window[window_size];
  int64_t found = -1;
  for (int64_t p = 0; p < search_limit && found < 0; p += window_step) {
    if (file_seek(fd, p, 0) != p) break;
    size_t got = file_read(fd, window, window_size);
    if (got == 0) break;
    // The tag must start at least 5 bytes before the end of what was read.
    for (size_t i = 0; i + 4 < got; ++i) {
      if (memcmp(window + i, global_tag, sizeof global_tag) == 0) {
        found = p + static_cast<int64_t>(i);
        break;
      }
    }
  }
  if (found < 0) {
    trace("global header not found\n");
    out_text(settings.archive_name);
    note_error(" -- not archive!\n");
    return -1;
  }
  trace("global header found at %ld\n", static_cast<long>(found));

  uint8_t front[5] = {};
  file_seek(fd, found, 0);
  // The search saw these 5 bytes, so they are there.
  (void)file_read(fd, front, sizeof front);
  memcpy(global_header.tag, front, sizeof global_header.tag);
  global_header.version = front[4];

  // The comment runs to its 0 byte; when none comes in 2048 bytes it is cut to 2047, and when
  // the file ends first, the bytes that are there are the comment.
  size_t got = file_read(fd, window, window_size);
  const void* zero = memchr(window, 0, got);
  size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - window)
                       : (got < max_comment ? got : static_cast<size_t>(max_comment));
  if (length > 0 && show_comment) {
    out_bytes(window, length);
    out_text("\n");
  }
  memset(global_header.comment, 0, sizeof global_header.comment);
  memcpy(global_header.comment, window, length);
  file_seek(fd, found + 5 + static_cast<int64_t>(length) + 1, 0);
  return found;
}

namespace {

class DescriptorInput final : public HeaderInput {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}
  size_t read(void* buffer, size_t count) override { return file_read(fd_, buffer, count); }

 private:
  int fd_;
};

void report_invalid_header() { note_error("Invalid header"); }

}  // namespace

int read_local_header(int fd, LocalHeader& h) {
  DescriptorInput in(fd);
  return read_local_header(in, h);
}

int read_local_header(HeaderInput& in, LocalHeader& h) {
  trace("get header\n");
  memset(&h, 0, sizeof h);
  // Room for the largest header that passes the size check; unread bytes stay zero.
  uint8_t buffer[max_header_size + 3] = {};
  if (in.read(buffer, 1) != 1) return 0;
  if (in.read(buffer + 1, 1) != 1) return 0;
  HeaderCursor c{buffer};
  h.header_size = get_u16(c);
  int16_t signed_size = static_cast<int16_t>(h.header_size);
  trace("Header size is %d\n", signed_size);
  if (signed_size > max_header_size) {
    report_invalid_header();
    return 0;
  }
  if (signed_size <= 0) return 0;  // the members end here
  if (in.read(buffer + 2, h.header_size) != h.header_size) {
    report_invalid_header();
    return 0;
  }
  // The header must at least reach its name_length byte before anything else is looked at.
  if (h.header_size + 2 < fixed_part) {
    report_invalid_header();
    return 0;
  }
  uint16_t stored_sum = get_u16(c);
  if (byte_sum(buffer + 6, h.header_size - 4u) != stored_sum) {
    trace("file sum is %u\n", static_cast<unsigned>(stored_sum));
    note_error("Header checksum error");
    return 0;
  }
  h.magic = get_u16(c);
  if (h.magic != header_magic) {
    note_error("Header magic error");
    return 0;
  }
  h.method = *c.at++;
  h.flags = *c.at++;
  h.version = *c.at++;
  h.name_kind = *c.at++;
  h.stamp = get_u32(c);
  h.size = get_u32(c);
  h.packed_size = get_u32(c);
  h.mode = get_u16(c);
  h.aux1 = *c.at++;
  h.aux2 = *c.at++;
  h.name_length = *c.at++;
  // The name and the crc (and for kind 1 the unix fields) must lie inside the header.
  int needed = name_offset + h.name_length + 4 + (h.name_kind == 1 ? unix_fields : 0);
  if (h.header_size + 2 < needed) {
    report_invalid_header();
    return 0;
  }
  memcpy(h.name, c.at, h.name_length);
  h.name[h.name_length] = '\0';
  c.at += h.name_length;
  h.crc = get_u32(c);
  trace("header name is %s\n", h.name);
  if (h.name_kind == 1) {
    h.uid = get_u16(c);
    h.gid = get_u16(c);
    h.unix_time = get_u32(c);
  } else if (h.name_kind == 2) {
    msdos_name_to_unix(h.name, h.name_length);
  } else {
    generic_name_to_unix(h.name, h.name_length);
  }
  return 1;
}

void new_global_header(GlobalHeader& g) {
  trace("init global header\n");
  memcpy(g.tag, global_tag, sizeof g.tag);
  g.version = written_version;
  memset(g.comment, 0, sizeof g.comment);
}

void new_local_header(const char* name, const struct stat& status, LocalHeader& h) {
  trace("init local header %s\n", name);
  memset(&h, 0, sizeof h);
  h.flags = 0;
  h.method = 1;
  h.version = written_version;
  h.magic = header_magic;
  h.size = static_cast<uint32_t>(status.st_size);
  h.stamp = unix_to_generic_stamp(static_cast<int64_t>(status.st_mtime));
  h.mode = static_cast<uint16_t>(status.st_mode);
  // A stored name holds at most 255 bytes; longer names must be refused before this point.
  size_t length = strnlen(name, sizeof h.name - 1);
  memcpy(h.name, name, length);
  h.name_length = static_cast<uint8_t>(length);
  h.header_size = static_cast<uint16_t>(length + 31);
  h.name_kind = 2;
}

size_t encode_local_header(const LocalHeader& h, uint8_t (&buffer)[local_header_room]) {
  HeaderCursor c{buffer + 6};
  *c.at++ = h.method;
  *c.at++ = h.flags;
  *c.at++ = h.version;
  *c.at++ = 2;  // the names written are always in the msdos form
  put_u32(c, h.stamp);
  put_u32(c, h.size);
  put_u32(c, h.packed_size);
  put_u16(c, h.mode);
  *c.at++ = h.aux1;
  *c.at++ = h.aux2;
  *c.at++ = h.name_length;
  memcpy(c.at, h.name, h.name_length);
  c.at += h.name_length;
  put_u32(c, h.crc);
  // Two zero bytes follow the crc; they belong to the header and to its sum.
  *c.at++ = 0;
  *c.at++ = 0;
  size_t n = h.name_length;
  c.at = buffer;
  put_u16(c, static_cast<uint16_t>(n + 31));
  put_u16(c, byte_sum(buffer + 6, n + 27));
  put_u16(c, header_magic);
  return n + 33;
}

int write_local_header(int fd, const LocalHeader& h) {
  trace("write header %s\n", h.name);
  uint8_t buffer[local_header_room];
  const size_t n = encode_local_header(h, buffer);
  if (file_write(fd, buffer, n) != n) {
    note_error("cannot write to temporary file");
    return 0;
  }
  return 1;
}

void reset_header_state() { memset(&global_header, 0, sizeof global_header); }

}  // namespace ox2
