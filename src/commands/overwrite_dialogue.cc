#include "commands/overwrite_dialogue.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/console.h"

namespace ox2 {

namespace {

constexpr size_t answer_limit = 9;  // characters of an answer line taken by one question
constexpr size_t new_name_limit = 511;

// One line from standard input: at most `limit` bytes, up to and including its line feed.
// Read a byte at a time with read(2), so that the rest of a longer line stays for the next
// question and the interrupt key ends the wait. False at the end of input with nothing read.
bool read_console_line(std::string& line, size_t limit) {
  flush_output();  // the question is on the screen before the answer is read
  line.clear();
  while (line.size() < limit) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return !line.empty();
}

}  // namespace

OverwriteDialogue::Answer OverwriteDialogue::answers_end() {
  out_text("\n");
  answers_ended_ = true;
  standing_ = -1;
  return Answer::skip_all;
}

OverwriteDialogue::Answer OverwriteDialogue::ask(const std::string& path) {
  std::string line;
  for (;;) {
    out_text(path.c_str());
    out_text("  overwrite? (Yes/No/All/SkipAll/Rename) ");
    if (!read_console_line(line, answer_limit)) return answers_end();
    switch (std::tolower(static_cast<unsigned char>(line[0]))) {
      case 'y':
        return Answer::yes;
      case 'n':
        return Answer::no;
      case 'a':
        standing_ = 1;
        return Answer::all;
      case 's':
        standing_ = -1;
        return Answer::skip_all;
      case 'r':
        return Answer::rename;
      default:
        break;
    }
  }
}

bool OverwriteDialogue::ask_new_name(std::string& typed) {
  out_text("new name: ");
  if (!read_console_line(typed, new_name_limit)) {
    (void)answers_end();
    return false;
  }
  size_t feed = typed.rfind('\n');
  if (feed != std::string::npos) typed.resize(feed);
  return true;
}

}  // namespace ox2
