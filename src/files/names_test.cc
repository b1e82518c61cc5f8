/*
 * Checks the name functions row by row against tables of inputs and expected results. Since the
 * code under test works through globals and prints its warnings, the tests set strip_prefix and
 * settings before a call and capture the output around it. Expected text is compared exactly, so
 * changing the wording of a message or the padding of the column means changing the tables too.
 */
#include "files/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

// Every test starts from reset settings, console state and name globals, because a strip_prefix or
// recurse flag left by one test would change the results of the next. Settings and name globals
// are reset again afterwards, so that tests outside this fixture do not inherit them.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_console_state();
    reset_names_state();
  }
  void TearDown() override {
    reset_settings();
    reset_names_state();
  }
};

TEST_F(Names, NormalizeCleansInPlaceAndLeavesTheCopy) {
  struct Row {
    const char* name;
    const char* typed;
    const char* prefix;  // strip_prefix
    bool full;           // full_path
    const char* in_place;
    const char* copy;
    const char* out;  // the warning line
  };
  // The rows pin the order of the steps: folding, replacement, skipping "./", skipping the drive,
  // then removing the prefix. "./SRC/x" with prefix "src" folds to "./src/x", loses "./" and then
  // "src/", and ends as "x", while the caller's string keeps "./src/x".
  const Row rows[] = {
      {"drive and backslashes", "D:\\DATA\\Report.TXT", "", false, "d:/data/report.txt",
       "/data/report.txt", ""},
      {"leading ./", "./src/main.c", "", false, "./src/main.c", "src/main.c", ""},
      {"only one ./ is skipped", "././x", "", false, "././x", "./x", ""},
      {"drive after ./", "./c:x", "", false, "./c:x", "x", ""},
      {"drive alone", "C:", "", false, "c:", "", ""},
      {"a digit is no drive", "1:x", "", false, "1:x", "1:x", ""},
      {"plus", "a+b.c", "", false, "a&b.c", "a&b.c", "warning: name a+b.c changed to a&b.c\n"},
      {"warning shows the folded name", "A+B.TXT", "", false, "a&b.txt", "a&b.txt",
       "warning: name a+b.txt changed to a&b.txt\n"},
      {"every forbidden character, one line", "a,b<c>d|e", "", false, "a&b&c&d&e", "a&b&c&d&e",
       "warning: name a,b<c>d|e changed to a&b&c&d&e\n"},
      {"second dot", "x.tar.gz", "", false, "x.tar&gz", "x.tar&gz",
       "warning: name x.tar.gz changed to x.tar&gz\n"},
      {"leading dot", ".profile", "", false, "&profile", "&profile",
       "warning: name .profile changed to &profile\n"},
      {"three dots", "...", "", false, "&.&", "&.&", "warning: name ... changed to &.&\n"},
      {"two dots and more", "..x", "", false, "&.x", "&.x", "warning: name ..x changed to &.x\n"},
      {"parent and self", "../up/x.c", "", false, "../up/x.c", "../up/x.c", ""},
      {"self", "./x.c", "", false, "./x.c", "x.c", ""},
      {"dot components inside", "a/./b/../c", "", false, "a/./b/../c", "a/./b/../c", ""},
      {"dots counted per component", "dir.d/x.y.z", "", false, "dir.d/x.y&z", "dir.d/x.y&z",
       "warning: name dir.d/x.y.z changed to dir.d/x.y&z\n"},
      {"high bytes stay", "\xC4\xD6.TXT", "", false, "\xC4\xD6.txt", "\xC4\xD6.txt", ""},
      {"prefix removed", "src/sub/x.c", "src", false, "src/sub/x.c", "sub/x.c", ""},
      {"prefix after ./", "./SRC/x", "src", false, "./src/x", "x", ""},
      {"prefix must end at a slash", "srcx/y.c", "src", false, "srcx/y.c", "srcx/y.c", ""},
      {"prefix alone stays", "src", "src", false, "src", "src", ""},
      {"full path keeps the prefix", "src/sub/x.c", "src", true, "src/sub/x.c", "src/sub/x.c", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for each row, since cleaned_copy reads both at call time and the previous row's values
    // would otherwise still apply.
    strip_prefix = row.prefix;
    settings.full_path = row.full;
    std::string name = row.typed;
    std::string out = test::capture_stdout([&] { normalize_name(name); });
    EXPECT_EQ(name, row.in_place);
    EXPECT_EQ(normalized_name, row.copy);
    EXPECT_EQ(out, row.out);
    // A cleaned name is left alone and draws no second warning.
    std::string again = test::capture_stdout([&] { normalize_name(name); });
    // This holds because "&" is not itself a forbidden character and a replaced dot is no longer a
    // dot: "x.tar&gz" has one dot left, which is allowed.
    EXPECT_EQ(name, row.in_place);
    EXPECT_EQ(normalized_name, row.copy);
    EXPECT_EQ(again, "");
    // The buffer form changes the caller's bytes in place.
    char buffer[64] = {};
    // A typed name added to the table must fit 64 bytes with its NUL.
    strcpy(buffer, row.typed);
    std::string buffer_out = test::capture_stdout([&] { normalize_name(buffer); });
    EXPECT_STREQ(buffer, row.in_place);
    EXPECT_EQ(buffer_out, row.out);
  }
}

TEST_F(Names, QuietCleaningReturnsTheWarningItWouldPrint) {
  // A marker value: if clean_quietly ever stored a copy as normalize_name does, the last check
  // would fail.
  normalized_name = "untouched";
  std::string name = "A+B";
  std::string out;
  // Here warning holds what was printed, which must be nothing, and out holds the line that was
  // returned.
  std::string warning = test::capture_stdout([&] { out = clean_quietly(name); });
  EXPECT_EQ(warning, "");
  EXPECT_EQ(out, "warning: name a+b changed to a&b\n");
  EXPECT_EQ(name, "a&b");
  EXPECT_EQ(normalized_name, "untouched");
}

TEST_F(Names, BaseAndDirName) {
  struct Row {
    const char* path;
    const char* base;
    const char* dir;
  };
  // Neither function folds its argument, so a backslash does not split: "a\b" is all base name.
  // Only the last slash counts, which leaves "a/" as the directory of "a//b", and a drive colon
  // without a slash splits nothing.
  const Row rows[] = {
      {"a/b/c", "c", "a/b"}, {"x", "x", "."},     {"a/", "", "a"}, {"c:/x", "x", "c:"},
      {"c:x", "c:x", "."},   {"/x", "x", "/"},    {"/", "", "/"},  {"", "", "."},
      {"a\\b", "a\\b", "."}, {"a//b", "b", "a/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(base_name(row.path), row.base);
    EXPECT_EQ(dir_name(row.path), row.dir);
  }
}

TEST_F(Names, ShowNameFillsAFixedColumn) {
  struct Row {
    std::string name;
    bool recurse;
    std::string out;
  };
  // Exactly the width of the recursive column, so it prints without padding; one more character in
  // front forces the shortened form with the last 34.
  const std::string forty(40, 'w');
  const Row rows[] = {
      {"dir/a.c", false, "a.c" + std::string(13, ' ')},
      {"dir/abcdefghijklmnop", false, "abcdefghijklmnop"},    // 16: no blank after it
      {"abcdefghijklmnopq", false, "...hijklmnopq   "},       // 17
      {"x/abcdefghijklmnopqrst", false, "...klmnopqrst   "},  // 20: the last 10
      {"dir/a.c", true, "dir/a.c" + std::string(33, ' ')},
      {forty, true, forty},
      {"v" + forty, true, "..." + std::string(34, 'w') + "   "},
      {"", false, std::string(16, ' ')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Selects both the width and whether the directory part is shown.
    settings.recurse = row.recurse;
    EXPECT_EQ(test::capture_stdout([&] { show_name(row.name); }), row.out);
  }
}

TEST_F(Names, IsDirectoryAsksTheSystemAboutTheTypedName) {
  test::Scratch dir;
  dir.mkdir("Sub");
  dir.write("file.txt", "x");
  struct Row {
    std::string disk;
    std::string clean;
    bool directory;
    const char* cleaned;  // name.clean afterwards
    const char* out;
  };
  // The root rows give true although nothing on disk need match, because the cleaned copy is "/"
  // before stat is reached. The last row pairs a real directory with an unrelated clean name,
  // which shows that only disk is looked up. An empty out also requires that the scratch path
  // holds nothing clean_quietly would replace.
  const Row rows[] = {
      {"/", "/", true, "/", ""},
      {"no-such-thing:/", "d:/", true, "d:/", ""},  // the root is never asked about
      {"D:\\", "D:\\", true, "d:/", ""},
      {dir / "Sub", dir / "Sub", true, "", ""},  // case matters on disk
      {dir / "sub", dir / "sub", false, "", ""},
      {dir / "file.txt", dir / "file.txt", false, "", ""},
      {dir / "missing", dir / "missing", false, "", ""},
      {dir / "Sub", "a+b", true, "a&b", "warning: name a+b changed to a&b\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.disk);
    FileName name{row.disk, row.clean};
    bool result = false;
    std::string out = test::capture_stdout([&] { result = is_directory(name); });
    EXPECT_EQ(result, row.directory);
    EXPECT_EQ(name.disk, row.disk);
    // An empty cleaned means the value is not compared, as the scratch path is known only at run
    // time.
    if (*row.cleaned != '\0') {
      EXPECT_EQ(name.clean, row.cleaned);
    }
    EXPECT_EQ(out, row.out);
  }
}

TEST_F(Names, NameFitsRefusesMoreThan511Bytes) {
  struct Row {
    size_t length;
    bool fits;
  };
  for (const Row& row : {Row{0, true}, Row{511, true}, Row{512, false}, Row{4000, false}}) {
    SCOPED_TRACE(row.length);
    // Needed inside the loop: error_count adds up, so without it the 4000-byte row would see 2
    // instead of 1.
    reset_console_state();
    const std::string name(row.length, 'n');
    bool fits = true;
    std::string err = test::capture_stderr([&] { fits = name_fits(name); });
    EXPECT_EQ(fits, row.fits);
    // The bell and the line end are added by note_error; name_fits supplies only the text between
    // them.
    EXPECT_EQ(err, row.fits ? "" : "\a" + name + " -- name too long\n");
    EXPECT_EQ(error_count, row.fits ? 0 : 1);
  }
}

}  // namespace
}  // namespace ox2
