// Faults while an archive changes: a full disk, files and folders the user may not read or
// write, a missing work folder, the interrupt key and SIGKILL at varied moments. In every case
// the archive that was there before is still there (or the complete new one) and passes -t.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

std::string sample_text(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) out += "entry " + std::to_string(rng() % 5000) + " of the fault sample\n";
  out.resize(bytes);
  return out;
}

// Files named like the temporary archives, in a folder.
std::string temporary_files(const std::string& folder) {
  std::string found;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("oxa#", 0) == 0 || n.rfind("oxb#", 0) == 0) found += n + " ";
    }
    closedir(d);
  }
  return found;
}

bool archive_tests_clean(const std::string& folder, const std::string& archive = "arc.ox2") {
  RunResult t = run_ox2(folder, {"-t", archive});
  return t.status == 0 && t.signal == 0;
}

// A folder with an archive of three members, and a larger file not yet in it.
struct ArchiveWithMembers {
  Scratch s;
  std::string original;
  ArchiveWithMembers() {
    s.write("one.txt", sample_text(20000, 1));
    s.write("two.txt", sample_text(30000, 2));
    s.write("three.bin", std::string(5000, '\x07'));
    RunOptions comment;
    comment.input = "the old comment\n";
    RunResult r = run_ox2(s.path(), {"-a", "-C", "arc", "one.txt", "two.txt", "three.bin"}, comment);
    EXPECT_EQ(r.status, 0) << r.err;
    original = s.read("arc.ox2");
    s.write("big.txt", sample_text(6 << 20, 3));
  }
};

TEST(Faults, AFullDiskLeavesTheOldArchive) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  };
  const Row rows[] = {
      {"adding", {"-a", "arc", "big.txt"}, ""},
      {"deleting", {"-d", "arc", "one.txt"}, ""},
      {"commenting", {"-d", "-C", "arc", "no-such-member"}, std::string(2000, 'c')},
      {"updating with a test pass", {"-u", "-t", "arc", "big.txt"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ArchiveWithMembers f;
    RunOptions o;
    o.input = row.input;
    o.file_size_limit = 1024;  // every new archive is larger
    RunResult r = run_ox2(f.s.path(), row.args, o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(f.s.read("arc.ox2") == f.original) << "the archive changed";
    EXPECT_TRUE(archive_tests_clean(f.s.path()));
    EXPECT_EQ(temporary_files(f.s.path()), "");
  }
}

// Permissions do not hold for root, so the child drops to the user "nobody" then.
int unprivileged_uid() { return geteuid() == 0 ? 65534 : -1; }

void open_up(const std::string& path) {
  chmod(path.c_str(), 0777);
  if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << path;
}

TEST(Faults, AnUnreadableInputFileIsCountedAndTheRestGoesIn) {
  ArchiveWithMembers f;
  open_up(f.s.path());
  open_up(f.s / "arc.ox2");
  f.s.write("secret.txt", "not for the archive\n");
  chmod((f.s / "secret.txt").c_str(), 0);
  f.s.write("plain.txt", "readable\n");
  chmod((f.s / "plain.txt").c_str(), 0644);
  RunOptions o;
  o.run_as_uid = unprivileged_uid();
  RunResult r = run_ox2(f.s.path(), {"-a", "arc", "secret.txt", "plain.txt"}, o);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("secret.txt"), std::string::npos) << r.err;
  EXPECT_TRUE(archive_tests_clean(f.s.path()));
  RunResult l = run_ox2(f.s.path(), {"-l", "arc"});
  EXPECT_NE(l.out.find("plain.txt"), std::string::npos);
  EXPECT_EQ(l.out.find("secret.txt"), std::string::npos);
  for (auto name : {"one.txt", "two.txt", "three.bin"}) EXPECT_NE(l.out.find(name), std::string::npos) << name;
}

TEST(Faults, AFolderThatCannotBeReadIsCountedAndTheRestGoesIn) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    Scratch s;
    open_up(s.path());
    s.write("t/a.txt", "readable\n");
    s.write("t/locked/b.txt", "behind a folder that cannot be read\n");
    s.write("t/z.txt", "after it\n");
    for (const char* folder : {"t", "t/locked"}) open_up(s / folder);
    chmod((s / "t/locked").c_str(), 0);
    RunOptions o;
    o.run_as_uid = unprivileged_uid();
    o.env = {{"OX2_THREADS", threads}};
    RunResult r = run_ox2(s.path(), {"-q0", "-a", "-r", "arc", "t"}, o);
    EXPECT_EQ(r.out, "Create archive arc.ox2\n"
                     "a.txt                                     00.0%\b\b\b\b\b\n"
                     "t/locked  cannot open\n"
                     "z.txt                                     00.0%\b\b\b\b\b\n"
                     "Archive has   1 errors\n");
    EXPECT_EQ(r.status, 1);
    RunResult l = run_ox2(s.path(), {"-l", "arc"});
    EXPECT_NE(l.out.find("a.txt"), std::string::npos);
    EXPECT_NE(l.out.find("z.txt"), std::string::npos);
    chmod((s / "t/locked").c_str(), 0755);
  }
}

TEST(Faults, AReadOnlyArchiveFolderLeavesTheArchive) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"adding", {"-a", "arc", "big.txt"}},
      {"deleting", {"-d", "arc", "two.txt"}},
      {"extracting and deleting", {"-x", "-m", "-Oout", "arc", "one.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ArchiveWithMembers f;
    f.s.mkdir("out");
    open_up(f.s / "out");
    chmod(f.s.path().c_str(), 0555);
    RunOptions o;
    o.run_as_uid = unprivileged_uid();
    RunResult r = run_ox2(f.s.path(), row.args, o);
    chmod(f.s.path().c_str(), 0755);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cannot open file"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(f.s.read("arc.ox2") == f.original) << "the archive changed";
    EXPECT_TRUE(archive_tests_clean(f.s.path()));
    EXPECT_EQ(temporary_files(f.s.path()), "");
  }
}

TEST(Faults, AMissingWorkFolderIsPassedOver) {
  ArchiveWithMembers f;
  RunResult r = run_ox2(f.s.path(), {"-a", "-wno/such/folder", "arc", "big.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(archive_tests_clean(f.s.path()));
  EXPECT_EQ(temporary_files(f.s.path()), "");
  EXPECT_FALSE(f.s.exists("no"));
}

// The interrupt key and SIGKILL at moments spread over a run: the archive's name holds the old
// archive or the complete new one; after SIGINT no temporary file is left.
TEST(Faults, SignalsAtVariedMoments) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    const char* started;  // output that shows the program is running
  };
  const Row rows[] = {
      {"adding", {"-a", "-+", "arc", "big.txt"}, "Update archive"},
      {"deleting", {"-d", "arc", "two.txt"}, "the old comment"},
      {"adding with a test pass", {"-a", "-t", "arc", "big.txt"}, "Update archive"},
  };
  std::mt19937 rng(11);
  for (const Row& row : rows) {
    for (int signal_number : {SIGINT, SIGKILL}) {
      for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(std::string(row.what) + (signal_number == SIGINT ? " SIGINT" : " SIGKILL") +
                     " round " + std::to_string(round));
        ArchiveWithMembers f;
        RunOptions o;
        Child child(f.s.path(), row.args, o);
        // Before its first output the program may not have installed its handler yet.
        child.wait_for_output(row.started);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (40 + 120 * round)));
        child.send(signal_number);
        RunResult r = child.finish();
        bool finished = r.status == 0;
        if (!finished) {
          if (signal_number == SIGINT) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Interrupted!"), std::string::npos) << r.err;
          } else {
            EXPECT_EQ(r.signal, SIGKILL);
          }
        }
        std::string now = f.s.read("arc.ox2");
        EXPECT_TRUE(now == f.original || archive_tests_clean(f.s.path())) << "neither the old nor a whole new archive";
        if (signal_number == SIGINT || finished) {
          EXPECT_EQ(temporary_files(f.s.path()), "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace ox2::test
