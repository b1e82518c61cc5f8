// The overwrite question on a given standard input: what each answer returns, what holds
// afterwards, and how much of the input one question takes.
#include "commands/overwrite_dialogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "base/settings.h"
#include "support/capture.h"

namespace ox2 {
namespace {

using Answer = OverwriteDialogue::Answer;

// Runs `fn` with `input` as standard input; returns what it printed.
template <typename Fn>
std::string with_input(const std::string& input, Fn fn) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(::write(pipe_ends[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  ::close(pipe_ends[1]);
  const int kept = ::dup(0);
  ::dup2(pipe_ends[0], 0);
  ::close(pipe_ends[0]);
  std::string out = test::capture_stdout([&] {
    fn();
    flush_output();
  });
  ::dup2(kept, 0);
  ::close(kept);
  return out;
}

const std::string question = "f  overwrite? (Yes/No/All/SkipAll/Rename) ";

TEST(OverwriteDialogue, AnswersAndWhatHoldsAfterThem) {
  struct Row {
    const char* why;
    std::string input;
    std::vector<Answer> answers;  // one question for each
    std::string out;
    bool overwrites_all;
    bool skips_all;
    bool ended;
  };
  const Row rows[] = {
      {"first letters in either case", "y\nN\nr\n", {Answer::yes, Answer::no, Answer::rename},
       question + question + question, false, false, false},
      {"All holds", "all\n", {Answer::all}, question, true, false, false},
      {"SkipAll holds", "S\n", {Answer::skip_all}, question, false, true, false},
      {"an unknown answer asks again", "x\n\nyes\n", {Answer::yes},
       question + question + question, false, false, false},
      {"the end of input ends the line and skips all", "", {Answer::skip_all}, question + "\n",
       false, true, true},
      // A long line gives one question its first 9 characters; the rest is the next answer.
      {"a long line answers twice", "xxxxxxxxxn\n", {Answer::no}, question + question, false,
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    reset_console_state();
    OverwriteDialogue dialogue;
    std::vector<Answer> answers;
    const std::string out = with_input(row.input, [&] {
      for (size_t k = 0; k < row.answers.size(); ++k) answers.push_back(dialogue.ask("f"));
    });
    EXPECT_EQ(answers, row.answers);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(dialogue.overwrites_all(), row.overwrites_all);
    EXPECT_EQ(dialogue.skips_all(), row.skips_all);
    EXPECT_EQ(dialogue.answers_ended(), row.ended);
  }
}

TEST(OverwriteDialogue, TheNewNameOfRename) {
  reset_console_state();
  OverwriteDialogue dialogue;
  std::string typed;
  bool given = false;
  std::string out = with_input("dir/new.txt\n", [&] { given = dialogue.ask_new_name(typed); });
  EXPECT_TRUE(given);
  EXPECT_EQ(typed, "dir/new.txt");
  EXPECT_EQ(out, "new name: ");
  EXPECT_FALSE(dialogue.skips_all());

  out = with_input("", [&] { given = dialogue.ask_new_name(typed); });
  EXPECT_FALSE(given);
  EXPECT_EQ(out, "new name: \n");
  EXPECT_TRUE(dialogue.skips_all());
  EXPECT_TRUE(dialogue.answers_ended());
}

}  // namespace
}  // namespace ox2
