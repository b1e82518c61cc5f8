// What a run reports is what happened: names that exist are found, names that name nothing
// count, two files never become two members of one name, stored names can be extracted again,
// and wide numbers stay apart in the listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

// Each row's name is also glob syntax: "[" opens a class that is never closed, and "a[1].txt" as a
// pattern would fit "a1.txt" but not itself. The run must fall back to the file of that literal
// name, store it, and let -m erase that file alone.
TEST(Honest, APatternThatFitsNothingButNamesAFileIsThatFile) {
  struct Row {
    std::string name;
    std::string erased;  // as the erase pass of -m names it
  };
  const Row rows[] = {
      {"[", "["},
      {"a[1].txt", "a[1].txt"},
      {"]x", "./]x"},  // a "]" outside a class stands for itself: the pattern fits the file
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    put_file(dir, row.name, "literal\n");
    // A bystander: if the argument were matched too widely, this file would be stored and erased
    // as well, and the checks on the member list and on b1.txt would fail.
    put_file(dir, "b1.txt", "not this one\n");
    RunResult r = run_ox2(dir.path(), {"-q0", "-a", "-m", "arc", row.name}, utc());
    EXPECT_EQ(r.out, "Create archive arc.ox2\n" + stored_line(row.name) + "Erased \"" + row.erased +
                         "\".\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The member carries the bare name even for "]x", which the erase pass reports as "./]x".
    EXPECT_EQ(names_of(dir.read("arc.ox2")), std::vector<std::string>{row.name});
    EXPECT_FALSE(dir.exists(row.name));
    EXPECT_TRUE(dir.exists("b1.txt"));
  }
}

TEST(Honest, FilesFoundInAFolderAreNamesNotPatterns) {
  Scratch dir;
  put_file(dir, "src/a[1].txt", "bracket\n");
  // Read as a pattern, "a[1].txt" fits this file and not its own, so a second expansion of the
  // scanned names would lose the bracketed one.
  put_file(dir, "src/a1.txt", "plain\n");
  RunResult r = run_ox2(dir.path(), {"-q0", "-a", "arc", "src"}, utc());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Byte order decides: "1" (0x31) sorts before "[" (0x5B). Without -r the members drop the "src/"
  // part.
  EXPECT_EQ(names_of(dir.read("arc.ox2")), (std::vector<std::string>{"a1.txt", "a[1].txt"}));
}

TEST(Honest, TwoFilesOfOneMemberNameAreNeverBothAdded) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string out, err;
    int status;
    std::vector<std::string> members;
  };
  // The file that sorts first keeps the name, whatever the order typed: "a+b" is given first, but
  // "&" (0x26) sorts before "+" (0x2B), so "a&b" goes in and "a+b" is refused. A clash counts as
  // an error and gives status 1, yet the archive is still made with the first file.
  const Row rows[] = {
      {"capitals", {"README", "readme"},
       "Create archive arc.ox2\n" + stored_line("readme") + "Archive has   1 errors\n",
       "\areadme -- same member name as README, not added\n", 1, {"readme"}},
      {"a character a member name cannot hold", {"a+b", "a&b"},
       "Create archive arc.ox2\n" + stored_line("a&b") +
           "warning: name a+b changed to a&b\nArchive has   1 errors\n",
       "\aa+b -- same member name as a&b, not added\n", 1, {"a&b"}},
      {"one file named twice goes in once", {"x", "x"},
       "Create archive arc.ox2\n" + stored_line("x"), "", 0, {"x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    // For the row that lists "x" twice this writes the same file again with the same text; the
    // repetition matters only in the arguments.
    for (const std::string& f : row.files) put_file(dir, f, f + "\n");
    std::vector<std::string> args = {"-q0", "-a", "arc"};
    args.insert(args.end(), row.files.begin(), row.files.end());
    RunResult r = run_ox2(dir.path(), args, utc());
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(names_of(dir.read("arc.ox2")), row.members);
  }
}

TEST(Honest, WildcardArchiveNamesFindArchivesUnderTheirNamesAsListed) {
  Scratch dir;
  // The inner dot matters: cleaned like a member name, "backup.2024.ox2" would change, bringing a
  // warning and a name that is not on disk.
  dir.write("backup.2024.ox2", build_archive({.members = {stored("notes.txt", "n")}}));
  dir.write("plain.ox2", build_archive({.members = {stored("other.txt", "o")}}));
  RunResult o = run_ox2(dir.path(), {"-o", "*", "notes.txt"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find("warning"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Archive :./backup.2024.ox2\n"), 0u) << o.out;
  RunResult l = run_ox2(dir.path(), {"-l", "*"});
  EXPECT_EQ(l.err, "");
  EXPECT_NE(l.out.find("Listing archive ./backup.2024.ox2\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("Listing archive ./plain.ox2\n"), std::string::npos) << l.out;
}

TEST(Honest, StoredNamesNeverClimbAndCanBeExtractedAgain) {
  Scratch dir;
  put_file(dir, "tree/inc/a.h", "a\n");
  put_file(dir, "tree/inc/sys/b.h", "b\n");
  put_file(dir, "up.txt", "up\n");
  dir.mkdir("work");
  const std::string absolute = dir / "tree/inc";
  RunResult a = run_ox2(dir / "work", {"-q0", "-a", "-r", "-P", "arc", absolute, "../up.txt"}, utc());
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  const std::string warned = "warning: \"/\" at the start and \"..\" parts dropped from member names of ";
  std::string expected_base = absolute.substr(1);  // the folder's path without its first "/"
  // Stored names are in lower case, so capitals in the scratch path must be folded:
  // "/tmp/Ab/tree/inc" is expected as "tmp/ab/tree/inc".
  for (char& c : expected_base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The arguments go in in their sorted order, "../up.txt" first.
  EXPECT_EQ(names_of(dir.read("work/arc.ox2")),
            (std::vector<std::string>{"up.txt", expected_base + "/a.h", expected_base + "/sys/b.h"}));
  // One warning for each argument whose names lost a part.
  size_t first = a.out.find(warned + absolute + "\n");
  EXPECT_NE(first, std::string::npos) << a.out;
  // The folder yields two members, so searching on from just past the first hit shows that the
  // warning is not repeated for each file.
  EXPECT_EQ(a.out.find(warned + absolute + "\n", first + 1), std::string::npos) << a.out;
  EXPECT_NE(a.out.find(warned + "../up.txt\n"), std::string::npos) << a.out;
  // Extraction runs in the same folder as the archiving, so the shortened names must land beneath
  // work, apart from the original files outside it.
  RunResult x = run_ox2(dir / "work", {"-x", "arc"});
  EXPECT_EQ(x.status, 0) << x.out << x.err;
  EXPECT_EQ(dir.read("work/" + expected_base + "/sys/b.h"), "b\n");
  EXPECT_EQ(dir.read("work/up.txt"), "up\n");
}

TEST(Honest, WideNumbersInTheListingStayApart) {
  Member big;
  big.name = "big.iso";
  big.method = 1;
  // Nine digits overflow the seven-wide SIZE column, and eight do the same to PACKED, so a blank
  // must still separate them. The ratio is cut, not rounded: 1 - 28681329 / 162696040 is 82.37%,
  // shown as 82.3%.
  big.size = 162696040;
  big.packed_size = 28681329;
  big.crc = 0x12345678;
  Scratch dir;
  dir.write("arc.ox2", build_archive({.members = {big}}));  // the data is never read
  // The total line shows the archive file's own time, so it has to be fixed; its year is counted
  // from 1900, which makes 2000 appear as 100.
  dir.set_mtime("arc.ox2", y2k);
  RunResult r = run_ox2(dir.path(), {"-l", "arc"}, utc());
  const std::string rule = "------- ------- ------ -------- -------------- ------------\n";
  EXPECT_EQ(r.out,
            "Listing archive arc.ox2\n SIZE   PACKED  RATIO  CRC32      TIME           NAME\n" +
                rule + "162696040 28681329 82.3%  12345678                big.iso\n" + rule +
                "162696040 28681329 82.3%           01/01/100 00:00 total     1 files\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace ox2::test
