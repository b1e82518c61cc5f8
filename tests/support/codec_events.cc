/*
 * Appends codec reports to a string in the form the console would show them.
 */
#include "support/codec_events.h"

#include "base/printers.h"

namespace ox2::test {

namespace {

std::string percent(int64_t total, int64_t part) {
  char text[6];
  format_percent(total, part, text);
  return std::string(text) + "\b\b\b\b\b";
}

}  // namespace

void ConsoleText::compress_progress(uint32_t member_size, uint32_t bytes_coded) {
  text += percent(member_size, bytes_coded);
}

void ConsoleText::piece_flushed(uint32_t member_size, int64_t owed) {
  ++pieces;
  // Once nothing is owed no percentage is added, though the piece still counts.
  if (owed > 0) text += percent(member_size, static_cast<int64_t>(member_size) - owed);
}

void ConsoleText::tables_refused() {
  ++refusals;
  text += "File corrupt! ";
}

}  // namespace ox2::test
