// The question -x asks before it overwrites a file, and the answer that holds from then on:
// "All" overwrites every later file without asking, "SkipAll" skips every one, for the rest of
// the run (every archive of a wildcard archive name included).
#pragma once
#include <cstdint>
#include <string>

namespace ox2 {

class OverwriteDialogue {
 public:
  enum class Answer { yes, no, all, skip_all, rename };

  bool overwrites_all() const { return standing_ == 1; }
  bool skips_all() const { return standing_ == -1; }
  void overwrite_all() { standing_ = 1; }
  void skip_all() { standing_ = -1; }
  // Standard input ended at a question: nothing more is asked (as SkipAll).
  bool answers_ended() const { return answers_ended_; }

  // Asks about `path` until an answer with a known first letter comes; All and SkipAll hold
  // from then on. The end of input ends the question's line and answers SkipAll.
  Answer ask(const std::string& path);
  // The name typed after "Rename", its line feed removed. False at the end of input, which
  // ends the line and answers SkipAll from then on.
  bool ask_new_name(std::string& typed);

 private:
  Answer answers_end();

  int16_t standing_ = 0;  // 0 ask, 1 overwrite all, -1 skip all
  bool answers_ended_ = false;
};

}  // namespace ox2
