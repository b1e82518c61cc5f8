// Archives whose members meet each other, through typed names, folders and shared history:
// one thread and many give the same files, the same times and the same verdicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "e2e/thread_compare.h"
#include "support/archive_builder.h"
#include "support/bit_writer.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const std::vector<int> one_and_many = {1, 16};

// Stored members with names prefix/f100 and on, so that members stand in flight around others.
void add_fillers(Archive& archive, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i)
    archive.members.push_back(stored(prefix + "/f" + std::to_string(100 + i),
                                     text_bytes(300 + static_cast<size_t>(i) * 11)));
}

// A method-1 member of `bytes` sent by the test encoder; `history` bytes in front of them
// stand for what the member finds before it and may be copied from, but are not sent.
Member encoded(const std::string& name, const std::string& history, const std::string& bytes) {
  TestEncoderOptions options;
  options.history = history.size();
  Member m = stored(name, "");
  m.method = 1;
  m.data = test_encode(history + bytes, options);
  m.size = static_cast<uint32_t>(bytes.size());
  m.crc = crc32_of(bytes);
  return m;
}

RunOptions answering(const std::string& answers) {
  RunOptions o = utc();
  o.input = answers;
  return o;
}

// -x of `archive` at one thread and many, with `existing` files put in each run folder first.
std::vector<Outcome> extract_everywhere(const Scratch& dir, const Archive& archive,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& existing,
                                        const std::string& answers, bool times = false) {
  const std::string bytes = build_archive(archive);
  std::vector<Outcome> seen = at_thread_counts(
      one_and_many, dir, args,
      [&](const std::string& folder) {
        dir.write(folder + "/arc.ox2", bytes);
        dir.set_mtime(folder + "/arc.ox2", 946684800);  // its time is in the listing compared
        for (const std::string& name : existing) put_file(dir, folder + "/" + name, "old\n");
      },
      "arc.ox2", answering(answers));
  list_run_folders(seen, dir, times);
  return seen;
}

// A name typed for "Rename" is a file to be made like any member's own path: a later member
// of that name, or one below it, meets it as one thread does.
TEST(SameResult, ARenameToTheNameOfALaterMember) {
  struct Case {
    const char* later;    // the member after the renamed one
    const char* answers;  // for "a" (renamed to "b"), then for the later member
  } cases[] = {
      {"b", "r\nb\ny\n"},    // b's own question is asked, and b holds member b
      {"b", "r\nb\nn\n"},    // b keeps member a's data
      {"b/x", "r\nb\n"},     // the file b stands in the path of b/x: refused
      {"b/c/x", "r\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.later) + " after answers " + c.answers);
    Archive archive;
    add_fillers(archive, "m0", 30);
    archive.members.push_back(stored("a", text_bytes(5000)));
    add_fillers(archive, "m1", 5);
    archive.members.push_back(stored(c.later, random_bytes(700, 3)));
    add_fillers(archive, "m2", 30);
    Scratch dir;
    std::vector<Outcome> seen = extract_everywhere(dir, archive, {"-x", "arc"}, {"a"}, c.answers);
    expect_same(seen);
    EXPECT_EQ(seen[0].run.err.find("Error :"), std::string::npos) << seen[0].run.err;
  }
}

// A directory member after the files inside its folder gives the folder its time, as the last
// thing done to it; files made inside it later change that time again.
TEST(SameResult, ADirectoryMemberAfterTheFilesInsideIt) {
  for (const bool files_after : {false, true}) {
    SCOPED_TRACE(files_after ? "files after it too" : "files before it only");
    Archive archive;
    for (int i = 0; i < 40; ++i)
      archive.members.push_back(
          stored("d/f" + std::to_string(100 + i), text_bytes(2000), y2k_stamp()));
    Member folder = stored("d/", "", make_stamp(2001, 6, 1, 12, 0, 0), 040755);
    folder.flags = 0x80;
    archive.members.push_back(folder);
    if (files_after) archive.members.push_back(stored("d/g", "late", y2k_stamp()));
    Scratch dir;
    // A file made in the folder after its member gives it the time of the run, which is not
    // the same second in every run: times are compared only when the member's time holds.
    std::vector<Outcome> seen =
        extract_everywhere(dir, archive, {"-x", "arc"}, {}, "", !files_after);
    expect_same(seen);
    const int64_t member_time = y2k + 366 * 86400 + 151 * 86400 + 12 * 3600;
    for (int threads : one_and_many) {
      struct stat status;
      ASSERT_EQ(::stat((dir / (run_folder(threads) + "/d")).c_str(), &status), 0);
      if (files_after) {
        EXPECT_GT(status.st_mtime, member_time) << threads;
      } else {
        EXPECT_EQ(status.st_mtime, member_time) << threads;
      }
    }
  }
}

// A member whose matches reach back before its first byte reads the history the members
// before it left, at every thread count.
TEST(SameResult, AMemberThatReachesBackBeforeItsStart) {
  const std::string history = text_bytes(32768);
  std::string tail = "a line that refers back: " + history.substr(32000, 600) + " and on";
  Archive archive;
  archive.members.push_back(encoded("a", "", history));
  add_fillers(archive, "m0", 10);
  archive.members.push_back(encoded("b", history, tail));  // over a's history: CRC OK
  archive.members.push_back(encoded("c", "", text_bytes(900)));
  // Over c's bytes at the front of the history and a's after them: one thread's verdict,
  // whatever it is, is the verdict.
  archive.members.push_back(encoded("e", history, tail));
  add_fillers(archive, "m1", 40);
  archive.members.push_back(encoded("g", history, tail));
  const std::string bytes = build_archive(archive);
  for (const char* command : {"-t", "-x", "-p"}) {
    SCOPED_TRACE(command);
    Scratch dir;
    std::vector<Outcome> seen = at_thread_counts(one_and_many, dir, {command, "arc"},
                                                 [&](const std::string& folder) {
                                                   dir.write(folder + "/arc.ox2", bytes);
        dir.set_mtime(folder + "/arc.ox2", 946684800);  // its time is in the listing compared
                                                 });
    list_run_folders(seen, dir);
    expect_same(seen);
    if (std::string(command) == "-t") {
      EXPECT_NE(seen[0].run.out.find(column("b") + "  CRC OK\n"), std::string::npos)
          << seen[0].run.out;
    }
  }
}

// With a wildcard archive name the history goes on from one archive to the next, as one
// thread's decoder keeps it.
TEST(SameResult, AMemberThatReachesBackIntoTheArchiveBefore) {
  const std::string history = text_bytes(32768);
  const std::string tail = "refers back: " + history.substr(20000, 900);
  Archive first, second;
  first.members.push_back(encoded("h", "", history));
  add_fillers(first, "m0", 10);
  second.members.push_back(encoded("b", history, tail));
  add_fillers(second, "m1", 10);
  for (const char* command : {"-t", "-x", "-p"}) {
    SCOPED_TRACE(command);
    Scratch dir;
    std::vector<Outcome> seen = at_thread_counts(one_and_many, dir, {command, "arc*"},
                                                 [&](const std::string& folder) {
                                                   dir.write(folder + "/arc1.ox2", build_archive(first));
                                                   dir.write(folder + "/arc2.ox2", build_archive(second));
                                                 }, "arc1.ox2");
    list_run_folders(seen, dir);
    expect_same(seen);
    if (std::string(command) == "-t") {
      EXPECT_NE(seen[0].run.out.find(column("b") + "  CRC OK\n"), std::string::npos)
          << seen[0].run.out;
    }
  }
}

}  // namespace
}  // namespace ox2::test
