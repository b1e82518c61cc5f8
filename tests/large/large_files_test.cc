// Large members and archives: a 3 GiB member, an archive over 4 GiB, the 4 GiB refusal, and
// fixed memory on a 1 GiB file. Run by hand: ctest --test-dir build -L large (CI leaves them out).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = 1 << 30;

// Writes `bytes` of text-like data that compresses, but not to nothing: lines with counters.
void write_big_file(const std::string& path, uint64_t bytes, uint32_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string block;
  uint64_t line = seed;
  std::vector<char> buffer(4 * MiB);
  uint64_t written = 0;
  while (written < bytes) {
    size_t fill = 0;
    while (fill < buffer.size()) {
      // The scrambled first number and the plain counter make lines that are similar but not
      // equal: with seed 1 the first is "record 427799 value 1".
      block = "record " + std::to_string(line * 2654435761u % 1000003) + " value " + std::to_string(line) + "\n";
      ++line;
      // The last record of a buffer is cut where the buffer ends, and the next buffer starts with
      // a new record; the contents only have to be the same for the same seed.
      size_t n = std::min(block.size(), buffer.size() - fill);
      memcpy(buffer.data() + fill, block.data(), n);
      fill += n;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - written));
    ASSERT_EQ(::write(fd, buffer.data(), n), static_cast<ssize_t>(n));
    written += n;
  }
  ::close(fd);
}

// Reads both files in step, 4 MiB at a time, so files of several GiB need little memory. Files of
// different length show as unequal read counts, and a file that cannot be opened counts as
// different.
bool same_contents(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  if (fa < 0 || fb < 0) return false;
  std::vector<char> x(4 * MiB), y(4 * MiB);
  bool same = true;
  while (same) {
    ssize_t na = ::read(fa, x.data(), x.size()), nb = ::read(fb, y.data(), y.size());
    if (na != nb) same = false;
    else if (na <= 0) break;
    else same = memcmp(x.data(), y.data(), static_cast<size_t>(na)) == 0;
  }
  ::close(fa);
  ::close(fb);
  return same;
}

RunOptions slow() {
  RunOptions o;
  // Half an hour for each command, since some of them read or write several GiB.
  o.timeout_seconds = 1800;
  o.env = {{"TZ", "UTC0"}};
  return o;
}

// 3 GiB lies between 2^31 and 2^32: it fits the unsigned 32-bit size field but turns negative as a
// signed 32-bit number. Adding, listing, testing and extracting each have to handle it.
TEST(LargeFiles, ThreeGiBMemberCompressedRoundTrip) {
  Scratch s;
  s.mkdir("in");
  s.mkdir("out");
  write_big_file(s / "in/big.bin", 3 * GiB, 1);
  RunResult a = run_ox2(s / "in", {"-a", "../big.ox2", "big.bin"}, slow());
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  RunResult l = run_ox2(s.path(), {"-l", "big.ox2"}, slow());
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("3221225472"), std::string::npos) << l.out;
  RunResult t = run_ox2(s.path(), {"-t", "big.ox2"}, slow());
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("CRC OK"), std::string::npos);
  RunResult x = run_ox2(s / "out", {"-x", "../big.ox2"}, slow());
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(same_contents(s / "in/big.bin", s / "out/big.bin"));
}

TEST(LargeFiles, ArchiveOverFourGiBWithStoredAndCompressedMembers) {
  Scratch s;
  s.mkdir("in");
  s.mkdir("out");
  write_big_file(s / "in/a.bin", 3 * GiB, 2);
  write_big_file(s / "in/b.bin", 3 * GiB / 2, 3);
  s.write("in/z.txt", std::string(100000, 'z') + "end\n");
  // Stored members first, then a compressed one that lies beyond the 4 GiB mark.
  ASSERT_EQ(run_ox2(s / "in", {"-a", "-q0", "../huge.ox2", "a.bin", "b.bin"}, slow()).status, 0);
  // This second call leaves out -q0 and appends after 4.5 GiB of stored data, so z.txt's header
  // starts at an offset that 32 bits cannot hold.
  RunResult add = run_ox2(s / "in", {"-a", "../huge.ox2", "z.txt"}, slow());
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  struct stat st;
  ASSERT_EQ(::stat((s / "huge.ox2").c_str(), &st), 0);
  // Guards the premise: if the two big members were compressed, the archive could stay under 4 GiB
  // and the rest would prove nothing about large offsets.
  EXPECT_GT(static_cast<uint64_t>(st.st_size), 4 * GiB);
  RunResult l = run_ox2(s.path(), {"-l", "huge.ox2"}, slow());
  EXPECT_EQ(l.status, 0);
  // The sizes add up to 4,831,938,212 bytes, although each member fits 32 bits; a 32-bit total
  // would wrap to 536,970,916.
  EXPECT_NE(l.out.find(std::to_string(3 * GiB + 3 * GiB / 2 + 100004)), std::string::npos) << l.out;
  RunResult t = run_ox2(s.path(), {"-t", "huge.ox2"}, slow());
  EXPECT_EQ(t.status, 0) << t.err;
  RunResult x = run_ox2(s / "out", {"-x", "../huge.ox2"}, slow());
  EXPECT_EQ(x.status, 0) << x.err;
  for (auto name : {"a.bin", "b.bin", "z.txt"}) EXPECT_TRUE(same_contents(s / ("in/" + std::string(name)), s / ("out/" + std::string(name)))) << name;
  // Deleting the first member moves the others 3 GiB down; they must still test.
  ASSERT_EQ(run_ox2(s.path(), {"-d", "huge.ox2", "a.bin"}, slow()).status, 0);
  RunResult t2 = run_ox2(s.path(), {"-t", "huge.ox2"}, slow());
  EXPECT_EQ(t2.status, 0) << t2.err;
}

// 4 GiB is 2^32, one more than the 32-bit size field can hold; cut to that field, the size would
// read 0.
TEST(LargeFiles, FileOfFourGiBIsRefused) {
  Scratch s;
  int fd = ::open((s / "four.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(4 * GiB)), 0);  // sparse: no disk used
  ::close(fd);
  s.write("small.txt", "small\n");
  // small.txt comes after the refused file, to show that the refusal skips one file and the
  // command goes on, while the exit status still reports it.
  RunResult r = run_ox2(s.path(), {"-a", "arc", "four.bin", "small.txt"}, slow());
  EXPECT_NE(r.err.find("four.bin -- file too large"), std::string::npos) << r.err;
  EXPECT_NE(r.status, 0);
  RunResult l = run_ox2(s.path(), {"-l", "arc"}, slow());
  EXPECT_EQ(l.out.find("four.bin"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("small.txt"), std::string::npos) << l.out;
}

// Whether two files hold the same bytes, read a piece at a time.
bool same_bytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> pa(1 << 20), pb(1 << 20);
  for (;;) {
    fa.read(pa.data(), static_cast<std::streamsize>(pa.size()));
    fb.read(pb.data(), static_cast<std::streamsize>(pb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (memcmp(pa.data(), pb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

TEST(LargeFiles, MemoryStaysFixedOnAOneGiBFile) {
  Scratch s;
  s.mkdir("in");
  s.mkdir("out");
  write_big_file(s / "in/g.bin", GiB, 4);
  // On one thread the member streams through fixed buffers; on sixteen its segments in flight
  // are bounded, whatever the member's size.
  RunOptions one = slow();
  one.env.emplace_back("OX2_THREADS", "1");
  RunResult a = run_ox2(s / "in", {"-a", "../g.ox2", "g.bin"}, one);
  ASSERT_EQ(a.status, 0);
  RunOptions many = slow();
  many.env.emplace_back("OX2_THREADS", "16");
  RunResult a16 = run_ox2(s / "in", {"-a", "../g16.ox2", "g.bin"}, many);
  ASSERT_EQ(a16.status, 0);
  EXPECT_TRUE(same_bytes(s / "g16.ox2", s / "g.ox2"));
  RunResult t = run_ox2(s.path(), {"-t", "g.ox2"}, slow());
  ASSERT_EQ(t.status, 0);
  RunResult x = run_ox2(s / "out", {"-x", "../g.ox2"}, slow());
  ASSERT_EQ(x.status, 0);
  RecordProperty("peak_rss_kib_add", std::to_string(a.peak_rss_kib));
  RecordProperty("peak_rss_kib_test", std::to_string(t.peak_rss_kib));
  RecordProperty("peak_rss_kib_extract", std::to_string(x.peak_rss_kib));
  RecordProperty("peak_rss_kib_add_16_threads", std::to_string(a16.peak_rss_kib));
  std::printf("peak resident KiB: -a %ld (16 threads %ld), -t %ld, -x %ld\n", a.peak_rss_kib,
              a16.peak_rss_kib, t.peak_rss_kib, x.peak_rss_kib);
  EXPECT_LT(a.peak_rss_kib, 16 * 1024);
  EXPECT_LT(a16.peak_rss_kib, 128 * 1024);
  EXPECT_LT(t.peak_rss_kib, 16 * 1024);
  EXPECT_LT(x.peak_rss_kib, 16 * 1024);
}

}  // namespace
}  // namespace ox2::test
