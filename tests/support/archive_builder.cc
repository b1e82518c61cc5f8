/*
 * Turns the fields of a test archive into bytes, with numbers stored low byte first. build_archive
 * writes the global header, then each member's header and its data exactly as given, since nothing
 * here compresses. A local header is made back to front: the part from offset 6 is gathered first,
 * because the size and the sum in front depend on it. Optional fields left unset are derived from
 * the member, and set ones are written even when they contradict it, which is how damaged archives
 * are made.
 */
#include "support/archive_builder.h"

namespace ox2::test {
namespace {

void put_u16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_u32(std::string& out, uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

}  // namespace

std::string global_header_bytes(std::string_view comment, uint8_t version) {
  std::string out = {'\xD4', '\x03', 'X', 'O', static_cast<char>(version)};
  out.append(comment);
  out.push_back('\0');
  return out;
}

std::string local_header_bytes(const Member& m) {
  std::string name = m.name.substr(0, 255);
  uint8_t n = m.name_length ? *m.name_length : static_cast<uint8_t>(name.size());
  std::string body;  // offsets 6 onwards
  body.push_back(static_cast<char>(m.method));
  body.push_back(static_cast<char>(m.flags));
  body.push_back(static_cast<char>(m.version));
  body.push_back(static_cast<char>(m.name_kind));
  put_u32(body, m.stamp);
  put_u32(body, m.size ? *m.size : static_cast<uint32_t>(m.data.size()));
  put_u32(body, m.packed_size ? *m.packed_size : static_cast<uint32_t>(m.data.size()));
  put_u16(body, m.mode);
  body.push_back(static_cast<char>(m.aux1));
  body.push_back(static_cast<char>(m.aux2));
  body.push_back(static_cast<char>(n));
  body.append(name);
  put_u32(body, m.crc ? *m.crc : crc32_of(m.data));
  if (m.name_kind == 1) {
    put_u16(body, m.uid);
    put_u16(body, m.gid);
    put_u32(body, m.unix_time);
  } else {
    put_u16(body, 0);
  }
  // body now holds header_size - 4 bytes for the natural size.
  uint32_t header_size = m.header_size ? *m.header_size : static_cast<uint32_t>(body.size() + 4);
  std::string out;
  put_u16(out, header_size);
  put_u16(out, 0);  // sum, filled below
  put_u16(out, m.magic ? *m.magic : 0xAE3F);
  out.append(body);
  // The size field does not count its own two bytes, hence the + 2. For the name "a.txt" with the
  // default kind the natural size is 5 + 31 = 36, so 38 bytes are written.
  out.resize(header_size + 2, '\0');
  uint32_t sum = 0;
  for (size_t i = 6; i < out.size(); ++i) sum += static_cast<uint8_t>(out[i]);
  sum = static_cast<uint32_t>(static_cast<int64_t>(sum) + m.sum_delta) & 0xFFFF;
  // A forced size below 2 leaves no room for the sum.
  if (out.size() >= 4) {
    out[2] = static_cast<char>(sum & 0xFF);
    out[3] = static_cast<char>(sum >> 8);
  }
  return out;
}

Member packed_member(const std::string& name, uint32_t size, const std::string& data, uint32_t crc,
                     uint32_t stamp) {
  Member m;
  m.method = 1;
  m.name = name;
  m.size = size;
  m.data = data;
  m.crc = crc;
  m.stamp = stamp;
  return m;
}

std::string build_archive(const Archive& a) {
  std::string out = a.leading + global_header_bytes(a.comment, a.version);
  for (const Member& m : a.members) out += local_header_bytes(m) + m.data;
  return out + a.trailing;
}

uint32_t crc32_of(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only in the first case.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

uint32_t make_stamp(int year, int month, int day, int hour, int minute, int second) {
  // 1 January 2000 gives (20 << 9) + (1 << 5) + 1 = 0x2821, so its midnight has the stamp
  // 0x28210000.
  uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) + (static_cast<uint32_t>(month) << 5) +
                  static_cast<uint32_t>(day);
  uint32_t time = (static_cast<uint32_t>(hour) << 11) + (static_cast<uint32_t>(minute) << 5) +
                  static_cast<uint32_t>(second / 2);
  return ((date & 0xFFFF) << 16) | (time & 0xFFFF);
}

}  // namespace ox2::test
