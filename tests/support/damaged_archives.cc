#include "support/damaged_archives.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t get32(const std::string& b, size_t at) { return get16(b, at) | static_cast<uint32_t>(get16(b, at + 2)) << 16; }
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::vector<size_t> header_offsets(const std::string& a) {
  std::vector<size_t> out;
  size_t g = a.find(std::string("\xD4\x03XO", 4));
  if (g == std::string::npos) return out;
  size_t p = a.find('\0', g + 5);
  if (p == std::string::npos) return out;
  ++p;
  while (p + 31 <= a.size()) {
    uint16_t hs = get16(a, p);
    if (hs == 0 || hs >= 512 || p + 2 + hs > a.size()) break;
    out.push_back(p);
    p += 2 + hs + get32(a, p + 18);
  }
  return out;
}

namespace {

// Recomputes the byte sum of the header at `h` so that the damage gets past the sum check.
void fix_sum(std::string& a, size_t h) {
  uint16_t hs = get16(a, h);
  if (h + 2 + hs > a.size() || hs < 4) return;
  uint16_t sum = 0;
  for (size_t i = h + 6; i < h + 2 + hs; ++i) sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(a[i]));
  put16(a, h + 2, sum);
}

// Keeps every declared size below 32 MiB, so that a damaged size field cannot make one case
// decode gigabytes (which would be correct, only slow); the damage itself stays.
void bound_sizes(std::string& a) {
  for (size_t h : header_offsets(a)) {
    if (h + 22 > a.size()) continue;
    uint32_t size = get32(a, h + 14);
    if (size >= (32u << 20)) {
      put32(a, h + 14, size & 0x1FFFFFF);
      fix_sum(a, h);
    }
  }
}

}  // namespace

std::string mutate(const std::string& original, std::mt19937_64& rng) {
  std::string a = original;
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::vector<size_t> headers = header_offsets(a);
  switch (rng() % 7) {
    case 0: {  // flipped bits anywhere
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips && !a.empty(); ++i) a[pick(a.size())] ^= static_cast<char>(1 << (rng() % 8));
      break;
    }
    case 1:  // a cut tail
      a.resize(pick(a.size()));
      break;
    case 2: {  // a header field changed, with the sum made right again
      if (headers.empty()) break;
      size_t h = headers[pick(headers.size())];
      static const size_t fields[] = {0, 6, 7, 9, 10, 14, 18, 22, 26, 27, 28};
      size_t f = h + fields[pick(std::size(fields))];
      if (f + 4 > a.size()) break;
      switch (rng() % 4) {
        case 0: a[f] = static_cast<char>(rng()); break;
        case 1: put16(a, f, static_cast<uint16_t>(rng())); break;
        case 2: put32(a, f, static_cast<uint32_t>(rng() % 70000)); break;
        default: {
          static const char hostile[] = {'/', '.', '\\', ':', '\0', '\xFF'};
          a[f] = hostile[pick(sizeof hostile)];
        }
      }
      if (rng() % 4 != 0) fix_sum(a, h);
      break;
    }
    case 3: {  // two blocks swapped
      size_t len = 1 + pick(std::min<size_t>(a.size() / 2 + 1, 512));
      if (a.size() < 2 * len) break;
      size_t x = pick(a.size() - len), y = pick(a.size() - len);
      std::string bx = a.substr(x, len), by = a.substr(y, len);
      a.replace(x, len, by);
      a.replace(y, len, bx);
      break;
    }
    case 4: {  // random bytes over a stretch of member data
      size_t start = pick(a.size()), len = 1 + pick(64);
      for (size_t i = start; i < a.size() && i < start + len; ++i) a[i] = static_cast<char>(rng());
      break;
    }
    case 5: {  // bytes inserted or removed
      size_t at = pick(a.size());
      if (rng() % 2) a.insert(at, std::string(1 + pick(16), static_cast<char>(rng())));
      else a.erase(at, 1 + pick(16));
      break;
    }
    default: {  // a stretch repeated (a member duplicated, say)
      size_t start = pick(a.size()), len = 1 + pick(4096);
      a.insert(pick(a.size()), a.substr(start, len));
    }
  }
  bound_sizes(a);
  return a;
}

namespace {

// Valid archives of several shapes, made by ox2 itself from files in a scratch folder.
std::vector<std::string> make_sources() {
  Scratch s;
  std::mt19937_64 rng(7);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7 % 13) + " of the sample text\n";
  std::string random_bytes(5000, '\0');
  for (auto& c : random_bytes) c = static_cast<char>(rng());
  s.write("in/text.txt", text);
  s.write("in/random.bin", random_bytes);
  s.write("in/zeros.bin", std::string(70000, '\0'));
  s.write("in/empty.txt", "");
  s.write("in/sub/deep/small.c", "int main() { return 0; }\n");
  s.write("in/sub/abc.txt", std::string(3000, 'a') + "bcbcbcbc");
  // Many members, for the runs that spread members over threads; one name in several folders.
  for (int i = 0; i < 48; ++i)
    s.write("many/" + std::string(1, static_cast<char>('a' + i % 6)) + "/f" + std::to_string(i % 8) + ".txt",
            text.substr(static_cast<size_t>(i) * 97 % 4000, 200 + static_cast<size_t>(i) * 131 % 3000));

  std::vector<std::string> out;
  RunOptions comment;
  comment.input = "a comment\nof two lines\n";
  auto make = [&](const std::vector<std::string>& args, const RunOptions& options,
                  const std::string& folder = "in") {
    RunResult r = run_ox2(s / folder, args, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    out.push_back(s.read("arc.ox2"));
    std::remove((s / "arc.ox2").c_str());
  };
  make({"-a", "-r", "-C", "../arc.ox2"}, comment);
  make({"-a", "-r", "-q0", "../arc.ox2"}, {});
  make({"-a", "-r", "-++", "../arc.ox2"}, {});
  make({"-a", "../arc.ox2", "text.txt", "zeros.bin"}, {});
  make({"-a", "-r", "-P", "../arc.ox2", "a", "b", "c", "d", "e", "f"}, {}, "many");
  out.push_back(std::string(300, '\x90') + out[0]);  // a program in front of the archive

  Member kind1;
  kind1.name_kind = 1;
  kind1.name = "Dir\\Unix";
  kind1.data = "unix member";
  kind1.uid = 1000;
  Member generic;
  generic.name_kind = 0;
  generic.name = "GENERIC.TXT";
  generic.data = "generic member";
  out.push_back(build_archive({.comment = "built", .members = {kind1, generic}}));
  return out;
}

}  // namespace

const std::vector<std::string>& damage_sources() {
  static const std::vector<std::string> all = make_sources();
  return all;
}

}  // namespace ox2::test
