// Option letters, the default extension, response files and the exit status.
#include "frontend/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

// What one call wrote, with the two streams kept apart so that a row can demand that a message
// goes to the right one.
struct Output {
  std::string out;
  std::string err;
};

Output capture_both(const std::function<void()>& fn) {
  Output o;
  // The stderr capture runs inside the stdout capture, so `fn` runs once with both streams caught
  // and no text is attributed to the wrong one.
  o.out = test::capture_stdout([&] { o.err = test::capture_stderr(fn); });
  return o;
}

// The option state lives in globals that outlast a test, so each row starts from here. Without it
// the row "same letter twice" would see no warning, because an earlier row would already have used
// up the one that is printed.
void reset_all() {
  reset_settings();
  reset_console_state();
  reset_names_state();
  reset_cli_state();
}

// The settings that option letters change, in one comparable record.
struct Settings {
  // These are the values expected after a reset, so a row names just the fields its options
  // change. The method choice starts at 1, which lets the row "q without digits" show that a bare
  // q really sets it to 0.
  BaseCommand command = cmd_none;
  int16_t verbose = 0;
  int16_t method_level = 0;
  int method_choice = 1;
  int16_t global_comment = 0;
  bool output_dir_set = false;
  std::string output_dir;
  bool full_path = false;
  bool move_files = false;
  bool recurse = false;
  bool test_after = false;
  bool work_dir_set = false;
  std::string work_dir;
  int16_t assume_yes = 0;
  std::vector<std::string> response_files;
  int16_t errors = 0;
  // Compares each field above, so a row also fails when an option changes something it should
  // leave alone.
  bool operator==(const Settings&) const = default;
};

// Used by the test library to print a mismatch. The response files appear as a count, so two lists
// of equal length with different names print alike although they compare unequal.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
  os << "command=" << s.command << " verbose=" << s.verbose << " level=" << s.method_level
     << " choice=" << s.method_choice << " comment=" << s.global_comment << " O="
     << s.output_dir_set << "'" << s.output_dir << "' P=" << s.full_path << " m=" << s.move_files
     << " r=" << s.recurse << " t=" << s.test_after << " w=" << s.work_dir_set << "'"
     << s.work_dir << "' y=" << s.assume_yes << " @=" << s.response_files.size() << " errors="
     << s.errors;
  return os;
}

// The values are matched to the fields of Settings by position. Keep both orders the same: two
// neighbours of one type, such as move_files and recurse, would still compile when swapped.
Settings current_settings() {
  return Settings{settings.command,        settings.verbose,
                  settings.method_level,   settings.method_choice,
                  settings.global_comment, settings.output_dir_set,
                  settings.output_dir,     settings.full_path,
                  settings.move_files,     settings.recurse,
                  settings.test_after,     settings.work_dir_set,
                  settings.work_dir,       settings.assume_yes,
                  response_files,          error_count};
}

// Expected on stderr, at most once between two resets however many base commands are dropped.
const char* const duplicate_warning =
    "\aOrvex: warning: more than one base command -- tail ignored\n";

// "{dir}" in an option group stands for a scratch folder that holds a directory "Out".
std::string expand(std::string text, const std::string& dir) {
  // The search starts from the front again after each replacement, so `dir` must not contain
  // "{dir}" itself, or the loop would not end.
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST(ParseOptionGroup, SetsTheRunSettings) {
  test::Scratch scratch;
  scratch.mkdir("Out");
  const std::string d = scratch.path();
  // Far over the name limit. Both w and O must refuse it whole: one error is counted, and the
  // setting stays unset rather than holding a shortened path.
  const std::string long_name(600, 'w');
  struct Row {
    const char* name;
    // The groups of one row run in order on the same state, so a row can show what carries over
    // from one argument to the next, such as counters that go on counting.
    std::vector<std::string> groups;  // option arguments without their "-"
    Settings expected;
    std::string out;
    std::string err;
  };
  std::vector<std::string> many_files;
  // Two more than max_response_files: r0 to r127 stay, while r128 and r129 vanish without a
  // message or an error.
  for (int i = 0; i < 130; ++i) many_files.push_back("@r" + std::to_string(i));
  std::vector<std::string> first_128;
  for (int i = 0; i < 128; ++i) first_128.push_back("r" + std::to_string(i));
  // The letters k, b, e, g, q, w and O end their group. In "ka" the a is therefore no second
  // command, and in "lO{dir}/Outx" the final x belongs to the path and gives no duplicate warning.
  // A q value takes leading blanks and one sign, reads digits up to the first other character and
  // stops at the limits of int: "12abc" gives 12, "--3" gives 0. Counters add up over groups:
  // "++v+" and a later "v" give level 3 and verbose 2. A dropped second command does not stop the
  // letters after it, so "lxv" still sets verbose.
  const Row rows[] = {
      {"letters combine", {"xv"}, {.command = cmd_extract, .verbose = 1}, "", ""},
      {"every base letter", {"a"}, {.command = cmd_append}, "", ""},
      {"delete", {"d"}, {.command = cmd_delete}, "", ""},
      {"fresh", {"f"}, {.command = cmd_fresh}, "", ""},
      {"help", {"h"}, {.command = cmd_help}, "", ""},
      {"locate", {"o"}, {.command = cmd_locate}, "", ""},
      {"print", {"p"}, {.command = cmd_print}, "", ""},
      {"update", {"u"}, {.command = cmd_update}, "", ""},
      {"reserved j", {"j"}, {.command = cmd_reserved_j}, "", ""},
      {"reserved n", {"n"}, {.command = cmd_reserved_n}, "", ""},
      {"reserved =", {"="}, {.command = cmd_reserved_eq}, "", ""},
      {"reserved ^", {"^"}, {.command = cmd_reserved_caret}, "", ""},
      {"k takes the rest", {"kxyz"}, {.command = cmd_reserved_k}, "", ""},
      {"k then a base letter", {"ka"}, {.command = cmd_reserved_k}, "", ""},
      {"work dir is the rest", {"wtmp/x"}, {.work_dir_set = true, .work_dir = "tmp/x"}, "", ""},
      {"work dir as typed", {"wTmp\\X+y"}, {.work_dir_set = true, .work_dir = "Tmp\\X+y"}, "", ""},
      {"empty work dir", {"w"}, {.work_dir_set = true}, "", ""},
      {"work dir too long", {"w" + long_name}, {.errors = 1}, "", "\a" + long_name + " -- name too long\n"},
      {"q zero stores", {"q0"}, {.method_choice = 0}, "", ""},
      {"q with blanks and sign", {"q  -7"}, {.method_choice = -7}, "", ""},
      {"q with plus", {"q+3"}, {.method_choice = 3}, "", ""},
      {"q without digits", {"q"}, {.method_choice = 0}, "", ""},
      {"q with letters", {"qabc"}, {.method_choice = 0}, "", ""},
      {"q takes the rest", {"q12abc"}, {.method_choice = 12}, "", ""},
      {"q with two signs", {"q--3"}, {.method_choice = 0}, "", ""},
      {"q too big stops at the end", {"q99999999999"}, {.method_choice = INT_MAX}, "", ""},
      {"q too small", {"q-99999999999"}, {.method_choice = INT_MIN}, "", ""},
      {"q ends the group", {"q5a"}, {.method_choice = 5}, "", ""},
      {"counters", {"++v+", "CCyy", "v"}, {.verbose = 2, .method_level = 3, .global_comment = 2, .assume_yes = 2}, "", ""},
      {"flags", {"tmrP"}, {.full_path = true, .move_files = true, .recurse = true, .test_after = true}, "", ""},
      {"c and s do nothing", {"cs"}, {}, "", ""},
      {"unknown letters are ignored", {"Z!Mlz"}, {.command = cmd_listing}, "", ""},
      {"b takes the rest", {"bxyz"}, {}, "", ""},
      {"e takes the rest", {"exyz"}, {}, "", ""},
      {"g takes the rest", {"gxyz"}, {}, "", ""},
      {"P and p differ", {"Pp"}, {.command = cmd_print, .full_path = true}, "", ""},
      {"duplicate warns", {"lx"}, {.command = cmd_listing}, "", duplicate_warning},
      {"duplicate warns once", {"lx", "a"}, {.command = cmd_listing}, "", duplicate_warning},
      {"same letter twice", {"ll"}, {.command = cmd_listing}, "", duplicate_warning},
      {"modifiers after a dropped command", {"lxv"}, {.command = cmd_listing, .verbose = 1}, "", duplicate_warning},
      {"response files in order", {"@one", "@Two"}, {.response_files = {"one", "Two"}}, "", ""},
      {"at most 128 response files", many_files, {.response_files = first_128}, "", ""},
      {"output directory exists", {"O{dir}/Out"}, {.output_dir_set = true, .output_dir = d + "/Out"}, "", ""},
      {"output directory as typed", {"O{dir}/out"}, {.output_dir_set = true, .output_dir = d + "/out"},
       "Warning: output directory not exist -- " + d + "/out\n", ""},
      {"root counts as a directory", {"O/"}, {.output_dir_set = true, .output_dir = "/"}, "", ""},
      {"root with a drive", {"OC:\\"}, {.output_dir_set = true, .output_dir = "C:\\"}, "", ""},
      {"empty output directory", {"O"}, {.output_dir_set = true},
       "Warning: output directory not exist -- \n", ""},
      {"output directory renamed", {"OA+b"}, {.output_dir_set = true, .output_dir = "A+b"},
       "warning: name a+b changed to a&b\nWarning: output directory not exist -- A+b\n", ""},
      {"output directory too long", {"O" + long_name}, {.errors = 1}, "", "\a" + long_name + " -- name too long\n"},
      {"O ends the group", {"lO{dir}/Outx"}, {.command = cmd_listing, .output_dir_set = true, .output_dir = d + "/Outx"},
       "Warning: output directory not exist -- " + d + "/Outx\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_all();
    Output o = capture_both([&] {
      for (const std::string& group : row.groups) {
        // parse_option_group takes writable text, while the rows are const, so each group is
        // handed over as a fresh copy.
        std::string text = expand(group, d);
        parse_option_group(text.data());
      }
    });
    // Settings, stdout and stderr are checked together: a missing output directory is a plain
    // warning on stdout that leaves the error count at 0, whereas a name too long goes to stderr
    // and is counted.
    EXPECT_EQ(current_settings(), row.expected);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
  }
  reset_all();
}

// The reserved commands do not behave alike: n and ^ count as modifying, while j, k and = do not.
// A change to the command list needs a decision for each of them.
TEST(IsModifyingCommand, FollowsTheCommand) {
  struct Row {
    BaseCommand command;
    bool modifying;
  };
  const Row rows[] = {
      {cmd_none, false},         {cmd_append, true},    {cmd_delete, true},
      {cmd_fresh, true},         {cmd_help, false},     {cmd_reserved_j, false},
      {cmd_reserved_k, false},   {cmd_listing, false},  {cmd_reserved_n, true},
      {cmd_locate, false},       {cmd_print, false},    {cmd_test, false},
      {cmd_update, true},        {cmd_extract, false},  {cmd_reserved_eq, false},
      {cmd_reserved_caret, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    reset_settings();
    // The command is set directly, without parse_option_group, so the answer is shown to depend on
    // this setting and not on how it was reached.
    settings.command = row.command;
    EXPECT_EQ(is_modifying_command(), row.modifying);
  }
  reset_settings();
}

// The buffer holds 512 bytes with the closing zero, so 511 is the longest result: 507 letters plus
// the 4 bytes of ".ox2" fit, and 508 do not.
TEST(AddDefaultExtension, AppendsWhenTheLastPartHasNoDot) {
  const std::string fits(507, 'a');      // + ".ox2" is 511 bytes
  const std::string too_long(508, 'a');  // + ".ox2" is 512 bytes
  struct Row {
    const char* name;
    std::string input;
    bool ok;
    std::string expected;
  };
  // Only a dot after the last "/" counts. "dir.d/arc" gets the extension, but "dir.d\arc" is a
  // single part that already has a dot and stays as it is. "dir/" has an empty last part, hence
  // "dir/.ox2". The limit also holds when nothing is appended: 600 letters plus ".x" are refused.
  const Row rows[] = {
      {"plain", "arc", true, "arc.ox2"},
      {"dot in the directory only", "dir.d/arc", true, "dir.d/arc.ox2"},
      {"has an extension", "arc.old", true, "arc.old"},
      {"ends in a dot", "arc.", true, "arc."},
      {"empty", "", true, ".ox2"},
      {"a backslash is no separator", "dir.d\\arc", true, "dir.d\\arc"},
      {"deeper", "a/b.c/d", true, "a/b.c/d.ox2"},
      {"hidden name", ".arc", true, ".arc"},
      {"trailing slash", "dir/", true, "dir/.ox2"},
      {"case kept", "Dir/My Arc", true, "Dir/My Arc.ox2"},
      {"just fits", fits, true, fits + ".ox2"},
      {"with a dot, 511 bytes", std::string(507, 'b') + ".ox2", true, std::string(507, 'b') + ".ox2"},
      {"does not fit", too_long, false, ""},
      {"long with a dot", std::string(600, 'c') + ".x", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char dest[512];
    // The buffer starts without any zero byte, so the function must write the terminator itself,
    // also in the refused rows, where `dest` has to come back as an empty string.
    memset(dest, 'z', sizeof dest);
    EXPECT_EQ(add_default_extension(dest, row.input.c_str()), row.ok);
    EXPECT_EQ(std::string(dest), row.expected);
    // The string form does not refuse anything; its caller compares the length. This keeps both
    // forms on one limit, so that a name passed by one is not refused by the other.
    EXPECT_EQ(with_default_extension(row.input).size() <= max_name_length, row.ok);
  }
}

TEST(ReadResponseFile, AppendsEveryWord) {
  test::Scratch dir;
  dir.mkdir("Sub");
  // 170 words of 5 letters and a blank fill 1020 bytes; the 171st word is cut after 4 bytes
  // and left out.
  std::string big;
  std::vector<std::string> big_words;
  for (int i = 0; i < 500; ++i) {
    char word[8];
    snprintf(word, sizeof word, "f%04d", i);
    big += word;
    big += ' ';
    if (i < 170) big_words.push_back(word);
  }
  const std::string long_word(600, 'L');
  std::string small = dir.path();  // the cleaned form of the folder: small letters
  for (char& c : small) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::string exactly_1024 =
      std::string(500, 'e') + " " + std::string(500, 'f') + "\n" + std::string(20, 'g') + " z";
  const std::vector<std::string> words_1024 = {std::string(500, 'e'), std::string(500, 'f'),
                                               std::string(20, 'g'), "z"};
  struct Row {
    const char* name;
    std::string file;        // name of the response file in the folder, as typed
    std::optional<std::string> contents;  // none: the file does not exist
    std::vector<std::string> before;
    std::vector<std::string> expected;
    std::string out;
    std::string err;
    int16_t errors;
  };
  const Row rows[] = {
      {"blanks of every kind, last word without a line end", "list", "a b\tc\r\nd", {},
       {"a", "b", "c", "d"}, "", "", 0},
      {"runs of blanks", "list", "  one \n\n\t two  \r\n", {}, {"one", "two"}, "", "", 0},
      {"empty file", "list", "", {}, {}, "", "", 0},
      {"only blanks", "list", " \n\r\t ", {}, {}, "", "", 0},
      {"old entries first", "list", "b a", {"z"}, {"z", "b", "a"}, "", "", 0},
      {"words as written", "list", "Read.ME ../x *.c [ab]?", {}, {"Read.ME", "../x", "*.c", "[ab]?"},
       "", "", 0},
      {"only the first 1024 bytes", "big.lst", big, {}, big_words, "",
       "\aOrvex: warning: response file " + dir.path() + "/big.lst longer than 1024 bytes -- rest ignored\n", 1},
      {"exactly 1024 bytes", "list", exactly_1024, {}, words_1024, "", "", 0},
      {"1025 bytes: the last word runs on and is left out", "list", exactly_1024 + "y", {},
       {words_1024.begin(), words_1024.end() - 1}, "",
       "\aOrvex: warning: response file " + dir.path() + "/list longer than 1024 bytes -- rest ignored\n", 1},
      {"1025 bytes: the last word ends at the limit", "list", exactly_1024 + "\ny", {}, words_1024, "",
       "\aOrvex: warning: response file " + dir.path() + "/list longer than 1024 bytes -- rest ignored\n", 1},
      {"a zero byte separates", "list", std::string("a\0b", 3), {}, {"a", "b"}, "", "", 0},
      {"a word too long is refused", "list", "x " + long_word + " y", {}, {"x", "y"}, "",
       "\a" + long_word + " -- name too long\n", 1},
      {"opened as typed", "My.LST", "n", {}, {"n"}, "", "", 0},
      {"renaming warning, opened as typed", "a+b.lst", "n", {}, {"n"},
       "warning: name " + small + "/a+b.lst changed to " + small + "/a&b.lst\n", "", 0},
      {"missing file", "NoSuch", std::nullopt, {"k"}, {"k"},
       "Responce file " + dir.path() + "/NoSuch not found\n", "", 0},
      {"a directory is no response file", "Sub", std::nullopt, {"k"}, {"k"},
       "Responce file " + dir.path() + "/Sub not found\n", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_all();
    std::string path = dir / row.file;
    ::unlink(path.c_str());
    if (row.contents) test::write_file(path, *row.contents);
    settings.file_args = row.before;
    Output o = capture_both([&] { read_response_file(path); });
    EXPECT_EQ(settings.file_args, row.expected);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(error_count, row.errors);
  }
  reset_all();
}

// Repeats are neither merged nor sorted, and reading a file leaves nothing behind that changes the
// next reading.
TEST(ReadResponseFile, SameFileThriceGivesThreeCopies) {
  reset_all();
  test::Scratch dir;
  dir.write("list", "b\na\n");
  for (int i = 0; i < 3; ++i) read_response_file(dir / "list");
  EXPECT_EQ(settings.file_args, (std::vector<std::string>{"b", "a", "b", "a", "b", "a"}));
  reset_all();
}

TEST(ExitStatusFor, KeepsEightBits) {
  struct Row {
    int count;
    int status;
  };
  // 255 is both the largest exact count and the cap. Cut to 8 bits, 300 would read as 44, and 256
  // and -32768 as 0, which a caller takes for success.
  const Row rows[] = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 255}, {300, 255},
                      {32767, 255}, {-1, 255}, {-32768, 255}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    EXPECT_EQ(exit_status_for(row.count), row.status);
  }
}

}  // namespace
}  // namespace ox2
