// File names through the binary: files are found and read under their names on disk, while
// members take the cleaned names, in the order of the cleaned names, and a scan never takes
// in the archive it is building.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

constexpr int64_t file_time = 981173106;  // 3 February 2001, 04:05:06 UTC

// One member line of a stored file: the name column, two blanks, the space saved (none) and
// the backspaces that take it back.
std::string stored_line(const std::string& shown, bool recurse) {
  const size_t width = recurse ? 40 : 16;
  return shown + std::string(width - shown.size(), ' ') + "  00.0%\b\b\b\b\b\n";
}

struct Stored {
  std::string name;
  std::string data;
};

std::string archive_of(const std::vector<Stored>& members) {
  Archive a;
  for (const Stored& s : members) {
    Member m;
    m.name = s.name;
    m.data = s.data;
    m.stamp = make_stamp(2001, 2, 3, 4, 5, 6);
    a.members.push_back(m);
  }
  return build_archive(a);
}

TEST(Files, NamesOnDiskAndInTheArchive) {
  struct Row {
    const char* name;
    std::vector<Stored> files;        // on disk before the run, by their names on disk
    std::vector<Stored> old_members;  // the archive before the run ({} for none)
    const char* archive;              // the archive's name on disk
    std::vector<std::string> args;
    std::string out;
    std::vector<Stored> members;  // the archive afterwards
  };
  const Row rows[] = {
      {"typed names are read as typed and stored cleaned",
       {{"Makefile", "all:\n"}, {"x.tar.gz", "tarball"}},
       {},
       "arc.ox2",
       {"-q0", "-a", "arc", "Makefile", "x.tar.gz"},
       "Create archive arc.ox2\n" + stored_line("makefile", false) +
           "warning: name x.tar.gz changed to x.tar&gz\n" + stored_line("x.tar&gz", false),
       {{"makefile", "all:\n"}, {"x.tar&gz", "tarball"}}},
      {"a scan stores cleaned names in their order and leaves out the new archive",
       {{"B.txt", "b"}, {"a.txt", "a"}, {"C+D", "cd"}},
       {},
       "arc.ox2",
       {"-q0", "-a", "arc", "*"},
       "Create archive arc.ox2\nwarning: name c+d changed to c&d\n" + stored_line("a.txt", false) +
           stored_line("b.txt", false) + stored_line("c&d", false),
       {{"a.txt", "a"}, {"b.txt", "b"}, {"c&d", "cd"}}},
      {"a scan leaves out the archive however its name was typed",
       {{"a.txt", "new"}, {"b.txt", "b"}},
       {{"a.txt", "old"}},
       "ARC.OX2",
       {"-q0", "-a", "ARC.OX2", "*"},
       "Update archive ARC.OX2\n" + stored_line("a.txt", false) + stored_line("b.txt", false),
       {{"a.txt", "new"}, {"b.txt", "b"}}},
      {"a directory in capitals is scanned on disk and stored cleaned",
       {{"Src/A.c", "a"}, {"Src/Sub/b.C", "b"}, {"Src/x+y", "xy"}},
       {},
       "arc.ox2",
       {"-q0", "-ar", "arc", "Src"},
       // The scan of Src cleans every name it lists before any of them is added.
       "Create archive arc.ox2\nwarning: name x+y changed to x&y\n" + stored_line("a.c", true) +
           stored_line("sub/b.c", true) + stored_line("x&y", true),
       {{"a.c", "a"}, {"sub/b.c", "b"}, {"x&y", "xy"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    for (const Stored& f : row.files) {
      dir.write(f.name, f.data);
      ::chmod((dir / f.name).c_str(), 0644);
      dir.set_mtime(f.name, file_time);
    }
    if (!row.old_members.empty()) dir.write(row.archive, archive_of(row.old_members));
    RunOptions options;
    options.env = {{"TZ", "UTC0"}};
    RunResult r = run_ox2(dir.path(), row.args, options);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read(row.archive), archive_of(row.members));
    for (const Stored& f : row.files) EXPECT_EQ(dir.read(f.name), f.data);  // left in place
  }
}

TEST(Files, ArgumentsSelectMembers) {
  const std::vector<Stored> members = {
      {"a.c", "1"}, {"src/q/b.c", "2"}, {"sub/a.c", "3"}, {"sub/x.c", "4"}, {"x&y", "5"}};
  auto tested = [](const std::string& shown, bool recurse) {
    const size_t width = recurse ? 40 : 16;
    return shown + std::string(width - shown.size(), ' ') + "  CRC OK\n";
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Row rows[] = {
      {"base names without -r",
       {"-t", "arc", "SUB\\A.C"},
       "Testing archive arc.ox2\n" + tested("a.c", false) + tested("a.c", false)},
      {"whole names with -r",
       {"-tr", "arc", "A.C"},
       "Testing archive arc.ox2\n" + tested("a.c", true)},
      {"a star crosses / with -r",
       {"-tr", "arc", "src/*"},
       "Testing archive arc.ox2\n" + tested("src/q/b.c", true)},
      // "*.C" sorts first; "x+y" is cleaned (and warned about) only when a member needs it.
      {"an argument is cleaned when first reached",
       {"-t", "arc", "x+y", "*.C"},
       "Testing archive arc.ox2\n" + tested("a.c", false) + tested("b.c", false) +
           tested("a.c", false) + tested("x.c", false) + "warning: name x+y changed to x&y\n" +
           tested("x&y", false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    dir.write("arc.ox2", archive_of(members));
    RunResult r = run_ox2(dir.path(), row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace ox2::test
