// The whole console of the real binary on one thread, traces (-v) included: every line of
// every command in the order its steps run, compared byte for byte.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

const int64_t y2k = 946684800;  // 1 January 2000, 00:00 UTC
const std::string y2k_text = " 01/01/100 00:00";
const std::string question = "  overwrite? (Yes/No/All/SkipAll/Rename) ";

// The digits of the temporary names come from the process and the handle numbers from the
// host; both are written as placeholders so that the rest can be compared byte for byte.
std::string masked(const std::string& text) {
  static const std::regex temp("ox([ab])#[0-7][0-7]\\.[0-7][0-7][0-7]");
  static const std::regex handle("returns [0-9]+\n");
  return std::regex_replace(std::regex_replace(text, temp, "ox$1#NN.NNN"), handle, "returns N\n");
}

std::string hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// The narrow name column: the base name in 16 characters.
std::string column(const std::string& path) {
  const std::string base = path.substr(path.rfind('/') + 1);
  if (base.size() > 16) return "..." + base.substr(base.size() - 10) + "   ";
  return base + std::string(16 - base.size(), ' ');
}

std::string temp_names() { return "temporary names is ./oxa#NN.NNN and ./oxb#NN.NNN\n"; }
std::string opened(const std::string& path) { return "open file " + path + " returns N\n"; }
std::string found_at(int offset) {
  return "find global header\nglobal header found at " + std::to_string(offset) + "\n";
}
// read_local_header of a kind 2 header written with n + 31 header bytes.
std::string header(const std::string& name) {
  return "get header\nHeader size is " + std::to_string(name.size() + 31) + "\nheader name is " +
         name + "\nconverting msdos name " + name + " to unix\n";
}
std::string attributes(const std::string& target, const std::string& mode = "0100644") {
  return "change attributes file " + target + ": time " + y2k_text + "; mode=" + mode +
         "; uid/gid = 0/0\n";
}

Member stored(const std::string& name, const std::string& data) {
  Member m;
  m.name = name;
  m.data = data;
  m.stamp = make_stamp(2000, 1, 1, 0, 0, 0);
  return m;
}

Member folder(const std::string& name) {
  Member m = stored(name, "");
  m.flags = 0x80;
  m.mode = 040755;
  return m;
}

// A listing row of a stored member dated 1 January 2000.
std::string row(const Member& m) {
  const std::string size = std::to_string(m.data.size());
  return std::string(7 - size.size(), ' ') + size + std::string(8 - size.size(), ' ') + size +
         " 00.0%  " + hex8(crc32_of(m.data)) + y2k_text + " " + m.name + "\n";
}

const std::string heads =
    " SIZE   PACKED  RATIO  CRC32      TIME           NAME\n"
    "------- ------- ------ -------- -------------- ------------\n";
const std::string rule = "------- ------- ------ -------- -------------- ------------\n";

struct Case {
  const char* name;
  std::vector<Member> members;                               // of arc.ox2
  std::vector<std::pair<std::string, std::string>> before;  // "x/" makes a folder
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
  int status;
  std::string listing = "";  // every entry afterwards, when not ""
};

RunResult run_one_thread(const Scratch& dir, const std::vector<std::string>& args,
                         const std::string& input) {
  RunOptions options;
  options.env = {{"OX2_THREADS", "1"}, {"TZ", "UTC0"}};
  options.input = input;
  RunResult r = run_ox2(dir.path(), args, options);
  r.out = masked(r.out);
  r.err = masked(r.err);
  return r;
}

void prepare(const Scratch& dir, const Case& c) {
  if (!c.members.empty()) {
    dir.write("arc.ox2", build_archive({.members = c.members}));
    dir.set_mtime("arc.ox2", y2k);
  }
  for (const auto& [name, bytes] : c.before) {
    if (name.back() == '/') {
      dir.mkdir(name);
    } else {
      dir.write(name, bytes);
      dir.set_mtime(name, y2k);
    }
  }
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    prepare(dir, c);
    RunResult r = run_one_thread(dir, c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (!c.listing.empty()) {
      EXPECT_EQ(dir.listing(), c.listing);
    }
  }
}

const Member a = stored("a.txt", "hello");
const Member b = stored("sub/b.txt", "bee");

TEST(OneThreadConsole, ReadingCommandsTraceEachStep) {
  Member wrong_sum = stored("x.txt", "xx");
  wrong_sum.sum_delta = 1;
  Member too_big = stored("y.txt", "yy");
  too_big.header_size = 512;
  Member method2 = stored("m.txt", "mm");
  method2.method = 2;
  // The header sum as stored, which the trace of a wrong sum shows.
  const std::string bad_header = local_header_bytes(wrong_sum);
  const unsigned stored_sum = static_cast<uint8_t>(bad_header[2]) +
                              256u * static_cast<uint8_t>(bad_header[3]);
  const std::string total = rule + "      8       8 00.0%" + std::string(10, ' ') +
                            "unix_to_generic_stamp returns " +
                            y2k_text + "\n" + y2k_text + " total     2 files\n";
  run_cases({
      {"-lv: title, open, headers, heads at the first row, totals with the archive's time",
       {a, b}, {}, {"-lv", "arc"}, "",
       "Listing archive arc.ox2\n" + opened("arc.ox2") + found_at(0) + header("a.txt") + heads +
           row(a) + header("sub/b.txt") + row(b) + "get header\n" + total,
       "", 0},
      {"-ov: sorting, no title, the archive's name before its first match",
       {a, b}, {}, {"-ov", "arc", "b.txt"}, "",
       "sorting\n" + opened("arc.ox2") + found_at(0) + header("a.txt") + header("sub/b.txt") +
           "Archive :arc.ox2\n" + row(b) + "get header\n",
       "", 0},
      {"-tv: each member's trace, name column and verdict",
       {a, b}, {}, {"-tv", "arc"}, "",
       "Testing archive arc.ox2\n" + opened("arc.ox2") + found_at(0) + header("a.txt") +
           "extract file is a.txt\n" + column("a.txt") + "  CRC OK\n" + header("sub/b.txt") +
           "extract file is sub/b.txt\n" + column("b.txt") + "  CRC OK\nget header\n",
       "", 0},
      {"-pv: banner, name column, the data, the verdict",
       {a, b}, {}, {"-pv", "arc", "b.txt"}, "",
       "sorting\n" + opened("arc.ox2") + found_at(0) + header("a.txt") + header("sub/b.txt") +
           "extract file is sub/b.txt\n::::::::\nsub/b.txt\n::::::::\n" + column("b.txt") +
           "  beeCRC OK\nget header\n",
       "", 0},
      {"-lv of a missing archive: the open fails and is counted",
       {}, {}, {"-lv", "missing"}, "",
       "Listing archive missing.ox2\nopen file missing.ox2 returns -1\ncannot open file "
       "Archive has   1 errors\n",
       "\amissing.ox2\n", 1},
      {"-tv of a file that is not an archive",
       {}, {{"arc.ox2", "not an archive"}}, {"-tv", "arc"}, "",
       "Testing archive arc.ox2\n" + opened("arc.ox2") +
           "find global header\nglobal header not found\narc.ox2Archive has   1 errors\n",
       "\a -- not archive!\n\n", 1},
      {"-tv stops at a header whose sum is wrong",
       {a, wrong_sum, b}, {}, {"-tv", "arc"}, "",
       "Testing archive arc.ox2\n" + opened("arc.ox2") + found_at(0) + header("a.txt") +
           "extract file is a.txt\n" + column("a.txt") + "  CRC OK\nget header\n"
           "Header size is 36\nfile sum is " + std::to_string(stored_sum) + "\nArchive has   1 errors\n",
       "\aHeader checksum error\n", 1},
      {"-l stops at a header of 512 bytes and prints the totals of what came before",
       {a, too_big}, {}, {"-l", "arc"}, "",
       "Listing archive arc.ox2\n" + heads + row(a) + rule +
           "      5       5 00.0%" + std::string(10, ' ') + y2k_text + " total     1 files\n"
           "Archive has   1 errors\n",
       "\aInvalid header\n", 1},
      {"-xv of a member of method 2: the message, no verdict, the next member goes on",
       {method2, a}, {}, {"-xv", "arc"}, "",
       "Extract archive arc.ox2\n" + opened("arc.ox2") + found_at(0) + header("m.txt") +
           "extract file is m.txt\n" + header("a.txt") + "extract file is a.txt\n" +
           "open with path file a.txt\n" + column("a.txt") + "  CRC OK\n" +
           attributes("a.txt") + "get header\nArchive has   1 errors\n",
       "orvex: Error : Sorry, Cannot Extract this method.\n", 1},
  });
}

TEST(OneThreadConsole, ExtractAnswersAndFolders) {
  const Member c = stored("c.txt", "sea");
  const std::vector<Member> three = {a, stored("b.txt", "bee"), c};
  const std::vector<std::pair<std::string, std::string>> two_old = {{"a.txt", "old"},
                                                                    {"b.txt", "old"}};
  const std::string start = "Extract archive arc.ox2\n" + opened("arc.ox2") + found_at(0);
  auto asked = [&](const std::string& name) {
    return header(name) + "extract file is " + name + "\nopen with path file " + name + "\n" +
           name + question;
  };
  auto written = [&](const std::string& name) {
    return column(name) + "  CRC OK\n" + attributes(name);
  };
  auto fresh = [&](const std::string& name) {
    return header(name) + "extract file is " + name + "\nopen with path file " + name + "\n" +
           written(name);
  };
  const std::string end = fresh("c.txt") + "get header\n";
  run_cases({
      {"Yes, then the end of the input: the line ends, the rest is skipped and counted", three,
       two_old, {"-xv", "arc"}, "y\n",
       start + asked("a.txt") + written("a.txt") + asked("b.txt") + "\n" + column("b.txt") +
           "- skipped\n" + end + "Archive has   1 errors\n",
       "", 1},
      {"No twice", three, two_old, {"-xv", "arc"}, "n\nn\n",
       start + asked("a.txt") + asked("b.txt") + end, "", 0},
      {"All: no further question", three, two_old, {"-xv", "arc"}, "a\n",
       start + asked("a.txt") + written("a.txt") + fresh("b.txt") + end, "", 0},
      {"SkipAll: skipped lines, the first after its question", three, two_old, {"-xv", "arc"},
       "s\n",
       start + asked("a.txt") + column("a.txt") + "- skipped\n" + header("b.txt") +
           "extract file is b.txt\nopen with path file b.txt\n" + column("b.txt") +
           "- skipped\n" + end,
       "", 0},
      {"Rename: the new path is traced, shown and given the member's time", three, two_old,
       {"-xv", "arc"}, "r\nnew.txt\nn\n",
       start + asked("a.txt") + "new name: open with path file new.txt\n" + written("new.txt") +
           asked("b.txt") + end,
       "", 0, "a.txt\narc.ox2\nb.txt\nc.txt\nnew.txt\n"},
      {"Rename onto an existing file asks again", three, two_old, {"-xv", "arc"},
       "r\nb.txt\nn\nn\n",
       start + asked("a.txt") + "new name: open with path file b.txt\nb.txt" + question +
           asked("b.txt") + end,
       "", 0},
      {"an answer that is no choice asks again; only the first letter counts", three, two_old,
       {"-xv", "arc"}, "q\nyes please\n",
       start + asked("a.txt") + "a.txt" + question + written("a.txt") + asked("b.txt") +
           "b.txt" + question + "\n" + column("b.txt") + "- skipped\n" + end +
           "Archive has   1 errors\n",
       "", 1},
      {"-y: no question", three, two_old, {"-xvy", "arc"}, "",
       start + header("a.txt") + "extract file is a.txt\nopen with path file a.txt\n" +
           written("a.txt") + fresh("b.txt") + end,
       "", 0},
      {"a directory member, then a file in a folder below it", {folder("d/"), stored("d/e/f.txt", "eff")},
       {}, {"-xv", "arc"}, "",
       start + header("d/") + "extract file is d/\nmake file d/\n" + attributes("d/", "040755") +
           header("d/e/f.txt") + "extract file is d/e/f.txt\nopen with path file d/e/f.txt\n" +
           "make file d/e/f.txt\n" + column("f.txt") + "  CRC OK\n" + attributes("d/e/f.txt") +
           "get header\n",
       "orvex: Making Directory d\norvex: Making Directory d/e\n", 0,
       "arc.ox2\nd/\nd/e/\nd/e/f.txt\n"},
      {"-O a missing folder: the warning, the folder made for the first file",
       {a}, {}, {"-xv", "-Oout", "arc"}, "",
       "Warning: output directory not exist -- out\n" + start + header("a.txt") +
           "extract file is a.txt\nopen with path file out/a.txt\nmake file out/a.txt\n" +
           column("a.txt") + "  CRC OK\n" + attributes("out/a.txt") + "get header\n",
       "orvex: Making Directory out\n", 0, "arc.ox2\nout/\nout/a.txt\n"},
      {"-O an existing folder: the question names the whole path",
       {a}, {{"out/", ""}, {"out/a.txt", "old"}}, {"-xv", "-Oout", "arc"}, "n\n",
       start + header("a.txt") + "extract file is a.txt\nopen with path file out/a.txt\nout/a.txt" +
           question + "get header\n",
       "", 0},
      {"names that leave the folder are skipped (and counted)",
       {stored("../up.txt", "up"), stored("/abs.txt", "abs"), a}, {}, {"-xv", "arc"}, "",
       start + header("../up.txt") + "extract file is ../up.txt\n" + column("up.txt") +
           "- skipped\n" + header("/abs.txt") + "extract file is /abs.txt\n" +
           column("abs.txt") + "- skipped\n" + fresh("a.txt") +
           "get header\nArchive has   2 errors\n",
       "", 2, "a.txt\narc.ox2\n"},
      {"a long name in the narrow column", {stored("a_very_long_name_here.txt", "x")}, {},
       {"-x", "arc"}, "", "Extract archive arc.ox2\n...e_here.txt     CRC OK\n", "", 0},
  });
}

TEST(OneThreadConsole, RewriteCommandsTraceEachStep) {
  const Member c = stored("c.txt", "sea");
  run_cases({
      {"-dv: each member found, the selected one deleted", {a, stored("b.txt", "bee"), c}, {},
       {"-dv", "arc", "b.txt"}, "",
       "sorting\n" + temp_names() + found_at(0) + opened("./oxa#NN.NNN") +
           "init global header\n" + header("a.txt") + "found file a.txt\n" + header("b.txt") +
           "found file b.txt\n" + column("b.txt") + "- deleted\n" + header("c.txt") +
           "found file c.txt\nget header\n",
       "", 0, "arc.ox2\n"},
      {"-dv without names: nothing after the temporary names", {a}, {}, {"-dv", "arc"}, "",
       "sorting\n" + temp_names(), "", 0},
      {"-dv of a missing archive creates one; the name matches nothing", {}, {}, {"-dv", "arc", "x"}, "",
       "sorting\n" + temp_names() + "init global header\n" + opened("./oxa#NN.NNN") +
           "init global header\nArchive has   1 errors\n",
       "\ax -- matches no member\n", 1, "arc.ox2\n"},
      {"-dCv: the prompt after the new global header", {a}, {}, {"-dCv", "arc", "none"},
       "new comment\n",
       "sorting\n" + temp_names() + found_at(0) + opened("./oxa#NN.NNN") +
           "init global header\nEnter comment. Ctrl/Z for end input.\n" + header("a.txt") +
           "found file a.txt\nget header\nArchive has   1 errors\n",
       "\anone -- matches no member\n", 1},
      {"-fv: the temporary names and nothing else", {a}, {}, {"-fv", "arc", "a.txt"}, "",
       "sorting\n" + temp_names(), "", 0},
      {"-xmv: extract, then the delete pass", {a, c}, {}, {"-xmv", "arc"}, "",
       "Extract archive arc.ox2\n" + opened("arc.ox2") + found_at(0) + header("a.txt") +
           "extract file is a.txt\nopen with path file a.txt\n" + column("a.txt") +
           "  CRC OK\n" + attributes("a.txt") + header("c.txt") +
           "extract file is c.txt\nopen with path file c.txt\n" + column("c.txt") +
           "  CRC OK\n" + attributes("c.txt") + "get header\n" +
           "Now deleting...\n" + temp_names() + found_at(0) +
           opened("./oxa#NN.NNN") + "init global header\n" + header("a.txt") +
           "found file a.txt\n" + column("a.txt") + "- deleted\n" + header("c.txt") +
           "found file c.txt\n" + column("c.txt") + "- deleted\nget header\n",
       "", 0, "a.txt\narc.ox2\nc.txt\n"},
  });
}

// The space saved ends each added member's line, followed by backspaces over it.
std::string added(const std::string& name, bool wide = false) {
  const std::string shown = wide ? name + std::string(40 - name.size(), ' ') : column(name);
  return shown + "  00.0%\b\b\b\b\b\n";
}

TEST(OneThreadConsole, AddingCommands) {
  run_cases({
      {"-a creates", {}, {{"b.txt", "bee"}, {"a.txt", "hello"}}, {"-a", "arc", "b.txt", "a.txt"},
       "", "Create archive arc.ox2\n" + added("a.txt") + added("b.txt"), "", 0},
      {"-at updates and tests the new archive",
       {stored("b.txt", "bee")}, {{"a.txt", "hello"}, {"c.txt", "sea"}},
       {"-at", "arc", "c.txt", "a.txt"}, "",
       "Update archive arc.ox2\n" + added("a.txt") + added("c.txt") +
           "Testing archive arc.ox2\n" + column("a.txt") + "  CRC OK\n" + column("b.txt") +
           "  CRC OK\n" + column("c.txt") + "  CRC OK\n",
       "", 0},
      {"-u keeps a member that is not older", {a}, {{"a.txt", "hello"}}, {"-u", "arc", "a.txt"},
       "", "Update archive arc.ox2\n", "", 0},
      {"-aC: the prompt after the title", {a}, {{"b.txt", "bee"}},
       {"-aC", "arc", "b.txt"}, "typed\n",
       "Update archive arc.ox2\nEnter comment. Ctrl/Z for end input.\n" + added("b.txt"), "", 0},
      {"-amr: the erase pass, a missing name and an empty folder",
       {}, {{"src/a.c", "one"}, {"src/sub/b.c", "two"}, {"src/empty/", ""}, {"top.txt", "three"}},
       {"-amr", "arc", "src", "top.txt", "missing.c"}, "",
       "Create archive arc.ox2\nmissing.c  cannot open\n" + added("a.c", true) +
           added("sub/b.c", true) + added("top.txt", true) +
           "Erased \"src/a.c\".\nErased \"src/sub/b.c\".\nErased \"src/sub\".\n"
           "Erased \"top.txt\".\nArchive has   1 errors\n",
       "cannot access \"missing.c\".\ncannot open directory \"src/empty\"\n", 1,
       "arc.ox2\nsrc/\nsrc/empty/\n"},
  });
}

// The archive comment follows the title of every command that shows it; -o leaves it out.
TEST(OneThreadConsole, CommentAfterTheTitle) {
  Scratch dir;
  const std::string archive =
      build_archive({.comment = "the comment", .members = {stored("a.c", "a")}});
  const std::string line = column("a.c") + "  CRC OK\n";
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } rows[] = {
      {{"-o", "arc", "a.c"}, "", "Archive :arc.ox2\n" + row(stored("a.c", "a"))},
      {{"-t", "arc"}, "", "Testing archive arc.ox2\nthe comment\n" + line},
      {{"-p", "arc"}, "", "the comment\n::::::::\na.c\n::::::::\n" + column("a.c") + "  aCRC OK\n"},
      {{"-d", "arc", "a.c"}, "", "the comment\n" + column("a.c") + "- deleted\n"},
      {{"-at", "arc", "b.c"}, "",
       "Update archive arc.ox2\nthe comment\n" + added("b.c") +
           "Testing archive arc.ox2\nthe comment\n" + line + column("b.c") + "  CRC OK\n"},
      {{"-atC", "arc", "b.c"}, "new\n",
       "Update archive arc.ox2\nthe comment\nEnter comment. Ctrl/Z for end input.\n" +
           added("b.c") + "Testing archive arc.ox2\nnew\n\n" + line + column("b.c") +
           "  CRC OK\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.front());
    dir.write("arc.ox2", archive);
    dir.write("b.c", "b");
    dir.set_mtime("b.c", y2k);
    RunResult got = run_one_thread(dir, r.args, r.input);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
  }
}

// A FIFO among the names: its name column and the refusal, never a wait on it.
TEST(OneThreadConsole, FifoIsNamedAndPassedOver) {
  Scratch dir;
  ASSERT_EQ(::mkfifo((dir / "ff").c_str(), 0644), 0);
  RunResult r = run_one_thread(dir, {"-a", "arc", "ff"}, "");
  EXPECT_EQ(r.out, "Create archive arc.ox2\n" + column("ff") + " -- special file not supported\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("arc.ox2"), build_archive({}));
}

// A name refused as too long (or cut at the end of a response file) is left out; when no name
// is left, the run acts on nothing, never on the default "*" of a run given no names (which
// would list, write, add, or with -m erase, every member or file).
TEST(OneThreadConsole, ARefusedNameSelectsNothing) {
  const std::string too_long(600, 'y');
  const std::string refused = "\a" + too_long + " -- name too long\n";
  run_cases({
      {"-l", {a, b}, {}, {"-l", "arc", too_long}, "", "Archive has   1 errors\n", refused, 1},
      {"-x", {a, b}, {}, {"-x", "arc", too_long}, "", "Archive has   1 errors\n", refused, 1,
       "arc.ox2\n"},
      {"-am", {}, {{"a.txt", "alpha"}}, {"-am", "arc", too_long}, "", "Archive has   1 errors\n",
       refused, 1, "a.txt\n"},
      {"-am with a response file whose only word is cut", {}, {{"a.txt", "alpha"}, {"list", std::string(2000, 'z')}},
       {"-am", "-@list", "arc"}, "", "Archive has   1 errors\n",
       "\aOrvex: warning: response file list longer than 1024 bytes -- rest ignored\n", 1, "a.txt\nlist\n"},
  });
}

// The member's header is filled (its "init local header" and time stamp lines) before the
// file is opened.
TEST(OneThreadConsole, AddingCommandsTraceEachStep) {
  auto add = [](const std::string& name) {
    return "init local header " + name + "\nunix_to_generic_stamp returns " + y2k_text + "\n" +
           opened(name);
  };
  auto write = [](const std::string& name) {
    return "write header " + name + "\n" + column(name) + "  00.0%\b\b\b\b\b\nwrite header " +
           name + "\n";
  };
  run_cases({
      {"-av creates", {}, {{"a.txt", "hello"}}, {"-av", "arc", "a.txt"}, "",
       "sorting\n" + temp_names() + "Create archive arc.ox2\ninit global header\n" +
           opened("./oxa#NN.NNN") + "init global header\n" + add("a.txt") + write("a.txt"),
       "", 0},
      {"-avt merges into an existing archive and tests it", {stored("b.txt", "bee")},
       {{"a.txt", "hello"}, {"c.txt", "sea"}}, {"-avt", "arc", "a.txt", "c.txt"}, "",
       "sorting\n" + temp_names() + "Update archive arc.ox2\n" + found_at(0) +
           opened("./oxa#NN.NNN") + "init global header\n" + add("a.txt") + header("b.txt") +
           write("a.txt") + add("c.txt") + header("b.txt") + "get header\n" + write("c.txt") +
           "Testing archive arc.ox2\n" + opened("./oxa#NN.NNN") + found_at(0) + header("a.txt") +
           "extract file is a.txt\n" + column("a.txt") + "  CRC OK\n" + header("b.txt") +
           "extract file is b.txt\n" + column("b.txt") + "  CRC OK\n" + header("c.txt") +
           "extract file is c.txt\n" + column("c.txt") + "  CRC OK\nget header\n",
       "", 0},
  });
}

// The handles the trace shows are those one thread takes: -u over an archive opens each file
// with the handle -a takes over the same archive, nothing (such as a second reader of the old
// archive) opened besides, and each file closed before the next is opened.
TEST(OneThreadConsole, UpdateOpensEachFileWithTheHandleAppendTakes) {
  auto file_handles = [](const std::string& out) {
    static const std::regex line("open file (d/[^ ]+) returns ([0-9]+)\n");
    std::vector<std::string> found;
    for (std::sregex_iterator at(out.begin(), out.end(), line), end; at != end; ++at)
      found.push_back((*at)[1].str() + " " + (*at)[2].str());
    return found;
  };
  std::vector<std::string> handles[2];
  for (int update = 0; update < 2; ++update) {
    Scratch dir;
    dir.write("arc.ox2", build_archive({.members = {stored("d/b.txt", "old")}}));
    for (const char* name : {"d/a.txt", "d/b.txt", "d/c.txt"}) {
      dir.write(name, std::string(3000, name[2]));
      dir.set_mtime(name, y2k + 3600);
    }
    RunOptions options;
    options.env = {{"OX2_THREADS", "1"}, {"TZ", "UTC0"}};
    const RunResult r = run_ox2(dir.path(), {update ? "-uvr" : "-avr", "arc", "d"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    handles[update] = file_handles(r.out);
  }
  ASSERT_EQ(handles[0].size(), 3u);
  EXPECT_EQ(handles[1], handles[0]);
  // One handle for every file: each is closed before the next is opened.
  const std::string first = handles[0][0].substr(handles[0][0].rfind(' '));
  for (const std::string& h : handles[0]) EXPECT_EQ(h.substr(h.rfind(' ')), first) << h;
}

// The entries of a folder in the order the system's directory reading gives them.
std::vector<std::string> entries_as_read(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

TEST(OneThreadConsole, WildcardArchiveNamesAndResponseFiles) {
  const std::vector<Member> one = {a, stored("c.txt", "sea")};
  run_cases({
      {"-o over \"*\": every archive in turn, no summary line", one,
       {{"two.ox2", build_archive({.members = {stored("x.txt", "x")}})},
        {"three.ox2", "not an archive"}},
       {"-o", "*", "a.txt"}, "", "Archive :./arc.ox2\n" + row(a) + "./three.ox2", "\a -- not archive!\n\n",
       1},
      {"-l over a pattern", one, {{"two.ox2", build_archive({})}}, {"-l", "t*"}, "",
       "Listing archive ./two.ox2\n", "", 0},
      {"a wildcard archive name with a changing command", one, {}, {"-a", "*.ox2", "a.txt"}, "",
       "", "orvex: \aError : cannot use wildargs in modify commands\n", 1},
      {"-m with a wildcard archive name, even for a listing", one, {}, {"-lm", "*"}, "", "",
       "orvex: \aError : cannot use wildargs in modify commands\n", 1},
      {"response files: the missing one is named before the command runs", one,
       {{"list", "a.txt\nc.txt"}}, {"-ov", "-@list", "-@nolist", "arc"}, "",
       "Responce file nolist not found\nsorting\n" + opened("arc.ox2") + found_at(0) +
           header("a.txt") + "Archive :arc.ox2\n" + row(a) + header("c.txt") +
           row(stored("c.txt", "sea")) + "get header\n",
       "", 0},
  });
}

// A wildcard archive name: the scan's traces, then each archive in turn, and no trace after
// the last one.
TEST(OneThreadConsole, WildcardArchiveNameTrace) {
  Scratch dir;
  dir.write("one.ox2", build_archive({.members = {a}}));
  dir.write("two.ox2", build_archive({}));
  dir.write("x.txt", "not an archive name");
  std::string scan = "opendir .\n";
  std::vector<std::string> read = entries_as_read(dir.path());
  ASSERT_FALSE(read.empty());
  scan += "readdir " + read.front() + "\n";
  for (const std::string& name : read)
    if (name == "one.ox2" || name == "two.ox2") scan += "matched ./" + name + "\n";
  RunResult r = run_one_thread(dir, {"-ov", "*", "a.txt"}, "");
  EXPECT_EQ(r.out, "sorting\n" + scan + "sorting 2 files\n" + opened("./one.ox2") + found_at(0) +
                       header("a.txt") + "Archive :./one.ox2\n" + row(a) + "get header\n" +
                       opened("./two.ox2") + found_at(0) + "get header\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace ox2::test
