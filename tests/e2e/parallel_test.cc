// Every thread count gives the bytes of the one-thread run: the same archive, the same standard
// output and standard error, the same exit status, for creating, updating, testing, listing,
// extracting and printing, and when things go wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "e2e/thread_compare.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/sanitizers.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const std::vector<int> thread_counts = {1, 2, 3, 16};

std::string corpus_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(OX2_CORPUS_DIR) / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(OX2_CORPUS_DIR))
    if (entry.is_regular_file() && entry.path().extension() != ".md")
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A tree of real data in many folders: slices of the corpus files of every size from empty to
// a few hundred KB, random bytes that do not compress, a few members over 1 MB, all with fixed
// times and modes so that every run sees the same files.
void make_tree(const Scratch& dir, const std::string& top, size_t files, uint32_t seed) {
  const std::vector<std::string> names = corpus_names();
  ASSERT_FALSE(names.empty()) << "no corpus in " << OX2_CORPUS_DIR;
  std::vector<std::string> sources;
  for (const std::string& n : names) sources.push_back(corpus_file(n));
  std::mt19937 rng(seed);
  for (size_t i = 0; i < files; ++i) {
    const std::string& source = sources[rng() % sources.size()];
    size_t size;
    switch (rng() % 10) {
      case 0: size = 0; break;
      case 1: size = 1 + rng() % 16; break;
      case 2: size = 40000 + rng() % 200000; break;
      default: size = 100 + rng() % 12000; break;
    }
    std::string bytes;
    if (i % 97 == 5) {
      bytes = random_bytes(1000 + rng() % 50000, static_cast<uint32_t>(i));  // stored
    } else if (i % 499 == 7) {
      while (bytes.size() < 1200000) bytes += source;  // over a megabyte
      bytes.resize(1200000 + rng() % 400000);
    } else {
      size = std::min(size, source.size());
      size_t from = source.size() == size ? 0 : rng() % (source.size() - size);
      bytes = source.substr(from, size);
    }
    std::string name = top + "/d" + std::to_string(rng() % 7) + "/s" + std::to_string(rng() % 11) +
                       "/f" + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".dat");
    put_file(dir, name, bytes, y2k + static_cast<int64_t>(i) * 2);
  }
}

// Runs `args` once per thread count, each in a fresh folder `run<n>` of `dir` in which
// `prepare` has put what the command needs; returns what each run made.
template <typename Prepare>
std::vector<Outcome> each_thread_count(const Scratch& dir, const std::vector<std::string>& args,
                                       Prepare prepare, const std::string& archive = "arc.ox2",
                                       RunOptions base = utc()) {
  return at_thread_counts(thread_counts, dir, args, prepare, archive, std::move(base));
}

TEST(Parallel, EveryCorpusFileAtEveryLevel) {
  Scratch dir;
  for (const std::string& name : corpus_names()) put_file(dir, "corpus/" + name, corpus_file(name));
  for (const char* level : {"-q1", "-+", "-++", "-q0", "-q4"}) {
    SCOPED_TRACE(level);
    std::vector<Outcome> made = each_thread_count(
        dir, {level, "-a", "-r", "arc", "corpus"}, [&](const std::string& folder) {
          ::unlink((dir / (folder + "/arc.ox2")).c_str());
          ::unlink((dir / (folder + "/corpus")).c_str());
          ASSERT_EQ(::symlink("../corpus", (dir / (folder + "/corpus")).c_str()), 0);
        });
    expect_same(made);
    EXPECT_EQ(made.front().run.status, 0) << made.front().run.err;
    std::vector<std::string> members = corpus_names();
    for (std::string& m : members)
      for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(names_of(made.front().archive), members);
  }
}

TEST(Parallel, ATreeOfThousandsOfFilesThroughEveryCommand) {
  Scratch dir;
  make_tree(dir, "tree", 3000, 11);
  // The one-thread runs of 3,000 files take minutes under ThreadSanitizer on a busy machine.
  RunOptions patient = utc();
  patient.timeout_seconds = 900;
  std::vector<Outcome> made = each_thread_count(
      dir, {"-a", "-r", "arc", "tree"},
      [&](const std::string& folder) {
        ASSERT_EQ(::symlink("../tree", (dir / (folder + "/tree")).c_str()), 0);
      },
      "arc.ox2", patient);
  expect_same(made);
  ASSERT_EQ(made.front().run.status, 0) << made.front().run.err;
  const std::string archive = made.front().archive;

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-t", "arc"}, {"-l", "arc"}, {"-p", "arc", "*.txt"}}) {
    SCOPED_TRACE(args[0]);
    Scratch run;
    std::vector<Outcome> seen = each_thread_count(
        run, args,
        [&](const std::string& folder) {
          run.write(folder + "/arc.ox2", archive);
          run.set_mtime(folder + "/arc.ox2", y2k);  // the listing shows the archive's own time
        },
        "arc.ox2", patient);
    expect_same(seen);
    EXPECT_EQ(seen.front().run.status, 0);
  }

  Scratch out;
  std::vector<Outcome> extracted = each_thread_count(
      out, {"-x", "arc"},
      [&](const std::string& folder) { out.write(folder + "/arc.ox2", archive); }, "arc.ox2",
      patient);
  list_run_folders(extracted, out);
  expect_same(extracted);
  EXPECT_EQ(extracted.front().run.status, 0);
}

// Files in flight hold descriptors; under a tight limit on open files the workers must leave
// room for the walk, or folders go unread and their files are left out.
TEST(Parallel, FewDescriptorsLeaveNothingOut) {
  Scratch dir;
  make_tree(dir, "tree", 600, 5);
  RunOptions few = utc();
  few.descriptor_limit = 40;
  std::vector<Outcome> made = each_thread_count(
      dir, {"-a", "-r", "arc", "tree"},
      [&](const std::string& folder) {
        ASSERT_EQ(::symlink("../tree", (dir / (folder + "/tree")).c_str()), 0);
      },
      "arc.ox2", few);
  expect_same(made);
  ASSERT_EQ(made.front().run.status, 0) << made.front().run.out;
  dir.mkdir("unlimited");
  ASSERT_EQ(::symlink("../tree", (dir / "unlimited/tree").c_str()), 0);
  ASSERT_EQ(run_ox2(dir / "unlimited", {"-a", "-r", "arc", "tree"}, with_threads(1)).status, 0);
  EXPECT_TRUE(made.front().archive == dir.read("unlimited/arc.ox2")) << "files were left out";

  for (const char* move : {"", "-m"}) {
    SCOPED_TRACE(move);
    Scratch out;
    std::vector<std::string> args = {"-x", "arc"};
    if (*move != '\0') args.insert(args.begin(), move);
    std::vector<Outcome> extracted = each_thread_count(
        out, args,
        [&](const std::string& folder) { out.write(folder + "/arc.ox2", made.front().archive); },
        "arc.ox2", few);
    list_run_folders(extracted, out);
    expect_same(extracted);
    EXPECT_EQ(extracted.front().run.status, 0) << extracted.front().run.out;
  }
}

TEST(Parallel, UpdatingAnArchiveWithNewerAndOlderFiles) {
  Scratch dir;
  make_tree(dir, "tree", 400, 23);
  RunResult first = run_ox2(dir.path(), {"-a", "-r", "base", "tree"}, with_threads(1));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string base = dir.read("base.ox2");
  // Some files newer, some older than their members, some new.
  int i = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "tree")) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(dir.path()).string();
    if (i % 5 == 0) dir.set_mtime(rel, y2k + 1000000);
    if (i % 5 == 1) dir.set_mtime(rel, y2k - 1000000);
    ++i;
  }
  make_tree(dir, "tree/new", 50, 29);
  for (const char* command : {"-u", "-a"}) {
    SCOPED_TRACE(command);
    std::vector<Outcome> made = each_thread_count(dir, {command, "-r", "arc", "tree"},
                                                  [&](const std::string& folder) {
                                                    dir.write(folder + "/arc.ox2", base);
                                                    ::unlink((dir / (folder + "/tree")).c_str());
                                                    ASSERT_EQ(::symlink("../tree", (dir / (folder + "/tree")).c_str()), 0);
                                                  });
    expect_same(made);
    EXPECT_EQ(made.front().run.status, 0) << made.front().run.err;
  }
}

TEST(Parallel, FailuresGiveTheSameOutputAndTheSameArchive) {
  Scratch dir;
  make_tree(dir, "tree", 300, 31);
  ASSERT_EQ(::mkfifo((dir / "tree/d0/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("missing", (dir / "tree/d1/dangling").c_str()), 0);
  dir.write("tree/d2/big.bin", "");
  ASSERT_EQ(::truncate((dir / "tree/d2/big.bin").c_str(), 4294967296LL), 0);  // too large
  put_file(dir, "tree/d3/README", "one\n");
  put_file(dir, "tree/d3/readme", "two\n");  // the same member name without -r
  const std::string old = build_archive({.members = {stored("a.txt", "old a")}});
  struct Row {
    const char* name;
    std::vector<std::string> args;
    rlim_t file_size_limit;
  };
  const Row rows[] = {
      {"refusals and missing names", {"-a", "arc", "tree/d0/*", "tree/d1/*", "tree/d2/*",
                                      "tree/d3/*", "nothing.c", "no*.such"}, RLIM_INFINITY},
      {"a full disk", {"-a", "-r", "arc", "tree"}, 200000},
      {"a full disk with a test pass", {"-a", "-t", "-r", "arc", "tree"}, 200000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options = utc();
    options.file_size_limit = row.file_size_limit;
    std::vector<Outcome> made = each_thread_count(
        dir, row.args,
        [&](const std::string& folder) {
          dir.write(folder + "/arc.ox2", old);
          ::unlink((dir / (folder + "/tree")).c_str());
          ASSERT_EQ(::symlink("../tree", (dir / (folder + "/tree")).c_str()), 0);
        },
        "arc.ox2", options);
    expect_same(made);
    EXPECT_NE(made.front().run.status, 0);
    if (row.file_size_limit != RLIM_INFINITY) {
      EXPECT_EQ(made.front().archive, old);
    }
  }
}

TEST(Parallel, AnInterruptLeavesTheOldArchiveAndNoTemporaryFile) {
  Scratch dir;
  make_tree(dir, "tree", 2000, 37);
  const std::string old = build_archive({.members = {stored("a.txt", "old a")}});
  for (int n : thread_counts) {
    SCOPED_TRACE(n);
    dir.write("arc.ox2", old);
    Child child(dir.path(), {"-a", "-r", "arc", "tree"}, with_threads(n));
    ASSERT_TRUE(child.wait_for_output("Update archive arc.ox2\n"));
    child.send(SIGINT);
    RunResult r = child.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    const std::string interrupted = "orvex: \aError : Interrupted!\n";
    ASSERT_GE(r.err.size(), interrupted.size());
    EXPECT_EQ(r.err.substr(r.err.size() - interrupted.size()), interrupted);
    EXPECT_EQ(dir.read("arc.ox2"), old);
    EXPECT_TRUE(no_temporary_files(dir)) << dir.listing();
  }
}

// A member whose first block brings no codes of its own decodes with those of the member
// before it, on every thread count alike, however many members are in flight around it.
TEST(Parallel, AMemberThatReusesTheCodesBeforeItDecodesAsOnOneThread) {
  Scratch src;
  put_file(src, "a.txt", text_bytes(50000));
  for (int i = 0; i < 150; ++i)
    put_file(src, "c" + std::to_string(100 + i) + ".txt", text_bytes(3000 + static_cast<size_t>(i) * 37));
  ASSERT_EQ(run_ox2(src.path(), {"-a", "arc"}, with_threads(1)).status, 0);
  const std::string made = src.read("arc.ox2");
  Archive rebuilt;
  for (const Seen& s : members_of(made)) {
    Member m;
    m.method = s.method;
    m.name = s.name;
    m.stamp = s.stamp;
    m.size = s.size;
    m.crc = s.crc;
    const size_t header = 2 + le(made, s.offset, 2);
    m.data = made.substr(s.offset + header, s.packed_size);
    rebuilt.members.push_back(m);
    if (s.name == "a.txt") {
      // b.txt: a.txt's stream with a first block that keeps the codes in force.
      m.name = "b.txt";
      m.data[0] = '\0';
      rebuilt.members.push_back(m);
    }
  }
  ASSERT_EQ(rebuilt.members[1].name, "b.txt");
  const std::string archive = build_archive(rebuilt);
  for (const char* command : {"-t", "-p", "-x"}) {
    SCOPED_TRACE(command);
    Scratch run;
    std::vector<Outcome> seen = each_thread_count(run, {command, "arc"}, [&](const std::string& folder) {
      run.write(folder + "/arc.ox2", archive);
    });
    expect_same(seen);
  }
}

// Members whose paths meet: a file and then a member below it, the same path twice, a folder
// where a file was, with others in flight between them. Files are made by the workers, and a
// member that meets one not made yet waits for it.
TEST(Parallel, MembersWhosePathsMeetComeOutAsOnOneThread) {
  std::vector<std::string> names;
  auto fillers = [&](const std::string& prefix) {
    for (int i = 0; i < 40; ++i) names.push_back(prefix + "/f" + std::to_string(100 + i));
  };
  names = {"a"};
  fillers("m1");
  names.push_back("a/b");
  fillers("m2");
  names.push_back("d/x");
  fillers("m3");
  names.push_back("d/x");
  names.push_back("e");
  fillers("m4");
  names.push_back("e/y");
  names.push_back("./a");
  Archive archive;
  for (size_t i = 0; i < names.size(); ++i) {
    Member m = stored(names[i], text_bytes(500 + i * 7));
    archive.members.push_back(m);
  }
  const std::string bytes = build_archive(archive);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-x", "-y", "arc"}, {"-x", "arc"}}) {
    SCOPED_TRACE(args[1]);
    Scratch run;
    std::vector<Outcome> seen =
        each_thread_count(run, args, [&](const std::string& folder) {
          run.write(folder + "/arc.ox2", bytes);
        }, "arc.ox2", [] {
          RunOptions o = utc();
          o.input = "y\nn\ny\n";
          return o;
        }());
    list_run_folders(seen, run);
    expect_same(seen);
  }
}

TEST(Parallel, TheOverwriteQuestionsComeInArchiveOrder) {
  Scratch dir;
  std::vector<Member> members;
  for (int i = 0; i < 40; ++i) {
    Member m = stored("m" + std::to_string(100 + i), text_bytes(3000 + static_cast<size_t>(i) * 900));
    members.push_back(m);
  }
  // Compressed members, so that workers decode them.
  Scratch src;
  for (const Member& m : members) put_file(src, m.name, m.data);
  ASSERT_EQ(run_ox2(src.path(), {"-a", "arc"}, with_threads(1)).status, 0);
  const std::string archive = src.read("arc.ox2");
  std::vector<Outcome> made = each_thread_count(dir, {"-x", "arc"}, [&](const std::string& folder) {
    dir.write(folder + "/arc.ox2", archive);
    for (int i = 0; i < 40; i += 3) dir.write(folder + "/m" + std::to_string(100 + i), "old");
  }, "arc.ox2", [] {
    RunOptions o = utc();
    o.input = "y\nn\nr\nrenamed\ny\nn\ny\ns\n";
    return o;
  }());
  expect_same(made);
}

// Files too large to be worked out ahead are compressed in their turn, their blocks encoded
// on the workers: at every level the archive and the running percentages are the one
// thread's, for -a and for -u replacing a member, with small files before and after them.
TEST(Parallel, LargeFilesInTheirTurnAsOnOneThread) {
  Scratch dir;
  std::string big;
  for (const std::string& name : corpus_names()) big += corpus_file(name);
  big += random_bytes(300000, 41);
  while (big.size() < (9u << 19)) big += corpus_file("lcet10.txt");  // over the 4 MiB held ahead
  put_file(dir, "in/a.txt", corpus_file("alice29.txt"), y2k);
  put_file(dir, "in/big.bin", big, y2k);
  put_file(dir, "in/c.txt", corpus_file("html"), y2k);
  const auto link_input = [&](const std::string& folder) {
    ::unlink((dir / (folder + "/arc.ox2")).c_str());
    ::unlink((dir / (folder + "/in")).c_str());
    ASSERT_EQ(::symlink("../in", (dir / (folder + "/in")).c_str()), 0);
  };
  for (const char* level : {"-q1", "-++", "-q2"}) {
    if (sanitized && level[2] == '2') break;  // two levels are enough where every access is checked
    SCOPED_TRACE(level);
    std::vector<Outcome> made = each_thread_count(dir, {level, "-a", "-r", "arc", "in"}, link_input);
    expect_same(made);
    EXPECT_EQ(made.front().run.status, 0) << made.front().run.err;
  }
  const std::string base = dir.read("run1/arc.ox2");
  // A disk that fills up part way through the large member: the same messages and status.
  RunOptions full_disk = utc();
  full_disk.file_size_limit = 900000;
  std::vector<Outcome> failed =
      each_thread_count(dir, {"-a", "-r", "arc", "in"}, link_input, "arc.ox2", full_disk);
  expect_same(failed);
  EXPECT_NE(failed.front().run.status, 0);
  put_file(dir, "in/big.bin", big.substr(0, 4500000) + corpus_file("asyoulik.txt"), y2k + 100);
  std::vector<Outcome> updated =
      each_thread_count(dir, {"-u", "-r", "arc", "in"}, [&](const std::string& folder) {
        link_input(folder);
        dir.write(folder + "/arc.ox2", base);
      });
  expect_same(updated);
  EXPECT_EQ(updated.front().run.status, 0) << updated.front().run.err;
}

}  // namespace
}  // namespace ox2::test
