// The front end of the real binary: usage, options, warnings, response files, archive names,
// wildcard archive names, the summary line, exit statuses and the interrupt key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_builder.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

// Compared byte for byte with standard output, so spacing and spelling must match what the binary
// prints. Several cases expect it as the tail of a longer output, after a warning or the line
// "sorting".
const std::string usage =
    "Orvex 2.00 Oct 07 1992\n"
    "Use: ox2 {-command...}* archive [files ...]\n"
    "\n"
    "Commands:\n"
    " -a: append               -d: delete\n"
    " -f: fresh                -h: help\n"
    " -l: listing              -o: locate file(s)\n"
    " -p: to stdout            -t: test\n"
    " -u: update               -x: extract\n"
    "Modifiers:\n"
    " -m: move (if OK)         -r: recurse\n"
    " -t: test after command   -wDIR: workdir DIR\n"
    " -v: verbose              -+: high method\n"
    " -C: global comment       -P: full path\n"
    " -ODIR: output directory  -y: without prompt\n"
    " -@name: responce file\n";

// Goes to standard error and leaves the exit status at 0. The bell byte comes before the program
// name here, but after it in the two fatal messages below.
const std::string duplicate_warning =
    "\aOrvex: warning: more than one base command -- tail ignored\n";
// Expected with exit status 1 and an empty standard output: the refusal comes before any archive
// is announced.
const std::string wildargs_fatal = "orvex: \aError : cannot use wildargs in modify commands\n";
const std::string interrupted = "orvex: \aError : Interrupted!\n";

// An archive of empty stored members without a time: every locate line is the same but for
// the name.
std::string archive_of(const std::vector<std::string>& names) {
  // An empty list of names gives an archive without members, which the listing tests use to get a
  // header line and no rows.
  Archive a;
  for (const std::string& name : names) {
    Member m;
    m.name = name;
    a.members.push_back(m);
  }
  return build_archive(a);
}

// One line of -o (and of the -l table) for such a member.
std::string row(const std::string& name) {
  // The 15 blanks fill the place of the missing time, and the zero sizes and checksum hold just
  // for members without data. A member with contents or a stamp needs another expected line.
  return "      0       0 00.0%  00000000" + std::string(15, ' ') + " " + name + "\n";
}

// The tables fill this by position, so a new or moved field means changing each table that uses
// it.
struct Case {
  const char* name;
  // A path ending in '/' stands for a directory and its second string is ignored; other paths
  // become files with the second string as contents.
  std::vector<std::pair<std::string, std::string>> files;  // made in the folder first
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// Each case gets a fresh scratch folder, so no case depends on an earlier one. The checks are
// EXPECTs, so one mismatch still lets the remaining checks and cases run, with the case name in
// the trace.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    for (const auto& [path, bytes] : c.files) {
      if (!path.empty() && path.back() == '/') {
        dir.mkdir(path.substr(0, path.size() - 1));
      } else {
        dir.write(path, bytes);
      }
    }
    // Taken after the setup, so the case's own files are part of the expected state. A command
    // that changes the folder's listing can't use this helper, which is why the dispatch test has
    // its own loop.
    const std::string before = dir.listing();
    RunResult r = run_ox2(dir.path(), c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(dir.listing(), before);  // none of these cases makes or removes a file
  }
}

// The usage text answers an ask for help with status 0; shown because no command was given
// or a letter was not understood, it says that nothing was done with status 1.
TEST(Cli, UsageText) {
  run_cases({
      {"no arguments", {}, {}, usage, "", 0},
      {"-h", {}, {"-h"}, usage, "", 0},
      {"-h with an archive", {{"arc.ox2", archive_of({"a"})}}, {"-h", "arc"}, usage, "", 0},
      {"reserved j", {}, {"-j", "arc"}, usage, "", 1},
      {"reserved n, a modifying one", {{"arc.ox2", archive_of({"a"})}}, {"-n", "arc"}, usage, "", 1},
      {"reserved =", {}, {"-=", "arc"}, usage, "", 1},
      {"reserved ^, a modifying one", {}, {"-^", "arc"}, usage, "", 1},
      {"reserved k with an operand", {}, {"-kxyz", "arc"}, usage, "", 1},
      {"k takes the l after it", {}, {"-kl", "arc"}, usage, "", 1},
      {"work dir only", {}, {"-wtmp/x", "arc"}, usage, "", 1},
      {"modifiers only", {}, {"-csry+", "-q5", "arc", "file"}, usage, "", 1},
      {"tracing shows the sort before the usage", {}, {"-v", "arc", "file"}, "sorting\n" + usage, "", 1},
      {"help first, then listing", {}, {"-hl", "arc"}, usage, duplicate_warning, 0},
      {"missing output directory", {}, {"-OMissing"},
       "Warning: output directory not exist -- Missing\n" + usage, "", 1},
      {"output directory as typed", {{"Out/", ""}}, {"-OOut"}, usage, "", 1},
      {"output directory in small letters is another one", {{"Out/", ""}}, {"-Oout"},
       "Warning: output directory not exist -- out\n" + usage, "", 1},
      {"root", {}, {"-O/"}, usage, "", 1},
      {"output directory renamed", {}, {"-OA+b"},
       "warning: name a+b changed to a&b\nWarning: output directory not exist -- A+b\n" + usage, "", 1},
      {"missing response file", {}, {"-@NoSuch"}, "Responce file NoSuch not found\n" + usage, "", 1},
      {"an option after the archive name is a file", {}, {"arc", "-l"}, usage,
       "\aOrvex: warning: -l is taken as a name -- options come before the archive name\n", 1},
      {"an unknown letter", {}, {"-z", "arc"}, usage, "", 1},
      {"--version", {}, {"--version"}, usage, "", 1},
      {"--help is an ask for help", {}, {"--help"}, usage, "", 0},
  });
}

TEST(Cli, OneBaseCommand) {
  const std::vector<std::pair<std::string, std::string>> files = {{"arc.ox2", archive_of({})}};
  run_cases({
      {"two letters in one group", files, {"-lx", "arc"}, "Listing archive arc.ox2\n", duplicate_warning, 0},
      {"warned once", files, {"-lx", "-a", "arc"}, "Listing archive arc.ox2\n", duplicate_warning, 0},
      {"the same letter twice", files, {"-ll", "arc"}, "Listing archive arc.ox2\n", duplicate_warning, 0},
      {"after the archive name a file name", files, {"-l", "arc", "-x"}, "Listing archive arc.ox2\n",
       "\aOrvex: warning: -x is taken as a name -- options come before the archive name\n", 0},
      {"no extension added", files, {"-l", "arc.ox2"}, "Listing archive arc.ox2\n", "", 0},
  });
}

// The capitals case needs a file system that tells case apart: arc.ox2 exists, yet ARC.ox2 must
// fail to open. In "dir.d\arc" the dot already counts as the start of an extension, so no ".ox2"
// is added. The too-long names are refused before the "Listing archive" line appears.
TEST(Cli, ArchiveNamesAsTyped) {
  const std::string long_name(600, 'n');
  // Shows that the length is checked after the extension is added: 508 + 4 = 512 is refused, and
  // the message carries the full name.
  const std::string just_too_long(508, 'n');  // with ".ox2" 512 bytes
  run_cases({
      {"capitals kept", {{"arc.ox2", archive_of({"a"})}}, {"-l", "ARC"},
       "Listing archive ARC.ox2\ncannot open file Archive has   1 errors\n", "\aARC.ox2\n", 1},
      {"a backslash is no separator for the extension", {}, {"-l", "dir.d\\arc"},
       "Listing archive dir.d\\arc\ncannot open file Archive has   1 errors\n", "\adir.d\\arc\n", 1},
      {"an archive name too long is refused", {}, {"-l", long_name},
       "Archive has   1 errors\n", "\a" + long_name + ".ox2 -- name too long\n", 1},
      {"too long with its extension", {}, {"-l", just_too_long},
       "Archive has   1 errors\n", "\a" + just_too_long + ".ox2 -- name too long\n", 1},
  });
}

TEST(Cli, SummaryLineAndExitStatus) {
  const std::string l1(600, 'x'), l2(700, 'y');
  // One name that fits among the refused ones, so that the command runs and meets the
  // missing archive (with no name left it would not run at all).
  std::vector<std::string> many = {"-l", "missing", "a.txt"};
  std::string many_err;
  for (int i = 0; i < 255; ++i) {
    std::string name = std::to_string(i) + std::string(520, 'z');
    many.push_back(name);
    many_err += "\a" + name + " -- name too long\n";
  }
  many_err += "\amissing.ox2\n";
  run_cases({
      {"one error", {}, {"-l", "missing"},
       "Listing archive missing.ox2\ncannot open file Archive has   1 errors\n", "\amissing.ox2\n", 1},
      {"three errors", {}, {"-l", "missing", l1, "a.txt", l2},
       "Listing archive missing.ox2\ncannot open file Archive has   3 errors\n",
       "\a" + l1 + " -- name too long\n\a" + l2 + " -- name too long\n\amissing.ox2\n", 3},
      // 256 errors would read as success in 8 bits.
      {"256 errors", {}, many,
       "Listing archive missing.ox2\ncannot open file Archive has 256 errors\n", many_err, 255},
  });
}

TEST(Cli, ResponseFiles) {
  std::string big;  // 500 words of 6 bytes: only the first 1024 bytes count
  for (int i = 0; i < 500; ++i) {
    char word[8];
    snprintf(word, sizeof word, "m%04d ", i);
    big += word;
  }
  const auto arc = std::make_pair(std::string("arc.ox2"), archive_of({"a", "b", "c"}));
  std::vector<std::string> args_129 = {"-o"};
  std::vector<std::pair<std::string, std::string>> files_129 = {arc};
  for (int i = 1; i <= 129; ++i) {
    files_129.emplace_back("l" + std::to_string(i), i == 129 ? "c" : "a");
    args_129.push_back("-@l" + std::to_string(i));
  }
  args_129.push_back("arc");
  run_cases({
      {"words sorted", {arc, {"list", "c\na\n"}}, {"-o", "-@list", "arc"},
       "Archive :arc.ox2\n" + row("a") + row("c"), "", 0},
      {"last word without a line end", {arc, {"list", "c\r\n\tb"}}, {"-o", "-@list", "arc"},
       "Archive :arc.ox2\n" + row("b") + row("c"), "", 0},
      {"with file names", {arc, {"list", "a"}}, {"-o", "-@list", "arc", "c"},
       "Archive :arc.ox2\n" + row("a") + row("c"), "", 0},
      {"opened as typed", {arc, {"List.TXT", "b"}}, {"-o", "-@List.TXT", "arc"},
       "Archive :arc.ox2\n" + row("b"), "", 0},
      {"missing: every member", {arc}, {"-o", "-@NoSuch", "arc"},
       "Responce file NoSuch not found\nArchive :arc.ox2\n" + row("a") + row("b") + row("c"), "", 0},
      {"after the archive name it is a file name", {arc, {"list", "a"}}, {"-o", "arc", "-@list"}, "",
       "\aOrvex: warning: -@list is taken as a name -- options come before the archive name\n", 0},
      {"an empty response file leaves every member", {arc, {"list", ""}}, {"-o", "-@list", "arc"},
       "Archive :arc.ox2\n" + row("a") + row("b") + row("c"), "", 0},
      {"a 129th is dropped", files_129, args_129, "Archive :arc.ox2\n" + row("a"), "", 0},
      {"3,000 bytes",
       {{"big.ox2", archive_of({"m0168", "m0169", "m017", "m0170", "m0171"})}, {"big.lst", big}},
       {"-o", "-@big.lst", "big"},
       // "m017" is the start of "m0170", cut at the limit: it is left out, and the cut counts.
       "Archive :big.ox2\n" + row("m0168") + row("m0169") + "Archive has   1 errors\n",
       "\aOrvex: warning: response file big.lst longer than 1024 bytes -- rest ignored\n", 1},
  });
}

// Modifying commands refuse a wildcard archive name outright, and -m counts as modifying even
// beside -l or alone. Reading commands run once per match, and an archive without a matching
// member prints nothing, as b.ox2 does when x is located.
TEST(Cli, WildcardArchiveNames) {
  const auto a = std::make_pair(std::string("a.ox2"), archive_of({"x"}));
  const auto b = std::make_pair(std::string("b.ox2"), archive_of({"y"}));
  const auto c = std::make_pair(std::string("C.OX2"), archive_of({"x", "z"}));
  const auto notes = std::make_pair(std::string("notes.txt"), std::string("notes"));
  run_cases({
      {"-m with listing", {a, b}, {"-m", "-l", "*.ox2"}, "", wildargs_fatal, 1},
      {"append", {a, b}, {"-a", "*.ox2"}, "", wildargs_fatal, 1},
      {"delete", {a, b}, {"-d", "?.ox2", "x"}, "", wildargs_fatal, 1},
      {"update", {a, b}, {"-u", "[ab].ox2"}, "", wildargs_fatal, 1},
      {"fresh", {a, b}, {"-f", "*"}, "", wildargs_fatal, 1},
      {"-m without a command", {a, b}, {"-m", "*"}, "", wildargs_fatal, 1},
      {"every archive with the extension", {{"e1.ox2", archive_of({})}, {"E2.OX2", archive_of({})}, notes},
       {"-l", "*"}, "Listing archive ./e1.ox2\nListing archive ./E2.OX2\n", "", 0},
      {"locate over every archive", {a, b, c, notes}, {"-o", "*", "x"},
       "Archive :./a.ox2\n" + row("x") + "Archive :./C.OX2\n" + row("x"), "", 0},
      {"matches by the cleaned name, opens the found one", {a, c}, {"-o", "C*"},
       "Archive :./C.OX2\n" + row("x") + row("z"), "", 0},
      {"errors but no summary line", {a, {"bad.ox2", "hello"}}, {"-o", "*"},
       "Archive :./a.ox2\n" + row("x") + "./bad.ox2", "\a -- not archive!\n\n", 1},
      {"in a directory as typed", {{"Sub/a.ox2", archive_of({"s"})}}, {"-o", "Sub/*"},
       "Archive :Sub/a.ox2\n" + row("s"), "", 0},
      {"a match without extension gets one", {{"da", "text"}, {"da.ox2", archive_of({"d"})}},
       {"-o", "d?"}, "Archive :./da.ox2\n" + row("d"), "", 0},
      {"no match: the name as it stands", {a}, {"-l", "nomatch*"},
       "Listing archive nomatch*.ox2\ncannot open file Archive has   1 errors\n", "\anomatch*.ox2\n", 1},
  });
}

// --- Dispatch ---------------------------------------------------------------------------------

// What each command letter runs, seen through what the command leaves behind.
TEST(Cli, DispatchesEachCommand) {
  Member a, b;
  a.name = "a";
  a.data = "hi";
  b.name = "b";
  b.data = "yo";
  // Copied after the data is set, so just the checksum differs: extraction still writes the file
  // but reports an error.
  Member bad_a = a;
  bad_a.crc = 0x12345678;
  Member late_f;  // dated after any file on disk
  late_f.name = "f";
  late_f.data = "old";
  // The file f is written during the test and is therefore older, so -u must leave the archive's
  // bytes unchanged.
  late_f.stamp = make_stamp(2107, 12, 31, 23, 59, 58);
  const std::string ab = build_archive({.members = {a, b}});
  // These one-member archives are the expected results of deletion: what remains must equal, byte
  // for byte, an archive built with that member alone.
  const std::string only_a = build_archive({.members = {a}});
  const std::string only_b = build_archive({.members = {b}});
  const std::string bad_ab = build_archive({.members = {bad_a, b}});
  const std::string late = build_archive({.members = {late_f}});
  // A one-letter name padded to 16 characters, then two blanks before the verdict.
  const std::string column_a = "a" + std::string(15, ' ') + "  ";
  const std::string column_b = "b" + std::string(15, ' ') + "  ";
  // Like Case, but with keyboard input and the expected state afterwards, because some of these
  // commands change the folder or the archive.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    // Fed to standard input; "n\n" answers the overwrite prompt for a.
    std::string input;
    std::string out;
    std::string err;
    int status;
    std::string listing_after;
    // Compared with arc.ox2, so each row must set up an archive of that name.
    std::string archive_after;
  };
  // With -x -m, deletion follows what was really written. Answering n skips a, so b alone is
  // removed and the archive equals only_a. In the checksum row both files appear on disk, but one
  // error is enough to keep both members.
  const Row rows[] = {
      {"-t tests", {{"arc.ox2", ab}}, {"-t", "arc"}, "",
       "Testing archive arc.ox2\n" + column_a + "CRC OK\n" + column_b + "CRC OK\n", "", 0,
       "arc.ox2\n", ab},
      {"-p prints", {{"arc.ox2", ab}}, {"-p", "arc", "b"}, "",
       "::::::::\nb\n::::::::\n" + column_b + "yoCRC OK\n", "", 0, "arc.ox2\n", ab},
      {"-d without names deletes nothing", {{"arc.ox2", ab}}, {"-d", "arc"}, "", "", "", 0,
       "arc.ox2\n", ab},
      {"-f does nothing", {{"arc.ox2", ab}, {"f", "data"}}, {"-f", "arc", "f"}, "", "", "", 0,
       "arc.ox2\nf\n", ab},
      {"-u keeps a member that is not older", {{"arc.ox2", late}, {"f", "data"}}, {"-u", "arc", "f"}, "",
       "Update archive arc.ox2\n", "", 0, "arc.ox2\nf\n", late},
      {"-x -m deletes what was extracted", {{"arc.ox2", ab}}, {"-x", "-m", "arc", "a"}, "",
       "Extract archive arc.ox2\n" + column_a + "CRC OK\nNow deleting...\n" +
           "a               - deleted\n",
       "", 0, "a\narc.ox2\n", only_b},
      {"-x -m keeps a member that was not written", {{"arc.ox2", ab}, {"a", "mine"}}, {"-x", "-m", "arc"},
       "n\n",
       "Extract archive arc.ox2\na  overwrite? (Yes/No/All/SkipAll/Rename) " + column_b +
           "CRC OK\nNow deleting...\nb               - deleted\n",
       "", 0, "a\narc.ox2\nb\n", only_a},
      {"-x -m after an error deletes nothing", {{"arc.ox2", bad_ab}}, {"-x", "-m", "arc"}, "",
       "Extract archive arc.ox2\n" + column_a + column_b + "CRC OK\nArchive has   1 errors\n",
       "\aCRC Error\n", 1, "a\narc.ox2\nb\n", bad_ab},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    for (const auto& [path, bytes] : row.files) dir.write(path, bytes);
    RunOptions options;
    options.input = row.input;
    RunResult r = run_ox2(dir.path(), row.args, options);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(dir.listing(), row.listing_after);
    EXPECT_EQ(dir.read("arc.ox2"), row.archive_after);
  }
}

// -a with -m: the added file is erased once the new archive stands in place.
TEST(Cli, AppendWithMoveErasesTheFile) {
  // No archive exists yet, hence "Create" in the output. The five backspaces move the cursor back
  // over the five characters of "00.0%".
  Scratch dir;
  dir.write("f", "data");
  RunResult r = run_ox2(dir.path(), {"-a", "-m", "arc", "f"});
  EXPECT_EQ(r.out, "Create archive arc.ox2\nf" + std::string(15, ' ') + "  00.0%\b\b\b\b\b\n" +
                       "Erased \"f\".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.listing(), "arc.ox2\n");
}

// --- The interrupt key ----------------------------------------------------------------------

std::string real_path(const std::string& path) {
  // Links are resolved because the result is compared with /proc/<pid>/exe, which holds a resolved
  // path. If resolving fails, the path is used as given.
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

// True once the child runs ox2 and sleeps (blocked in a system call), within ten seconds.
bool wait_until_blocked(pid_t pid) {
  const std::string binary = real_path(ox2_binary());
  const std::string proc = "/proc/" + std::to_string(pid);
  // 1000 tries with 10 ms between them give the ten seconds.
  for (int i = 0; i < 1000; ++i) {
    char exe[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length. Checking
    // the executable matters because before exec the child still runs the test program, and a
    // sleep there would be mistaken for the wait.
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == binary) {
      std::ifstream stat(proc + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The state letter stands two characters after the parenthesis that closes the process name.
      // The search runs from the end because the name itself may contain parentheses. 'S' is an
      // interruptible sleep.
      size_t close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reading the response file from /dev/stdin blocks while the input stays open, giving a fixed
// point for the signal. The empty standard output shows that no command has begun. All three
// signals must end in the same message and status.
TEST(Cli, InterruptWhileWaiting) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int signal_number;
  };
  const Row rows[] = {
      {"standard input kept open", {"-l", "-@/dev/stdin", "arc"}, SIGINT},
      {"modifying command", {"-a", "-@/dev/stdin", "arc", "f"}, SIGINT},
      {"terminate", {"-l", "-@/dev/stdin", "arc"}, SIGTERM},
      {"hang up", {"-l", "-@/dev/stdin", "arc"}, SIGHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    dir.write("arc.ox2", archive_of({"a"}));
    dir.write("f", "data");
    const std::string before = dir.listing();
    RunOptions options;
    // Otherwise the read would meet the end of input and the program would go on instead of
    // waiting.
    options.keep_input_open = true;
    Child child(dir.path(), row.args, options);
    // An ASSERT, because a signal sent before the program is waiting would make the later checks
    // meaningless.
    ASSERT_TRUE(wait_until_blocked(child.pid()));
    child.send(row.signal_number);
    RunResult r = child.finish();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, interrupted);
    EXPECT_EQ(r.status, 1);
    // Together with status 1 this means the program caught the signal and exited by itself rather
    // than being killed by it.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(dir.listing(), before);
  }
}

// The comment prompt waits on standard input while the new archive is half written: the
// interrupt removes it and leaves the archive as it was.
TEST(Cli, InterruptDuringARewrite) {
  Scratch dir;
  const std::string bytes = archive_of({"a", "b"});
  dir.write("arc.ox2", bytes);
  RunOptions options;
  options.keep_input_open = true;
  Child child(dir.path(), {"-d", "-C", "arc", "a"}, options);
  // Waits for the prompt rather than for a sleeping process, since the prompt marks the moment
  // when the rewrite is under way.
  ASSERT_TRUE(child.wait_for_output("Enter comment. Ctrl/Z for end input.\n"));
  child.send(SIGINT);
  RunResult r = child.finish();
  EXPECT_EQ(r.err, interrupted);
  EXPECT_EQ(r.status, 1);
  // A leftover temporary file would show up here, and the next check catches an archive already
  // replaced or altered.
  EXPECT_EQ(dir.listing(), "arc.ox2\n");
  EXPECT_EQ(dir.read("arc.ox2"), bytes);
}

}  // namespace
}  // namespace ox2::test
