/*
 * Runs directory scans, argument sorting and member selection against scratch directories and
 * tables of rows, and compares both the results and the printed text. Where the output follows the
 * order in which the system lists a directory, the test reads that directory itself through
 * listing_order and builds the expected text from it. Settings, console counters, the names state
 * and the arguments already cleaned are shared globals, so they are put back around each test. The
 * closing random test holds member_selected against a plain loop that does the same work step by
 * step.
 */
#include "files/file_args.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "files/wildcard.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

// Resetting before and after means a test neither inherits a flag, error count or cleaned argument
// nor leaves one to whatever runs next in the same process.
class FileArgs : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() {
    reset_settings();
    reset_console_state();
    reset_names_state();
    reset_file_args_state();
  }
};

std::vector<std::string> clean_names(const NameList& list) {
  std::vector<std::string> names;
  for (const FileName& f : list) names.push_back(f.clean);
  return names;
}

// Entry names in the order the system lists them, "." and ".." included.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, so a caller that takes front() of the
  // result needs a directory that exists. An open one yields at least "." on the usual systems.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

TEST_F(FileArgs, CompareNamesIsUnsignedBytewise) {
  struct Row {
    std::string a, b;
    int sign;
  };
  // The byte values decide: "/" (0x2F) comes after "." (0x2E), and "\" (0x5C) lies between "Z"
  // (0x5A) and "a" (0x61). "\x80" sorts above "a" only if bytes are taken as unsigned. The last
  // row gives explicit lengths because its strings hold a zero byte, which must not end the
  // comparison.
  const Row rows[] = {
      {"a", "b", -1},
      {"b", "a", 1},
      {"a", "a", 0},
      {"", "", 0},
      {"a", "ab", -1},
      {"ab", "a", 1},
      {"", "a", -1},
      {"A", "a", -1},
      {"\x80", "a", 1},
      {"a/b", "a.b", 1},
      {"Z", "\\", -1},
      {"\\", "a", -1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a + " vs " + row.b);
    int c = compare_names(row.a, row.b);
    // Just the sign is promised, so any result is reduced to -1, 0 or 1: for c = 31 this is 1 - 0,
    // for c = -2 it is 0 - 1.
    EXPECT_EQ((c > 0) - (c < 0), row.sign);
  }
}

TEST_F(FileArgs, SortFileArgsSortsThemAsTyped) {
  struct Row {
    std::vector<std::string> typed, sorted;
  };
  // Sorting must not clean the arguments first: in small letters "Z" would land after "a", and
  // "A.c" would tie with "a.c".
  const Row rows[] = {
      {{"b.c", "A.c", "a.c"}, {"A.c", "a.c", "b.c"}},
      {{"a", "\\x", "Z"}, {"Z", "\\x", "a"}},
      {{"\xE4", "z", "dir/x", "dir.x"}, {"dir.x", "dir/x", "z", "\xE4"}},
  };
  settings.verbose = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed.front());
    settings.file_args = row.typed;
    EXPECT_EQ(test::capture_stdout([] { sort_file_args(); }), "sorting\n");
    EXPECT_EQ(settings.file_args, row.sorted);
  }
}

TEST_F(FileArgs, ScanListsMatchesSortedWithTheirTraces) {
  test::Scratch scratch;
  for (const char* f : {"dir/x.c", "dir/b.h", "dir/a.c"}) scratch.write(f, "x");
  scratch.mkdir("dir/sub");
  // The two forms of the directory differ on purpose: the scan has to open the scratch path but
  // show the short name, so the traces below say "dir" and not the full path.
  const std::string disk = scratch / "dir";
  struct Row {
    const char* pattern;
    std::vector<std::string> clean;
  };
  const Row rows[] = {
      {"*.c", {"dir/a.c", "dir/x.c"}},
      {"*", {"dir/a.c", "dir/b.h", "dir/sub", "dir/x.c"}},
      {"?.[ch]", {"dir/a.c", "dir/b.h", "dir/x.c"}},
      {"sub", {"dir/sub"}},
      {"*.z", {}},
  };
  settings.verbose = 1;
  // One listing serves all rows because nothing is added or removed between the scans.
  const std::vector<std::string> order = listing_order(disk);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    // A single readdir line is expected, for whichever entry the system lists first, even when
    // that is "." or does not match.
    std::string expected = "opendir dir\nreaddir " + order.front() + "\n";
    int matched = 0;
    for (const std::string& e : order) {
      // These names are already in cleaned form, so the listed name can be matched and shown
      // directly without cleaning it here.
      if (e == "." || e == ".." || !wild_match(e.c_str(), row.pattern)) continue;
      expected += "matched dir/" + e + "\n";
      ++matched;
    }
    // With no match, as for "*.z", the scan must not announce any sorting.
    if (matched > 0) expected += "sorting " + std::to_string(matched) + " files\n";
    NameList list;
    std::string out = test::capture_stdout([&] {
      list = scan_directory({disk, "dir"}, row.pattern);
    });
    EXPECT_EQ(out, expected);
    EXPECT_EQ(clean_names(list), row.clean);
    // substr(3) drops the leading "dir" and keeps the slash: "dir/a.c" becomes "/a.c", which is
    // then put after the scratch path.
    for (const FileName& f : list) EXPECT_EQ(f.disk, disk + f.clean.substr(3));
    // Freeing traces the count even for an empty list, so the "*.z" row expects "free 0 files".
    std::string freed = test::capture_stdout([&] { free_name_list(list); });
    EXPECT_EQ(freed, "free " + std::to_string(row.clean.size()) + " files\n");
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(FileArgs, ScanJoinsWithOneSlash) {
  test::Scratch scratch;
  scratch.write("d/x.c", "x");
  struct Row {
    FileName dir;
    const char* pattern;
    FileName first;
  };
  // A directory that already ends in "/" must not get a second one, and the root is the shortest
  // such case. The last row passes "D" as the clean name and expects "d/x.c", so the scan cleans
  // the directory part too. The root row relies on the machine having a /tmp.
  const Row rows[] = {
      {{"/", "/"}, "tmp", {"/tmp", "/tmp"}},
      {{scratch / "d/", "d/"}, "*", {scratch / "d/x.c", "d/x.c"}},
      {{scratch / "d", "D"}, "*", {scratch / "d/x.c", "d/x.c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir.disk);
    NameList list;
    (void)test::capture_stdout([&] { list = scan_directory(row.dir, row.pattern); });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].disk, row.first.disk);
    EXPECT_EQ(list[0].clean, row.first.clean);
  }
}

TEST_F(FileArgs, ScanGrowsTheListBy32) {
  struct Row {
    int files;
    std::vector<int> reallocs;  // slot counts traced, after the match that needs them
  };
  // The list starts with room for 32 names and grows by 32 when full. So 32 files cause no growth,
  // the 33rd match asks for 64 slots, and the 65th for 96.
  const Row rows[] = {{32, {}}, {33, {64}}, {65, {64, 96}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.files);
    test::Scratch scratch;
    std::vector<std::string> expected_names;
    for (int i = 0; i < row.files; ++i) {
      char name[32];
      // Two digits keep the names in sorted order as they are made, so expected_names needs no
      // sorting. The files are in capitals on disk while the scan has to return small letters.
      snprintf(name, sizeof name, "F%02d.TXT", i);
      scratch.write(std::string("d/") + name, "");
      snprintf(name, sizeof name, "d/f%02d.txt", i);
      expected_names.push_back(name);
    }
    std::string expected;
    const std::vector<std::string> order = listing_order(scratch / "d");
    expected = "opendir d\nreaddir " + order.front() + "\n";
    int matched = 0;
    size_t next_realloc = 0;
    for (const std::string& e : order) {
      if (e == "." || e == "..") continue;
      std::string lower = e;
      // tolower is defined for unsigned char values and EOF, hence the inner cast before a
      // possibly negative char reaches it.
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      expected += "matched d/" + lower + "\n";
      // Match 33 gives 32 % 32 == 0 and match 65 gives 64 % 32 == 0. The first test keeps match 1
      // out, where 0 % 32 is 0 as well. at() throws if a row lists too few growths, and the check
      // after the loop catches too many.
      if (++matched > 32 && (matched - 1) % 32 == 0)
        expected += "realloc " + std::to_string(row.reallocs.at(next_realloc++)) + "\n";
    }
    EXPECT_EQ(next_realloc, row.reallocs.size());
    expected += "sorting " + std::to_string(row.files) + " files\n";
    settings.verbose = 1;
    NameList list;
    std::string out = test::capture_stdout([&] {
      list = scan_directory({scratch / "d", "d"}, "*");
    });
    settings.verbose = 0;
    EXPECT_EQ(out, expected);
    EXPECT_EQ(clean_names(list), expected_names);
  }
}

TEST_F(FileArgs, ScanNeverOffersTheArchiveOrItsNewCopy) {
  struct Row {
    const char* archive;  // archive_name as typed
    const char* temp;     // base of new_temp_name, "" outside a rewrite
    std::vector<std::string> files;
    std::vector<std::string> offered;
  };
  // The archive is recognised by its cleaned base name: capitals, ".\" and even another directory
  // make no difference. No extension is supplied here, so the archive "arc" hides the file "arc"
  // and leaves "arc.ox2" on offer. An empty archive name hides nothing.
  const Row rows[] = {
      {"arc.ox2", "", {"arc.ox2", "other.txt"}, {"d/other.txt"}},
      {"ARC.OX2", "", {"arc.ox2", "other.txt"}, {"d/other.txt"}},
      {".\\ARC.OX2", "", {"arc.ox2", "other.txt"}, {"d/other.txt"}},
      {"ARC.OX2", "", {"ARC.OX2", "other.txt"}, {"d/other.txt"}},
      {"/elsewhere/Arc.Ox2", "", {"arc.ox2", "other.txt"}, {"d/other.txt"}},
      {"arc.ox2", "oxa#12.345", {"arc.ox2", "oxa#12.345", "other.txt"}, {"d/other.txt"}},
      {"", "", {"arc.ox2", "other.txt"}, {"d/arc.ox2", "d/other.txt"}},
      {"arc", "", {"arc.ox2", "arc"}, {"d/arc.ox2"}},
      // A name with two dots is stored with "&" for the second: its archive is still left out.
      {"my.backup.ox2", "", {"my.backup.ox2", "other.txt"}, {"d/other.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.archive) + " " + row.temp);
    test::Scratch scratch;
    for (const std::string& f : row.files) scratch.write("d/" + f, "x");
    snprintf(settings.archive_name, sizeof settings.archive_name, "%s", row.archive);
    // new_temp_name holds a full path, so the scratch directory and "/d/" go in front of the base.
    // Without a base all three parts are empty, which stands for no rewrite in progress.
    snprintf(new_temp_name, sizeof new_temp_name, "%s%s%s", *row.temp ? scratch.path().c_str() : "",
             *row.temp ? "/d/" : "", row.temp);
    NameList list;
    (void)test::capture_stdout([&] { list = scan_directory({scratch / "d", "d"}, "*"); });
    EXPECT_EQ(clean_names(list), row.offered);
  }
}

TEST_F(FileArgs, ScanCleansListedNamesButKeepsThemForTheDisk) {
  test::Scratch scratch;
  // README and readme clean to the same name, yet both must stay in the list with their own disk
  // paths. This needs a file system that tells capitals from small letters.
  for (const char* f : {"d/A+B", "d/README", "d/readme", "d/.hidden", "d/x.tar.gz", "d/Ok.c"})
    scratch.write(f, "x");
  std::string expected;
  // The warnings come out while the directory is read, so their order is the listing's and not the
  // sorted one. Going to small letters alone draws no warning, which is why README and Ok.c have
  // no line here.
  for (const std::string& e : listing_order(scratch / "d")) {
    if (e == "A+B") expected += "warning: name a+b changed to a&b\n";
    if (e == ".hidden") expected += "warning: name .hidden changed to &hidden\n";
    if (e == "x.tar.gz") expected += "warning: name x.tar.gz changed to x.tar&gz\n";
  }
  NameList list;
  std::string out = test::capture_stdout([&] { list = scan_directory({scratch / "d", "d"}, "*"); });
  EXPECT_EQ(out, expected);  // every listed name is cleaned, matched or not
  // The order follows the cleaned names: "&" sorts before the letters, so "d/&hidden" comes first.
  // For the tie on "d/readme" the entry with capitals on disk is expected ahead of the other.
  const std::vector<FileName> want = {
      {scratch / "d/.hidden", "d/&hidden"}, {scratch / "d/A+B", "d/a&b"},
      {scratch / "d/Ok.c", "d/ok.c"},       {scratch / "d/README", "d/readme"},
      {scratch / "d/readme", "d/readme"},   {scratch / "d/x.tar.gz", "d/x.tar&gz"},
  };
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].disk);
    EXPECT_EQ(list[i].disk, want[i].disk);
    EXPECT_EQ(list[i].clean, want[i].clean);
  }
}

TEST_F(FileArgs, ScanListsEveryKindOfEntry) {
  // The caller looks at each entry's status: it says which ones it cannot add.
  test::Scratch scratch;
  scratch.write("d/file", "x");
  scratch.mkdir("d/dir");
  ASSERT_EQ(mkfifo((scratch / "d/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("file", (scratch / "d/link-file").c_str()), 0);
  // The target does not exist, so a scan that followed links to check its entries would lose this
  // one.
  ASSERT_EQ(symlink("nowhere", (scratch / "d/link-dangling").c_str()), 0);
  NameList list = scan_directory({scratch / "d", "d"}, "*");
  EXPECT_EQ(clean_names(list), (std::vector<std::string>{"d/dir", "d/fifo", "d/file",
                                                         "d/link-dangling", "d/link-file"}));
}

TEST_F(FileArgs, ScanRefusesPathsTooLongForTheBuffer) {
  test::Scratch scratch;
  // Two long directory levels leave room for a short entry and not for a long one.
  const std::string rel = std::string(200, 'a') + "/" + std::string(200, 'b');
  // rel is 200 + 1 + 200 = 401 bytes. This entry has 110, and 401 + 1 + 110 = 512 is refused. The
  // fitting one has 109 and makes 511, the longest path accepted.
  const std::string long_entry(511 - rel.size(), 'c');  // one byte too many with the "/"
  const std::string fitting_entry(510 - rel.size(), 'e');
  scratch.write(rel + "/" + long_entry, "x");
  scratch.write(rel + "/" + fitting_entry, "x");
  scratch.write(rel + "/x", "x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Working from inside the scratch directory lets the path start at rel. An absolute path would
  // add the scratch directory's own length and spoil the count.
  ASSERT_EQ(chdir(scratch.path().c_str()), 0);
  NameList list;
  std::string err = test::capture_stderr([&] { list = scan_directory({rel, rel}, "*"); });
  // The working directory belongs to the whole process, so it has to be put back for the tests
  // that follow.
  ASSERT_EQ(chdir(cwd), 0);
  // An entry that is too long costs one error and is left out, while the scan goes on to the
  // others.
  EXPECT_EQ(clean_names(list), (std::vector<std::string>{rel + "/" + fitting_entry, rel + "/x"}));
  EXPECT_EQ(err, "\a" + rel + "/" + long_entry + " -- name too long\n");
  EXPECT_EQ(error_count, 1);
}

TEST_F(FileArgs, ScanOfAMissingDirectoryFindsNothing) {
  settings.verbose = 1;
  NameList list;
  std::string out = test::capture_stdout([&] {
    list = scan_directory({"/no/such/dir", "/no/such/dir"}, "*");
  });
  // The trace comes even though the open fails, and no readdir line follows. The scan itself
  // counts no error for a missing directory.
  EXPECT_EQ(out, "opendir /no/such/dir\n");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(error_count, 0);
}

TEST_F(FileArgs, MemberSelected) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool recurse;
    const char* member;
    bool selected;
    const char* member_after;
  };
  // Without recurse just the base names are compared; with it the whole cleaned names are, and "*"
  // also runs across "/". The member is cleaned in place, but a leading "./" stays in the caller's
  // string although it is ignored in the match. With no arguments the name is not cleaned at all.
  const Row rows[] = {
      {"no arguments: all, name untouched", {}, false, "SUB/A.C", true, "SUB/A.C"},
      {"base names without -r", {"A.C"}, false, "sub/a.c", true, "sub/a.c"},
      {"whole names with -r", {"A.C"}, true, "sub/a.c", false, "sub/a.c"},
      {"any directory without -r", {"sub/x.c"}, false, "other/x.c", true, "other/x.c"},
      {"star crosses / with -r", {"src/*"}, true, "src/a/b.c", true, "src/a/b.c"},
      {"star ends with .c", {"*.c"}, true, "src/a/b.c", true, "src/a/b.c"},
      {"directory part ignored without -r", {"s*/x.c"}, false, "q/x.c", true, "q/x.c"},
      {"pattern directory with -r", {"s*/x.c"}, true, "q/x.c", false, "q/x.c"},
      {"member cleaned", {"x"}, false, "DIR\\X", true, "dir/x"},
      {"none fits", {"a", "b*", "[cd]"}, false, "e", false, "e"},
      {"a later pattern fits", {"a", "b*", "[cd]"}, false, "d", true, "d"},
      {"leading ./ of an argument", {"./x.c"}, true, "x.c", true, "x.c"},
      {"leading ./ of a member", {"x.c"}, true, "./x.c", true, "./x.c"},
      {"drive of an argument", {"C:X.C"}, true, "x.c", true, "x.c"},
      {"the base of a directory member", {"sub/"}, false, "dir/", true, "dir/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Arguments cleaned for the row before are dropped, so each row begins with nothing prepared.
    reset_file_args_state();
    settings.file_args = row.args;
    settings.recurse = row.recurse;
    std::string member = row.member;
    EXPECT_EQ(member_selected(member), row.selected);
    EXPECT_EQ(member, row.member_after);
    EXPECT_EQ(settings.file_args, row.args);  // the typed arguments stay as they were
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s", row.member);
    EXPECT_EQ(member_selected(buffer), row.selected);
    EXPECT_STREQ(buffer, row.member_after);
  }
}

TEST_F(FileArgs, MemberSelectedWarnsAsEachArgumentIsFirstReached) {
  settings.file_args = {"a+b", "c+d", "e+f"};
  struct Step {
    const char* member;
    bool selected;
    const char* out;
  };
  // In the second step the first argument is already clean. The member is therefore cleaned first
  // and warns, does not fit "a&b", and then the second argument is reached and gives the same text
  // again. "zz" fits nothing and so gets as far as the third argument.
  const Step steps[] = {
      // The first argument is cleaned, then the member, and the first fit ends the loop.
      {"a&b", true, "warning: name a+b changed to a&b\n"},
      {"C+D", true, "warning: name c+d changed to c&d\nwarning: name c+d changed to c&d\n"},
      {"zz", false, "warning: name e+f changed to e&f\n"},
      {"a+b", true, "warning: name a+b changed to a&b\n"},
      {"c&d", true, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.member);
    std::string member = step.member;
    bool selected = false;
    std::string out = test::capture_stdout([&] { selected = member_selected(member); });
    EXPECT_EQ(selected, step.selected);
    EXPECT_EQ(out, step.out);
  }
  // Other arguments for a while (the test pass after adding), then the first ones again:
  // what was cleaned stays cleaned.
  std::vector<std::string> saved = {"*"};
  std::swap(settings.file_args, saved);
  std::string member = "X+Y";
  EXPECT_EQ(test::capture_stdout([&] { EXPECT_TRUE(member_selected(member)); }),
            "warning: name x+y changed to x&y\n");
  std::swap(settings.file_args, saved);
  member = "q";
  // "q" fits none of the three, so all of them are gone through again, and silence shows that none
  // was cleaned a second time.
  EXPECT_EQ(test::capture_stdout([&] { EXPECT_FALSE(member_selected(member)); }), "");
  // New contents start afresh.
  settings.file_args = {"g+h"};
  EXPECT_EQ(test::capture_stdout([&] { EXPECT_FALSE(member_selected(member)); }),
            "warning: name g+h changed to g&h\n");
}

// Selection as a loop that cleans its own copy of the arguments in place, one argument at a
// time, against each of which the member is cleaned and matched.
struct LiteralSelection {
  std::vector<std::string> args;
  bool selected(std::string& name) {
    if (args.empty()) return true;
    for (std::string& arg : args) {
      normalize_name(arg);
      // normalize_name leaves its result in the shared normalized_name, so the pattern must be
      // copied out before the member is cleaned over it.
      const std::string pattern = normalized_name;
      // From the second argument on the member is already clean, so repeating this step adds no
      // further warnings.
      normalize_name(name);
      bool fits = settings.recurse
                      ? wild_match(normalized_name.c_str(), pattern.c_str())
                      : wild_match(base_name(normalized_name).c_str(), base_name(pattern).c_str());
      if (fits) return true;
    }
    return false;
  }
};

TEST_F(FileArgs, MemberSelectedAgreesWithTheLiteralLoop) {
  const std::vector<std::string> arg_pool = {
      "x.c",   "X.C",   "A+B", "a&b", "sub/x.c", "SUB\\X.C", "*.c", "*.C",   "s*/x.c", "[ab]*",
      "a.b.c", "./x.c", "?",   ".p",  "*",       "sub/*",    "q+*", "D:x.c", "dir/",   "b",
  };
  const std::vector<std::string> member_pool = {
      "x.c", "SUB/X.C", "a+b",     "sub/a.b.c", "A.B.C", "./x.c", "ab",          "b",
      "q+r", ".P",      "sub/x.c", "d:x.c",     "dir/",  "Z",     "sub/q+r/x.c",
  };
  // The fixed seed repeats the same trials on every run with the same library, so a reported trial
  // and call can be found again.
  std::mt19937 random(7);
  auto pick = [&](const std::vector<std::string>& pool) {
    return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random)];
  };
  for (int trial = 0; trial < 3000; ++trial) {
    reset_file_args_state();
    settings.file_args.clear();
    for (int n = std::uniform_int_distribution<int>(0, 6)(random); n > 0; --n)
      settings.file_args.push_back(pick(arg_pool));
    const std::vector<std::string> typed = settings.file_args;
    // This copy lives through all six calls, so its arguments stay clean from call to call and
    // warn once, as the ones kept by member_selected must.
    LiteralSelection literal{settings.file_args};
    for (int call = 0; call < 6; ++call) {
      // Both settings change between calls while the arguments stay the same. A result kept from
      // an earlier call that depended on either of them would show up as a difference.
      settings.recurse = random() % 2;
      strip_prefix = random() % 4 == 0 ? "sub" : "";
      std::string fast_name = pick(member_pool), literal_name = fast_name;
      bool fast = false, expected = false;
      std::string fast_out = test::capture_stdout([&] { fast = member_selected(fast_name); });
      // The literal loop is about to overwrite normalized_name, so the value left by
      // member_selected is saved first.
      const std::string fast_copy = normalized_name;
      std::string literal_out =
          test::capture_stdout([&] { expected = literal.selected(literal_name); });
      ASSERT_EQ(fast, expected) << "trial " << trial << " call " << call;
      ASSERT_EQ(fast_out, literal_out) << "trial " << trial << " call " << call;
      ASSERT_EQ(fast_name, literal_name);
      // With no arguments the literal loop returns before it cleans anything, so normalized_name
      // holds nothing of this call to compare.
      if (!settings.file_args.empty()) {
        ASSERT_EQ(fast_copy, normalized_name);
      }
      ASSERT_EQ(settings.file_args, typed);
    }
  }
}

}  // namespace
}  // namespace ox2
