// Archive layout: the global header with the comment, local headers, their checks and codec.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace ox2 {

constexpr uint8_t global_tag[4] = {0xD4, 0x03, 0x58, 0x4F};
constexpr uint16_t header_magic = 0xAE3F;
constexpr int max_comment = 2047;

struct GlobalHeader {
  uint8_t tag[4];
  uint8_t version;
  char comment[max_comment + 1];
};

struct LocalHeader {
  uint16_t header_size;
  uint16_t magic;
  uint8_t method, flags, version, name_kind;
  uint32_t stamp;
  uint32_t size, packed_size;
  uint16_t mode;
  uint8_t aux1, aux2;
  uint8_t name_length;
  char name[256];  // converted by name_kind, NUL-terminated
  uint32_t crc;
  uint16_t uid, gid;
  uint32_t unix_time;
};

// A position in a header buffer; the reads and writes advance it. Callers make sure the buffer
// holds the bytes (headers are at most 513 bytes and live in 512-byte buffers or larger).
struct HeaderCursor {
  uint8_t* at;
};
[[nodiscard]] uint16_t get_u16(HeaderCursor& c);
[[nodiscard]] uint32_t get_u32(HeaderCursor& c);
void put_u16(HeaderCursor& c, uint16_t value);
void put_u32(HeaderCursor& c, uint32_t value);

extern GlobalHeader global_header;  // the comment carried from an archive into its rewrite

// Offset of the tag (file positioned at the first local header), or -1 after " -- not archive!".
[[nodiscard]] int64_t seek_global_header(int fd, bool show_comment);
// 1: a header was read and the file stands at its data; 0: end of members or a reported error.
[[nodiscard]] int read_local_header(int fd, LocalHeader& h);
// Where read_local_header takes a header's bytes from, when not straight from a descriptor:
// read() gives up to `count` bytes and returns how many (fewer only at the end).
class HeaderInput {
 public:
  virtual size_t read(void* buffer, size_t count) = 0;

 protected:
  ~HeaderInput() = default;
};
[[nodiscard]] int read_local_header(HeaderInput& in, LocalHeader& h);
void new_global_header(GlobalHeader& g);
void new_local_header(const char* name, const struct stat& status, LocalHeader& h);
// The bytes of a kind 2 header (name_length + 33 of them) at the start of `buffer`; returns
// their count.
inline constexpr size_t local_header_room = 512;
size_t encode_local_header(const LocalHeader& h, uint8_t (&buffer)[local_header_room]);
// Writes a kind 2 header (name_length + 33 bytes). 1 on success; 0 after reporting a short write.
int write_local_header(int fd, const LocalHeader& h);
[[nodiscard]] uint16_t byte_sum(const uint8_t* data, size_t count);

void reset_header_state();  // tests

}  // namespace ox2
