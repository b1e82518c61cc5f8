// Console output, tracing, the error count and the fatal path with its clean-up.
#include "base/console.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "support/capture.h"
#include "support/scratch.h"

namespace ox2 {
namespace {

using test::capture_stderr;
using test::capture_stdout;

// The console state and the settings are globals shared by every test in the process, so they are
// reset on both sides of a test: a verbose left at 1, for example, would make trace print in a
// later one.
struct ConsoleTest : ::testing::Test {
  void SetUp() override {
    reset_settings();
    reset_console_state();
  }
  void TearDown() override {
    reset_settings();
    reset_console_state();
  }
};

TEST_F(ConsoleTest, OutRepeatWritesExactlyTheCount) {
  struct Row {
    int count;
    size_t expected;
  };
  // A zero or negative count writes nothing. put_digits leans on this when a number is wider than
  // its field: width 7 less 8 digits asks for -1 fill characters.
  const Row rows[] = {{300, 300}, {128, 128}, {129, 129}, {1, 1}, {0, 0}, {-3, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    EXPECT_EQ(capture_stdout([&] { out_repeat('\b', row.count); }), std::string(row.expected, '\b'));
  }
}

TEST_F(ConsoleTest, OutAndErrGoToTheirOwnDescriptors) {
  std::string err;
  std::string out = capture_stdout([&] {
    // The captures are nested so that one run of the calls is watched on both descriptors; text
    // sent to the wrong one would turn up in the other string.
    err = capture_stderr([] {
      out_text("to out ");
      err_text("to err ");
      out_bytes("a\0b", 3);
      err_bytes("c\0d", 3);
    });
  });
  // The length 10 is given because the text holds a zero byte: seven characters from the first
  // call and three from the second. Without it the expected string would stop before the zero.
  EXPECT_EQ(out, std::string("to out a\0b", 10));
  EXPECT_EQ(err, std::string("to err c\0d", 10));
}

TEST_F(ConsoleTest, TraceOnlyWithVerbose) {
  struct Row {
    int16_t verbose;
    const char* expected;
  };
  // Verbose 3 must print the same line as 1, so the level acts here as on or off. The leading 0 of
  // 0100644 only marks an octal literal; %o prints it as 100644.
  const Row rows[] = {{0, ""}, {1, "open file a.ox2 returns -1 17 size 70000 mode 100644\n"},
                      {3, "open file a.ox2 returns -1 17 size 70000 mode 100644\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verbose);
    settings.verbose = row.verbose;
    EXPECT_EQ(capture_stdout([] {
                trace("open file %s returns %d %u size %ld mode %o\n", "a.ox2", -1, 17u, 70000L,
                      0100644u);
              }),
              row.expected);
  }
}

TEST_F(ConsoleTest, TraceKeepsLongLinesWholeAndInOrder) {
  settings.verbose = 1;
  // The name alone is 3000 characters, so a trace that cut its line at a smaller fixed size would
  // fail. The out_text calls around it show that traced text keeps its turn among the other
  // output.
  const std::string long_name(3000, 'n');
  std::string out = capture_stdout([&] {
    out_text("before\n");
    trace("found file %s\n", long_name.c_str());
    out_text("after\n");
  });
  EXPECT_EQ(out, "before\nfound file " + long_name + "\nafter\n");
}

TEST_F(ConsoleTest, ErrorsCarryTheBellAndCount) {
  std::string err = capture_stderr([] {
    note_error("Header magic error");
    note_error("x.ox2");
  });
  // note_error puts the bell in front and the line end behind by itself; callers pass the bare
  // text.
  EXPECT_EQ(err, "\aHeader magic error\n\ax.ox2\n");
  EXPECT_EQ(error_count, 2);
}

TEST_F(ConsoleTest, MessageLineHasLabelAndText) {
  struct Row {
    const char* label;
    const char* text;
    const char* expected;
  };
  // The bell in the second row belongs to the label: message_line adds only the program name, the
  // spaces and the line end.
  const Row rows[] = {
      {"Error :", "cannot make a.txt", "orvex: Error : cannot make a.txt\n"},
      {"\aError :", "No enough memory", "orvex: \aError : No enough memory\n"},
      {"Making Directory", "sub", "orvex: Making Directory sub\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(capture_stderr([&] { message_line(row.label, row.text); }), row.expected);
  }
  // A message line is not an error by itself, so a caller that wants it counted has to do that
  // separately.
  EXPECT_EQ(error_count, 0);
}

TEST_F(ConsoleTest, InputOutputFailuresNameTheFile) {
  struct Row {
    void (*report)();
    const char* out;
    const char* err;
  };
  // The file name goes to standard output and the rest of the line to standard error, hence two
  // expected texts for each report.
  const Row rows[] = {
      {io_write_failed, "a.txt", "\a -- write error\n\n"},
      {io_read_failed, "in.dat", "\a -- read error\n\n"},
  };
  // These pointers are thread_local, so they have to be set on the thread that makes the reports.
  // String literals outlive the calls.
  current_output_name = "a.txt";
  current_input_name = "in.dat";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    std::string err;
    std::string out = capture_stdout([&] { err = capture_stderr(row.report); });
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(err, row.err);
  }
  // Each report adds one to error_count and one to its own failure counter, so the two rows give
  // 2, 1 and 1.
  EXPECT_EQ(error_count, 2);
  EXPECT_EQ(read_failures, 1);
  EXPECT_EQ(write_failures, 1);
}

// fatal() ends the process: each case runs in a child (death test) and the files it leaves are
// looked at afterwards.
TEST_F(ConsoleTest, FatalCleansUpAndEndsWithStatusOne) {
  struct Row {
    const char* name;
    bool new_temp_in_use;
    bool old_archive_aside;
    const char* new_temp;  // what stands under each name before (nullptr: nothing)
    const char* archive;
    const char* old_temp;
    const char* listing_after;
    const char* archive_after;  // nullptr: no archive afterwards
  };
  const Row rows[] = {
      {"no rewrite in progress", false, false, nullptr, "old", nullptr, "arc.ox2\n", "old"},
      {"building the new archive", true, false, "partial", "old", nullptr, "arc.ox2\n", "old"},
      {"old archive set aside", true, true, "partial", nullptr, "old", "arc.ox2\n", "old"},
      {"old aside, new already in place", true, true, nullptr, "new", "old", "arc.ox2\n", "old"},
      {"old aside, copying over it", true, true, "new", "ne", "old", "arc.ox2\n", "old"},
      // The archive was being created: there is no old one to put back.
      {"created archive, new in place", true, true, nullptr, "new", nullptr, "", nullptr},
      {"replaced", false, false, nullptr, "new", nullptr, "arc.ox2\n", "new"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made inside the loop so that each row starts in a directory of its own and the listing shows
    // nothing from the row before.
    test::Scratch dir;
    if (row.new_temp != nullptr) dir.write("oxa#01.064", row.new_temp);
    if (row.archive != nullptr) dir.write("arc.ox2", row.archive);
    if (row.old_temp != nullptr) dir.write("oxb#01.064", row.old_temp);
    // The names and flags are set before EXPECT_EXIT because the child works from the globals as
    // they stand there. What it changes in memory stays in the child; only the files carry its
    // effect back.
    strcpy(settings.archive_name, (dir / "arc.ox2").c_str());
    strcpy(new_temp_name, (dir / "oxa#01.064").c_str());
    strcpy(old_temp_name, (dir / "oxb#01.064").c_str());
    new_temp_in_use = row.new_temp_in_use;
    old_archive_aside = row.old_archive_aside;
    EXPECT_EXIT(fatal("No enough memory"), ::testing::ExitedWithCode(1),
                "^orvex: \aError : No enough memory\n$");
    EXPECT_EQ(dir.listing(), row.listing_after);
    // The listing cannot tell a restored archive from a half-written one, as both are called
    // arc.ox2. The content can: in the row that starts with "ne", it must be "old" afterwards.
    if (row.archive_after != nullptr) {
      EXPECT_EQ(dir.read("arc.ox2"), row.archive_after);
    }
  }
}

TEST_F(ConsoleTest, FatalTracesItsCleanUpWithVerbose) {
  test::Scratch dir;
  dir.write("oxa#01.064", "partial");
  dir.write("oxb#01.064", "old");
  strcpy(settings.archive_name, "arc.ox2");
  strcpy(new_temp_name, "./oxa#01.064");
  strcpy(old_temp_name, "./oxb#01.064");
  new_temp_in_use = 1;
  old_archive_aside = 1;
  settings.verbose = 1;
  const std::string out_path = dir / "out.txt";
  // The child changes directory so that the traced names are short and fixed, while the test
  // process stays where it was. A failed chdir exits with 9, which the expected status 1 rejects.
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        fatal("Interrupted!");
      },
      ::testing::ExitedWithCode(1), "^orvex: \aError : Interrupted!\n$");
  // The order matters: the unfinished archive goes first, then whatever stands under the archive's
  // name, and only then does the old archive return. The other way round, the second unlink would
  // delete the archive just restored.
  EXPECT_EQ(dir.read("out.txt"),
            "unlink ./oxa#01.064\nunlink arc.ox2\nrename ./oxb#01.064 to arc.ox2\n");
  EXPECT_EQ(dir.read("arc.ox2"), "old");
  EXPECT_FALSE(dir.exists("oxa#01.064"));
  EXPECT_FALSE(dir.exists("oxb#01.064"));
}

TEST_F(ConsoleTest, InterruptRunsTheFatalPath) {
  struct Row {
    int signal_number;
  };
  const Row rows[] = {{SIGINT}, {SIGTERM}, {SIGHUP}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signal_number);
    test::Scratch dir;
    dir.write("oxa#01.064", "partial");
    strcpy(new_temp_name, (dir / "oxa#01.064").c_str());
    new_temp_in_use = 1;
    // The handler is installed only in the child, so the test process keeps its own signal
    // handling. Status 7 would show that the handler had returned.
    EXPECT_EXIT(
        {
          install_interrupt_handler();
          raise(row.signal_number);
          _exit(7);  // not reached: the handler ends the process
        },
        ::testing::ExitedWithCode(1), "^orvex: \aError : Interrupted!\n$");
    EXPECT_FALSE(dir.exists("oxa#01.064"));
  }
}

}  // namespace
}  // namespace ox2

namespace ox2 {
namespace {

// Everything a piece of work prints, written once to a file that takes both streams.
std::string both_streams(const std::function<void()>& fn) {
  char path[] = "/tmp/ox2-both-XXXXXX";
  int file = mkstemp(path);
  // The file lives on through its descriptor and vanishes when that is closed, so no name is left
  // behind.
  unlink(path);
  int out = dup(1), err = dup(2);
  // Text gathered before this call belongs to the real standard output; flushed any later it would
  // land in the file.
  flush_output();
  // Both descriptors share one open file and so one write position. The streams therefore follow
  // each other in the file as they were written, which makes their relative order comparable.
  dup2(file, 1);
  dup2(file, 2);
  fn();
  // Standard output may still hold text without a line end, which has to reach the file before
  // descriptor 1 is put back.
  flush_output();
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  std::string bytes(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
  pread(file, bytes.data(), bytes.size(), 0);
  close(file);
  return bytes;
}

// Mixes both streams, and text without a line end, so that a change of order shows. note_error and
// io_write_failed count one error each, message_line none: two in all.
void some_work() {
  out_text("name  ");
  out_text("12.3%\b\b\b\b\b");
  note_error("CRC Error");
  current_output_name = "out.txt";
  io_write_failed();
  out_text("next line\n");
  message_line("Error :", "text");
}

// A record made on another thread replays as the same bytes, in the same order, with the same
// counts, as the work done on the console itself.
TEST(ConsoleRecord, ReplaysExactlyWhatTheWorkPrinted) {
  reset_console_state();
  const std::string direct = both_streams(some_work);
  // Kept aside because the reset below clears the counters before the recorded run.
  const int16_t direct_errors = error_count;
  const int32_t direct_writes = write_failures;
  reset_console_state();
  ConsoleRecord record;
  std::thread worker([&] {
    // Recording is switched per thread, so the worker turns it on and off itself; done on the main
    // thread it would not catch the worker's output.
    record_console(&record);
    some_work();
    record_console(nullptr);
  });
  // The record is read only after the join, when the worker can no longer be writing to it.
  worker.join();
  // While recording, failures are counted in the record, so the run's counters stay at zero until
  // replay adds them.
  EXPECT_EQ(error_count, 0);
  EXPECT_EQ(write_failures, 0);
  EXPECT_EQ(both_streams([&] { replay(record); }), direct);
  EXPECT_EQ(error_count, direct_errors);
  EXPECT_EQ(write_failures, direct_writes);
  // Makes sure the comparison above is not merely zero against zero.
  EXPECT_EQ(direct_errors, 2);
  reset_console_state();
}

}  // namespace
}  // namespace ox2

namespace ox2 {
namespace {

// Data of which only the length is kept replays as that many bytes with none given, in its
// place among the console text, which stays whole.
TEST(ConsoleRecord, ForgottenDataKeepsItsLengthsAndTheTextAroundIt) {
  reset_console_state();
  ConsoleRecord record;
  record_console(&record);
  out_text("a  ");
  record_data("0123456789", 10, 7);
  out_text("12.3%\b\b\b\b\b");
  record_data("abc", 3, 9);
  note_error("after");
  // Recording ends before the replay, whose output would otherwise go into a record and not to the
  // captured streams.
  record_console(nullptr);
  record.forget_data();
  std::vector<std::pair<bool, size_t>> data;
  std::string err;
  std::string out = test::capture_stdout([&] {
    err = test::capture_stderr([&] {
      // Returning true keeps the replay going; false would drop the rest, the final error and its
      // count included.
      replay(record, [&](const char* bytes, size_t count, uint32_t) {
        data.emplace_back(bytes == nullptr, count);
        return true;
      });
    });
  });
  EXPECT_EQ(out, "a  12.3%\b\b\b\b\b");
  EXPECT_EQ(err, "\aafter\n");
  // Each recorded piece comes back as its own call, 10 bytes and then 3, and is not merged into
  // one of 13.
  EXPECT_EQ(data, (std::vector<std::pair<bool, size_t>>{{true, 10}, {true, 3}}));
  EXPECT_EQ(error_count, 1);
  reset_console_state();
}

}  // namespace
}  // namespace ox2
