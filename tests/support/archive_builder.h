// Assembles archive bytes in memory for tests: leading bytes, the global header with its
// comment, and local headers of every kind followed by member data.
//
// Every field can be set, and the defaults give exactly the bytes that ox2 itself writes for a
// stored member (kind 2, version 0x20, flags 0, two zero bytes after the crc, a correct sum).
//
//   ox2::test::Member m;
//   m.name = "a.txt";
//   m.data = "hello";                        // stored: size, packed_size and crc follow from it
//   m.stamp = ox2::test::make_stamp(2000, 1, 1, 0, 0, 0);
//   std::string bytes = ox2::test::build_archive({.comment = "hi", .members = {m}});
//   scratch.write("a.ox2", bytes);
//
// Pieces can be joined by hand for damaged archives:
//   global_header_bytes("") + local_header_bytes(m) + m.data + std::string("\x00\x02", 2)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ox2::test {

struct Member {
  uint8_t method = 0;          // 0 stored, 1 compressed
  uint8_t flags = 0;           // 0x80 marks a directory entry
  uint8_t version = 0x20;
  uint8_t name_kind = 2;       // 1 unix (uid, gid, unix_time follow the crc), 2 msdos, else generic
  uint32_t stamp = 0;          // generic stamp; see make_stamp
  std::optional<uint32_t> size;         // default: data.size()
  std::optional<uint32_t> packed_size;  // default: data.size()
  uint16_t mode = 0100644;
  uint8_t aux1 = 0, aux2 = 0;
  std::string name;            // stored as given (no case or separator change)
  std::optional<uint8_t> name_length;   // default: name.size() (names over 255 bytes are cut)
  std::optional<uint32_t> crc;          // default: crc32_of(data), right for stored members
  uint16_t uid = 0, gid = 0;   // kind 1 only
  uint32_t unix_time = 0;      // kind 1 only

  // The header_size field. By default n + 31 (kind 1: n + 37). When set, the header is written
  // as header_size + 2 bytes: the natural bytes cut short or padded with zeros, and the sum
  // taken over what is written from offset 6.
  std::optional<uint16_t> header_size;
  int sum_delta = 0;                    // added to the correct header_sum (a wrong sum)
  std::optional<uint16_t> magic;        // default 0xAE3F

  std::string data;            // the member data written after the header (packed bytes)
};

struct Archive {
  std::string leading;         // bytes before the global header (a program in front, say)
  std::string comment;         // written with its terminating 0 byte
  uint8_t version = 0x20;      // of the global header
  std::vector<Member> members;
  std::string trailing;        // raw bytes after the last member (a damaged header, say)
};

// A method 1 member as listings show it: `data` stands for its packed bytes, `size` and `crc`
// for the file it came from.
Member packed_member(const std::string& name, uint32_t size, const std::string& data, uint32_t crc,
                     uint32_t stamp);

// The 4 tag bytes, the version and the comment with its 0 byte: 6 + comment.size() bytes.
std::string global_header_bytes(std::string_view comment, uint8_t version = 0x20);
// One local header (without member data).
std::string local_header_bytes(const Member& m);
// leading + global header + each header followed by its data + trailing.
std::string build_archive(const Archive& a);

// CRC-32 (reflected polynomial 0xEDB88320) by the plain bitwise loop.
uint32_t crc32_of(std::string_view bytes);
// A generic stamp from local calendar fields (seconds are halved); no range checks, so
// impossible fields can be built too.
uint32_t make_stamp(int year, int month, int day, int hour, int minute, int second);

}  // namespace ox2::test
