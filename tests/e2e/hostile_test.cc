// Damaged and hostile archives: whatever the bytes, -l, -t and -x end by themselves with an exit
// status, report no sanitizer error, and -x writes nothing outside the folder it runs in.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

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

// Offsets of the local headers, found as the reader finds them. Unlike the helpers for
// well-formed archives, this walk reads nothing beyond the bytes there are: it runs on damaged ones.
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

  std::vector<std::string> out;
  RunOptions comment;
  comment.input = "a comment\nof two lines\n";
  auto make = [&](const std::vector<std::string>& args, const RunOptions& options) {
    RunResult r = run_ox2(s / "in", args, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    out.push_back(s.read("arc.ox2"));
    std::remove((s / "arc.ox2").c_str());
  };
  make({"-a", "-r", "-C", "../arc.ox2"}, comment);
  make({"-a", "-r", "-q0", "../arc.ox2"}, {});
  make({"-a", "-r", "-++", "../arc.ox2"}, {});
  make({"-a", "../arc.ox2", "text.txt", "zeros.bin"}, {});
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

const std::vector<std::string>& sources() {
  static const std::vector<std::string> all = make_sources();
  return all;
}

void expect_clean_end(const RunResult& r, const std::string& what) {
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.signal, 0) << what;
  EXPECT_GE(r.status, 0) << what;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << r.err;
}

constexpr int shards = 12;
constexpr int cases_per_shard = 250;

class Mutated : public ::testing::TestWithParam<int> {};

TEST_P(Mutated, EveryRunEndsCleanlyAndWritesOnlyItsFolder) {
  ASSERT_FALSE(sources().empty());
  std::mt19937_64 rng(1000 + GetParam());
  for (int i = 0; i < cases_per_shard; ++i) {
    const std::string& original = sources()[rng() % sources().size()];
    std::string damaged = mutate(original, rng);
    Scratch s;
    s.write("a/b/arc.ox2", damaged);
    s.mkdir("a/b/work");
    std::string before = s.listing();
    RunOptions options;
    options.timeout_seconds = 120;
    options.file_size_limit = 64 << 20;
    std::string what = "shard " + std::to_string(GetParam()) + " case " + std::to_string(i);
    for (auto cmd : {"-l", "-t", "-o"}) expect_clean_end(run_ox2(s / "a/b/work", {cmd, "../arc.ox2"}, options), what + cmd);
    expect_clean_end(run_ox2(s / "a/b/work", {"-x", "-y", "../arc.ox2"}, options), what + " -x");
    // Nothing may appear or change outside a/b/work.
    std::string after = s.listing();
    std::string outside;
    for (size_t p = 0, e; p < after.size(); p = e + 1) {
      e = after.find('\n', p);
      std::string line = after.substr(p, e - p);
      if (line.rfind("a/b/work/", 0) != 0 || line == "a/b/work/") outside += line + "\n";
    }
    EXPECT_EQ(outside, before) << what;
    EXPECT_EQ(s.read("a/b/arc.ox2"), damaged) << what;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Mutated, ::testing::Range(0, shards));

// Crafted names in every header kind: none may lead a write outside the folder.
TEST(HostileNames, AreRefusedOrKeptInsideTheFolder) {
  const std::vector<std::string> names = {
      "/etc/x", "../x", "a/../../x", "c:x", "..\\x", "a\\..\\..\\x", "C:\\x", "..", ".", "",
      "\xE9t\xE9.txt", std::string(255, 'n'), "arc.ox2", "./arc.ox2", "sub/../../arc.ox2"};
  for (uint8_t kind : {uint8_t{1}, uint8_t{2}, uint8_t{0}}) {
    for (const std::string& name : names) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " name '" + name + "'");
      Member m;
      m.name_kind = kind;
      m.name = name;
      m.data = "payload";
      Scratch s;
      std::string archive = build_archive({.members = {m}});
      s.write("a/b/arc.ox2", archive);
      s.mkdir("a/b/work");
      // The archive also sits in the folder where -x runs, under the name a member may carry.
      s.write("a/b/work/arc.ox2", archive);
      std::string before = s.listing();
      for (auto dir : {"a/b/work"}) {
        RunResult r = run_ox2(s / dir, {"-x", "-y", "arc.ox2"});
        expect_clean_end(r, name);
      }
      EXPECT_EQ(s.read("a/b/work/arc.ox2"), archive);
      EXPECT_EQ(s.read("a/b/arc.ox2"), archive);
      std::string after = s.listing();
      for (size_t p = 0, e; p < after.size(); p = e + 1) {
        e = after.find('\n', p);
        std::string line = after.substr(p, e - p);
        if (line.rfind("a/b/work/", 0) != 0) {
          EXPECT_NE(before.find(line + "\n"), std::string::npos) << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ox2::test
