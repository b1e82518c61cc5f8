// Finding the global header, reading and checking local headers, and the header that is written.
#include "archive/header_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "files/file_io.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

using test::capture_stderr;
using test::capture_stdout;
using test::global_header_bytes;
using test::local_header_bytes;
using test::Member;
using test::Scratch;

// Exercises the archive header functions through real files: a test builds the bytes, open_bytes
// puts them in the scratch directory and returns a descriptor, and capture runs the call while
// collecting both console streams. The functions report through process-wide state such as
// global_header and error_count, so the fixture resets it before each test, and tables that check
// error_count reset the console again per row. Written headers are compared with the test
// builder's bytes and read back, so reader, writer and builder have to agree on one layout.
const std::string tag = "\xD4\x03XO";

class HeaderCodec : public ::testing::Test {
 protected:
  // The archive name is set because the search prints it before its error text. TZ is fixed
  // because stamps are made from local time: the 17:30 expected in NewHeaders holds only in UTC.
  void SetUp() override {
    reset_settings();
    reset_console_state();
    reset_header_state();
    strcpy(settings.archive_name, "t.ox2");
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (fd_ >= 0) file_close(fd_);
  }

  // Writes the bytes to a file and opens it for reading.
  int open_bytes(const std::string& bytes) {
    // Closing the previous descriptor lets a table test call this once per row without leaking;
    // the fixture keeps ownership, so callers must not close the result.
    if (fd_ >= 0) file_close(fd_);
    fd_ = file_open(dir_.write("t.ox2", bytes).c_str(), open_read);
    return fd_;
  }

  // Runs `fn`, keeping standard output in out_ and standard error in err_.
  template <typename Fn>
  void capture(Fn fn) {
    // Nesting the two captures lets one run of `fn` fill both strings, which are replaced on each
    // call and so show only the latest run.
    out_ = capture_stdout([&] { err_ = capture_stderr(fn); });
  }

  Scratch dir_;
  int fd_ = -1;
  std::string out_, err_;
};

// The lengths pin the edges of the search: 2043 filler bytes, the 4-byte tag and a version byte
// make exactly 2048, and one more filler byte pushes the version past that. Offset 34555 is still
// found, 34556 is not. A tag needs at least one byte after it, and three matching bytes are not
// enough: the broken tag row has 3 + 10 bytes before the real tag, hence 13.
TEST_F(HeaderCodec, FindsTheTagWhereverTheWindowsReach) {
  struct Row {
    const char* name;
    std::string bytes;
    int64_t offset;  // -1: not an archive
  } rows[] = {
      {"tag at the start", global_header_bytes(""), 0},
      {"tag ending 5 bytes short of the first window", std::string(2043, 'x') + tag + " ", 2043},
      {"tag across the end of the first window", std::string(2044, 'x') + global_header_bytes(""),
       2044},
      {"last offset the search reaches", std::string(34555, 'x') + global_header_bytes(""), 34555},
      {"one byte too far", std::string(34556, 'x') + global_header_bytes(""), -1},
      {"tag and version only", tag + " ", 0},
      {"tag alone is too short", tag, -1},
      {"empty file", "", -1},
      {"tag as the very last bytes", std::string(100, 'x') + tag, -1},
      {"a broken tag before the real one", "\xD4\x03X" + std::string(10, 'x') + tag + " ", 13},
      {"the first of two tags", "ab" + global_header_bytes("") + global_header_bytes(""), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_console_state();
    int fd = open_bytes(row.bytes);
    ASSERT_GE(fd, 0);
    int64_t offset = 0;
    capture([&] { offset = seek_global_header(fd, true); });
    EXPECT_EQ(offset, row.offset);
    if (row.offset < 0) {
      EXPECT_EQ(out_, "t.ox2");
      EXPECT_EQ(err_, "\a -- not archive!\n\n");
      EXPECT_EQ(error_count, 1);
    } else {
      EXPECT_EQ(out_, "");
      EXPECT_EQ(err_, "");
      EXPECT_EQ(error_count, 0);
      // Six is 4 tag bytes, the version and the 0 that ends an empty comment. Rows whose file
      // stops right after the version expect the same, so `tag + " "` leaves the position at 6 in
      // a file of 5 bytes.
      EXPECT_EQ(file_tell(fd), row.offset + 6);
      EXPECT_EQ(memcmp(global_header.tag, tag.data(), 4), 0);
    }
  }
}

// The expected position is 4 tag bytes + 1 version byte + the comment length + 1 terminator: the 9
// characters of "two\nlines" give 15. The sum also applies without a terminator: "partial" gives
// 13 in a 12-byte file, and the overlong comment gives 2053, so its last byte, the `e` at offset
// 2052, is skipped like a terminator and reading goes on at "more".
TEST_F(HeaderCodec, ReadsTheComment) {
  std::string long_text(2047, 'c');
  std::string cut_text = std::string(2047, 'd') + "e";
  struct Row {
    const char* name;
    std::string bytes;  // after the tag
    bool show;
    std::string comment;
    int64_t position;  // where the first local header is looked for
    std::string out;
  } rows[] = {
      {"no comment", " " + std::string(1, '\0') + "rest", true, "", 6, ""},
      {"a comment shown", " two\nlines" + std::string(1, '\0'), true, "two\nlines", 15,
       "two\nlines\n"},
      {"a comment not shown", " two\nlines" + std::string(1, '\0'), false, "two\nlines", 15, ""},
      {"the longest comment", " " + long_text + std::string(1, '\0') + "next", true, long_text,
       2053, long_text + "\n"},
      {"no 0 byte in 2048: cut to 2047", " " + cut_text + "more", false, cut_text.substr(0, 2047),
       2053, ""},
      {"the file ends inside the comment", " partial", true, "partial", 13, "partial\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = open_bytes(tag + row.bytes);
    int64_t offset = -1;
    capture([&] { offset = seek_global_header(fd, row.show); });
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(out_, row.out);
    EXPECT_EQ(std::string(global_header.comment), row.comment);
    EXPECT_EQ(global_header.comment[max_comment], '\0');
    EXPECT_EQ(file_tell(fd), row.position);
  }
}

// global_header outlives a search, so the second, shorter comment lands on top of the first.
// Version 0x33 differs from the 0x20 of new headers, which shows that the stored byte is kept.
TEST_F(HeaderCodec, KeepsTheVersionReadAndClearsAnOldComment) {
  int fd = open_bytes(global_header_bytes("a much longer first comment"));
  capture([&] { (void)seek_global_header(fd, false); });
  fd = open_bytes(global_header_bytes("ab", 0x33));
  capture([&] { (void)seek_global_header(fd, false); });
  EXPECT_EQ(global_header.version, 0x33);
  EXPECT_EQ(std::string(global_header.comment), "ab");
  // The string comparison above stops at the first 0 and would miss remains of the first comment,
  // so the bytes behind "ab" are checked one by one.
  for (size_t i = 2; i < sizeof global_header.comment; ++i) ASSERT_EQ(global_header.comment[i], 0);
}

TEST_F(HeaderCodec, SearchTraces) {
  settings.verbose = 1;
  int fd = open_bytes(std::string(2044, 'x') + global_header_bytes(""));
  capture([&] { (void)seek_global_header(fd, true); });
  EXPECT_EQ(out_, "find global header\nglobal header found at 2044\n");
  fd = open_bytes("nothing");
  capture([&] { (void)seek_global_header(fd, true); });
  EXPECT_EQ(out_, "find global header\nglobal header not found\nt.ox2");
}

// A valid header whose values differ, so that mixed-up fields show: size 1000 against packed size
// 4, the latter matching the four bytes of "DATA". The seconds are even because a stamp stores
// them halved.
Member member(const std::string& name, uint8_t kind = 2) {
  Member m;
  m.name = name;
  m.name_kind = kind;
  m.method = 1;
  m.stamp = test::make_stamp(1992, 3, 2, 17, 30, 40);
  m.size = 1000;
  m.packed_size = 4;
  m.mode = 0100600;
  m.crc = 0x1A2B3C4D;
  m.data = "DATA";
  return m;
}

TEST_F(HeaderCodec, ReadsHeadersOfEveryKind) {
  Member unix_kind = member("Dir\\X", 1);
  unix_kind.uid = 1001;
  unix_kind.gid = 0xBEEF;
  unix_kind.unix_time = 0x12345678;
  Member flagged = member("d");
  flagged.flags = 0x80;
  flagged.aux1 = 2;
  flagged.aux2 = 7;
  flagged.version = 0x11;
  // The kinds take different paths to `converted`: 2 is lowered outright, 1 is untouched, and 0
  // and 7 are both handled as generic names, where one small letter keeps the case.
  struct Row {
    const char* name;
    Member m;
    std::string converted;
  } rows[] = {
      {"msdos name lowered and separated", member("DIR\\SUB\\READ.ME"), "dir/sub/read.me"},
      {"unix name left alone", unix_kind, "Dir\\X"},
      {"generic name with small letters keeps case", member("Dir\\ReadMe", 0), "Dir/ReadMe"},
      {"generic name in capitals is lowered", member("README.TXT", 7), "readme.txt"},
      {"empty name", member(""), ""},
      {"flags, aux pair and version as read", flagged, "d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string header = local_header_bytes(row.m);
    int fd = open_bytes(header + row.m.data);
    LocalHeader h;
    memset(&h, 0x5A, sizeof h);  // the reader clears what it does not fill
    int result = 0;
    capture([&] { result = read_local_header(fd, h); });
    ASSERT_EQ(result, 1);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(file_tell(fd), static_cast<int64_t>(header.size()));
    EXPECT_EQ(h.header_size, header.size() - 2);
    EXPECT_EQ(h.magic, 0xAE3F);
    EXPECT_EQ(h.method, row.m.method);
    EXPECT_EQ(h.flags, row.m.flags);
    EXPECT_EQ(h.version, row.m.version);
    EXPECT_EQ(h.name_kind, row.m.name_kind);
    EXPECT_EQ(h.stamp, row.m.stamp);
    EXPECT_EQ(h.size, *row.m.size);
    EXPECT_EQ(h.packed_size, *row.m.packed_size);
    EXPECT_EQ(h.mode, row.m.mode);
    EXPECT_EQ(h.aux1, row.m.aux1);
    EXPECT_EQ(h.aux2, row.m.aux2);
    EXPECT_EQ(h.name_length, row.m.name.size());
    EXPECT_EQ(std::string(h.name), row.converted);
    EXPECT_EQ(h.crc, *row.m.crc);
    EXPECT_EQ(h.uid, row.m.name_kind == 1 ? row.m.uid : 0);
    EXPECT_EQ(h.gid, row.m.name_kind == 1 ? row.m.gid : 0);
    EXPECT_EQ(h.unix_time, row.m.name_kind == 1 ? row.m.unix_time : 0u);
  }
}

// Each check in its order, with its message; a header that fails one stops the walk.
TEST_F(HeaderCodec, ChecksHeadersInOrder) {
  Member bad_sum = member("a.txt");
  bad_sum.sum_delta = 1;
  Member bad_magic = member("a.txt");
  bad_magic.magic = 0xAE3E;
  Member bad_magic_and_sum = bad_magic;
  bad_magic_and_sum.sum_delta = -1;
  auto sized = [](Member m, uint16_t size) {
    m.header_size = size;
    return m;
  };
  Member longest = member(std::string(255, 'n'));
  longest.header_size = 511;
  Member named_past_end = member("a.txt");
  named_past_end.name_length = 200;  // says more than the header holds
  const std::string invalid = "\aInvalid header\n";
  // The size acts as a signed 16-bit number: 0 and the values from 32768 up, which are negative,
  // end the walk silently, 512 to 32767 are an error, and 511 is the largest accepted. The lower
  // limits follow from the layout: 25 bytes reach through name_length, "a.txt" adds 5 and the crc
  // 4, so kind 2 needs 34 and 33 just misses. Kind 1 adds 8 for uid, gid and unix_time and needs
  // 42.
  struct Row {
    const char* name;
    std::string bytes;
    int result;
    std::string err;
  } rows[] = {
      {"end of file", "", 0, ""},
      {"end of file inside the size", "\x05", 0, ""},
      {"size 0 ends the members", std::string("\0\0", 2) + local_header_bytes(member("x")), 0, ""},
      {"size 32768 ends the members", std::string("\x00\x80", 2) + std::string(600, 'x'), 0, ""},
      {"size 65535 ends the members", "\xFF\xFF" + std::string(600, 'x'), 0, ""},
      {"size 512 is invalid", std::string("\x00\x02", 2) + std::string(600, 'x'), 0, invalid},
      {"size 32767 is invalid", "\xFF\x7F" + std::string(600, 'x'), 0, invalid},
      {"size 511 passes", local_header_bytes(sized(member("a.txt"), 511)), 1, ""},
      {"longest name in the largest header", local_header_bytes(longest), 1, ""},
      {"fewer bytes than the size", local_header_bytes(member("a.txt")).substr(0, 30), 0, invalid},
      {"sum off by one", local_header_bytes(bad_sum), 0, "\aHeader checksum error\n"},
      {"magic wrong", local_header_bytes(bad_magic), 0, "\aHeader magic error\n"},
      {"sum is checked before magic", local_header_bytes(bad_magic_and_sum), 0,
       "\aHeader checksum error\n"},
      {"size 1", local_header_bytes(sized(member("a.txt"), 1)), 0, invalid},
      {"size 3, shorter than its sum", local_header_bytes(sized(member("a.txt"), 3)), 0, invalid},
      {"size 24, no name_length byte", local_header_bytes(sized(member(""), 24)), 0, invalid},
      {"size 25 holds name_length but no crc", local_header_bytes(sized(member(""), 25)), 0,
       invalid},
      {"kind 2 without room for its crc", local_header_bytes(sized(member("a.txt"), 33)), 0,
       invalid},
      {"kind 2 with the crc and no trailing bytes", local_header_bytes(sized(member("a.txt"), 34)),
       1, ""},
      {"kind 1 without room for unix_time", local_header_bytes(sized(member("a.txt", 1), 41)), 0,
       invalid},
      {"kind 1 just large enough", local_header_bytes(sized(member("a.txt", 1), 42)), 1, ""},
      {"name_length past the header", local_header_bytes(named_past_end), 0, invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_console_state();
    int fd = open_bytes(row.bytes);
    LocalHeader h;
    int result = -1;
    capture([&] { result = read_local_header(fd, h); });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(err_, row.err);
    // A result of 0 has two meanings, the normal end of the members and a bad header; only the
    // second prints a message and counts an error.
    EXPECT_EQ(error_count, row.err.empty() ? 0 : 1);
    EXPECT_EQ(out_, "");
  }
}

TEST_F(HeaderCodec, ReadTraces) {
  settings.verbose = 1;
  Member bad = member("A.TXT");
  bad.sum_delta = 1;
  std::string good = local_header_bytes(member("A.TXT"));
  int fd = open_bytes(good + std::string("\xFF\xFF", 2));
  LocalHeader h;
  capture([&] {
    (void)read_local_header(fd, h);
    (void)read_local_header(fd, h);
  });
  EXPECT_EQ(out_,
            "get header\nHeader size is 36\nheader name is A.TXT\n"
            "converting msdos name A.TXT to unix\n"
            "get header\nHeader size is -1\n");
  std::string bytes = local_header_bytes(bad);
  // Bytes 2 and 3 hold the checksum, low byte first. Going through uint8_t matters where char is
  // signed: a byte of 0x80 or more would otherwise set all the higher bits.
  uint16_t stored = static_cast<uint8_t>(bytes[2]) | static_cast<uint8_t>(bytes[3]) << 8;
  fd = open_bytes(bytes);
  capture([&] { (void)read_local_header(fd, h); });
  EXPECT_EQ(out_, "get header\nHeader size is 36\nfile sum is " + std::to_string(stored) + "\n");
}

// Builds a kind 2 record; uid, gid and unix_time stay 0 because that form does not store them, and
// header_size and magic are left at 0 as well. `name` may have at most 255 characters, or
// name_length would wrap.
LocalHeader record(const std::string& name) {
  LocalHeader h;
  memset(&h, 0, sizeof h);  // padding included, for the comparison below
  h.method = 1;
  h.version = 0x20;
  h.name_kind = 2;
  h.stamp = test::make_stamp(2000, 1, 1, 0, 0, 0);
  h.size = 0xFFFFFFFF;
  h.packed_size = 0xC0000000;
  h.mode = 0100644;
  h.name_length = static_cast<uint8_t>(name.size());
  memcpy(h.name, name.data(), name.size());
  h.crc = 0xCBF43926;
  return h;
}

// The written bytes are the builder's kind 2 form, and they read back to the same record.
TEST_F(HeaderCodec, WrittenHeadersReadBack) {
  for (const std::string& name : {std::string(), std::string("a"), std::string("a.txt"),
                                  std::string(255, 'z')}) {
    SCOPED_TRACE(name.size());
    LocalHeader h = record(name);
    std::string path = dir_ / "w.ox2";
    int out = file_open(path.c_str(), open_write_new);
    ASSERT_GE(out, 0);
    int result = 0;
    capture([&] { result = write_local_header(out, h); });
    file_close(out);
    EXPECT_EQ(result, 1);
    std::string bytes = test::read_file(path);
    ASSERT_EQ(bytes.size(), name.size() + 33);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8,
              static_cast<int>(name.size() + 31));
    // mode, version and name_kind are left to Member's defaults, which have to equal the values in
    // record() for the bytes to match.
    Member m;
    m.method = 1;
    m.stamp = h.stamp;
    m.size = h.size;
    m.packed_size = h.packed_size;
    m.name = name;
    m.crc = h.crc;
    EXPECT_EQ(bytes, local_header_bytes(m));

    int fd = open_bytes(bytes);
    // `back` starts uninitialised, so the comparison of whole records below relies on the reader
    // setting or clearing all of it, padding included.
    LocalHeader back;
    capture([&] { result = read_local_header(fd, back); });
    ASSERT_EQ(result, 1);
    EXPECT_EQ(back.header_size, name.size() + 31);
    EXPECT_EQ(back.magic, 0xAE3F);
    // record() left these two at 0. They were checked on their own above, so they are copied to
    // let memcmp judge the rest.
    h.header_size = back.header_size;
    h.magic = back.magic;
    EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
  }
}

// 38 is 2 size bytes plus the 36 they state. Byte pairs are stored low byte first: the size 0x0024
// as 24 00 and the magic 0xAE3F as 3F AE. The checksum sits between them at offset 2, and the last
// two bytes are 0.
TEST_F(HeaderCodec, TheWorkedExampleIs38Bytes) {
  LocalHeader h = record("a.txt");
  std::string path = dir_ / "w.ox2";
  int out = file_open(path.c_str(), open_write_new);
  capture([&] { (void)write_local_header(out, h); });
  file_close(out);
  std::string bytes = test::read_file(path);
  EXPECT_EQ(bytes.size(), 38u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x24\x00", 2));
  EXPECT_EQ(bytes.substr(4, 2), "\x3F\xAE");
  EXPECT_EQ(bytes.substr(36), std::string(2, '\0'));
}

TEST_F(HeaderCodec, AShortWriteIsReported) {
  LocalHeader h = record("a.txt");
  settings.verbose = 1;
  int fd = open_bytes("");  // read-only: every write fails
  int result = 1;
  capture([&] { result = write_local_header(fd, h); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out_, "write header a.txt\n");
  EXPECT_EQ(err_, "\acannot write to temporary file\n");
  EXPECT_EQ(error_count, 1);
}

TEST_F(HeaderCodec, NewHeaders) {
  settings.verbose = 1;
  GlobalHeader g;
  // The non-zero fill exposes a checked field that the function leaves unset. Of the comment only
  // the first byte is checked, which is enough to make it empty as a C string.
  memset(&g, 0x77, sizeof g);
  capture([&] { new_global_header(g); });
  EXPECT_EQ(out_, "init global header\n");
  EXPECT_EQ(memcmp(g.tag, tag.data(), 4), 0);
  EXPECT_EQ(g.version, 0x20);
  EXPECT_EQ(g.comment[0], '\0');

  struct stat status {};
  status.st_size = 12345;
  status.st_mtime = 699557441;  // 2 March 1992, 17:30:41 UTC
  status.st_mode = 0100755;
  LocalHeader h;
  memset(&h, 0x77, sizeof h);
  capture([&] { new_local_header("sub/a.txt", status, h); });
  EXPECT_EQ(out_,
            "init local header sub/a.txt\nunix_to_generic_stamp returns  02/03/92 17:30\n");
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.method, 1);
  EXPECT_EQ(h.version, 0x20);
  EXPECT_EQ(h.name_kind, 2);
  EXPECT_EQ(h.aux1, 0);
  EXPECT_EQ(h.aux2, 0);
  EXPECT_EQ(h.magic, 0xAE3F);
  EXPECT_EQ(h.packed_size, 0u);
  EXPECT_EQ(h.size, 12345u);
  EXPECT_EQ(h.stamp, test::make_stamp(1992, 3, 2, 17, 30, 40));
  EXPECT_EQ(h.mode, 0100755);
  EXPECT_EQ(std::string(h.name), "sub/a.txt");
  EXPECT_EQ(h.name_length, 9);
  EXPECT_EQ(h.crc, 0u);
  EXPECT_EQ(h.uid, 0);
}

// The sum is kept in 16 bits: 300 * 255 = 76500, which wraps to 76500 - 65536 = 10964. A count of
// 0 gives 0.
TEST_F(HeaderCodec, ByteSum) {
  std::string ff(300, '\xFF');
  const uint8_t* data = reinterpret_cast<const uint8_t*>(ff.data());
  EXPECT_EQ(byte_sum(data, 0), 0);
  EXPECT_EQ(byte_sum(data, 1), 255);
  EXPECT_EQ(byte_sum(data, 300), 76500 % 65536);
}

}  // namespace
}  // namespace ox2
