// Small helpers shared by the end-to-end tests of the commands that change archives.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {

// Times are given in UTC so that stamps are the same on every machine.
inline RunOptions utc(RunOptions options = {}) {
  options.env.emplace_back("TZ", "UTC0");
  return options;
}

// 1 January 2000, 00:00:00 UTC, and the stamp of it.
constexpr int64_t y2k = 946684800;
inline uint32_t y2k_stamp() { return make_stamp(2000, 1, 1, 0, 0, 0); }

// A file with a fixed mode and modification time, so that its header bytes are known.
inline void put_file(const Scratch& dir, const std::string& name, const std::string& bytes,
                     int64_t mtime = y2k, mode_t mode = 0644) {
  dir.write(name, bytes);
  ::chmod((dir / name).c_str(), mode);
  dir.set_mtime(name, mtime);
}

// The member that ox2 writes for a stored file of `bytes` put down by put_file.
inline Member stored(const std::string& name, const std::string& bytes, uint32_t stamp = 0,
                     uint16_t mode = 0100644) {
  Member m;
  m.name = name;
  m.data = bytes;
  m.stamp = stamp == 0 ? y2k_stamp() : stamp;
  m.mode = mode;
  return m;
}

// An empty file: a header alone, method 1.
inline Member empty_member(const std::string& name) {
  Member m = stored(name, "");
  m.method = 1;
  return m;
}

// The name column of a member line: 16 characters (40 with -r).
inline std::string column(const std::string& name, bool recurse = false) {
  size_t width = recurse ? 40 : 16;
  std::string shown = name;
  if (!recurse) {
    size_t slash = shown.rfind('/');
    if (slash != std::string::npos) shown = shown.substr(slash + 1);
  }
  if (shown.size() <= width) return shown + std::string(width - shown.size(), ' ');
  return "..." + shown.substr(shown.size() - (width - 6)) + "   ";
}

inline const std::string backspaces5 = "\b\b\b\b\b";

// The line of a file that went in stored: nothing saved.
inline std::string stored_line(const std::string& name, bool recurse = false) {
  return column(name, recurse) + "  00.0%" + backspaces5 + "\n";
}

// What a header of a well-formed archive says, as the reader finds it.
struct Seen {
  size_t offset;
  uint8_t method;
  uint32_t stamp, size, packed_size, crc;
  std::string name;
};

inline uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

inline std::vector<Seen> members_of(const std::string& a) {
  std::vector<Seen> out;
  size_t g = a.find(std::string("\xD4\x03XO", 4));
  if (g == std::string::npos) return out;
  size_t p = a.find('\0', g + 5);
  if (p == std::string::npos) return out;
  ++p;
  while (p + 31 <= a.size()) {
    uint32_t hs = le(a, p, 2);
    if (hs == 0 || hs >= 512 || p + 2 + hs > a.size()) break;
    Seen s;
    s.offset = p;
    s.method = static_cast<uint8_t>(a[p + 6]);
    s.stamp = le(a, p + 10, 4);
    s.size = le(a, p + 14, 4);
    s.packed_size = le(a, p + 18, 4);
    size_t n = static_cast<uint8_t>(a[p + 26]);
    s.name = a.substr(p + 27, n);
    s.crc = le(a, p + 27 + n, 4);
    out.push_back(s);
    p += 2 + hs + s.packed_size;
  }
  return out;
}

inline std::vector<std::string> names_of(const std::string& archive) {
  std::vector<std::string> names;
  for (const Seen& s : members_of(archive)) names.push_back(s.name);
  return names;
}

// True when no temporary file ("oxa#..." or "oxb#...") is left anywhere in the folder.
inline bool no_temporary_files(const Scratch& dir) {
  const std::string all = dir.listing();
  return all.find("oxa#") == std::string::npos && all.find("oxb#") == std::string::npos;
}

// The archive holds exactly `bytes` and no temporary file is left beside it.
inline void expect_archive(const Scratch& dir, const std::string& bytes,
                           const std::string& name = "arc.ox2") {
  EXPECT_EQ(dir.read(name), bytes);
  EXPECT_TRUE(no_temporary_files(dir)) << dir.listing();
}

// Bytes that do not compress: the method-0 fallback takes them.
inline std::string random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Text that compresses well.
inline std::string text_bytes(size_t n) {
  static const std::string words[] = {"archive ", "member ", "header ", "stream ", "window ",
                                      "match ",   "block ",  "code ",   "\n"};
  std::string s;
  uint32_t x = 7;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 9];
  }
  s.resize(n);
  return s;
}

}  // namespace ox2::test
