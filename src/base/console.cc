#include "base/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"

namespace ox2 {

int16_t error_count = 0;
thread_local const char* current_input_name = "";
thread_local const char* current_output_name = "";
int32_t read_failures = 0;
int32_t write_failures = 0;

namespace {

constexpr const char* program_prefix = "orvex: ";

// Standard output waiting to be written. The length grows only after the bytes are in place
// and drops to 0 before they are written, so that the interrupt handler, flushing it, writes
// each byte at most once.
constexpr size_t out_capacity = 8192;
thread_local ConsoleRecord* recording = nullptr;

void record_piece(int stream, const void* data, size_t count) {
  if (count == 0) return;
  ConsoleRecord& r = *recording;
  if (!r.pieces.empty() && r.pieces.back().stream == stream && stream != 3)
    r.pieces.back().length += count;
  else
    r.pieces.push_back({stream, count, 0});
  r.bytes.append(static_cast<const char*>(data), count);
}
char out_buffer[out_capacity];
volatile sig_atomic_t out_length = 0;

[[noreturn]] void fatal_safe(const char* text) {
  flush_output();
  const char* parts[] = {program_prefix, "\a", error_label, " ", text, "\n"};
  for (const char* s : parts) write_all(2, s, strlen(s));
  clean_up_temporary_files();
  ::_exit(1);
}

void on_interrupt(int) { fatal_safe("Interrupted!"); }

}  // namespace

void flush_output() {
  if (recording != nullptr) return;  // a recording thread has nothing of its own to flush
  const size_t n = static_cast<size_t>(out_length);
  if (n == 0) return;
  out_length = 0;
  write_all(1, out_buffer, n);
}

void out_bytes(const void* data, size_t count) {
  if (recording != nullptr) {
    record_piece(1, data, count);
    return;
  }
  const size_t held = static_cast<size_t>(out_length);
  if (count > out_capacity - held) {
    flush_output();
    if (count >= out_capacity) {
      write_all(1, data, count);
      return;
    }
  }
  memcpy(out_buffer + out_length, data, count);
  out_length = static_cast<sig_atomic_t>(out_length + static_cast<sig_atomic_t>(count));
  if (memchr(data, '\n', count) != nullptr) flush_output();
}

void out_text(const char* text) { out_bytes(text, strlen(text)); }

void out_repeat(char c, int count) {
  char piece[128];
  memset(piece, c, sizeof piece);
  while (count > 0) {
    int n = count < 128 ? count : 128;
    out_bytes(piece, static_cast<size_t>(n));
    count -= n;
  }
}

void err_bytes(const void* data, size_t count) {
  if (recording != nullptr) {
    record_piece(2, data, count);
    return;
  }
  flush_output();
  write_all(2, data, count);
}
void err_text(const char* text) { write_all(2, text, strlen(text)); }

void trace(const char* format, ...) {
  if (settings.verbose == 0) return;
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out_bytes(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  out_bytes(big.data(), static_cast<size_t>(n));
}

void note_error(const char* text) {
  std::string line = "\a";
  line += text;
  line += '\n';
  err_bytes(line.data(), line.size());
  count_error();
}

void count_error() {
  if (recording != nullptr)
    ++recording->errors;
  else
    ++error_count;
}

void message_line(const char* label, const char* text) {
  std::string line = program_prefix;
  line += label;
  line += ' ';
  line += text;
  line += '\n';
  err_bytes(line.data(), line.size());
}

std::string warning_text(const std::string& text) { return "warning: " + text; }

void fatal(const char* text) {
  // An interrupt arriving now would print a second message and clean up twice.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  fatal_safe(text);
}

namespace {
thread_local const char* memory_message = default_memory_message;
}

const char* set_memory_message(const char* text) {
  const char* previous = memory_message;
  memory_message = text;
  return previous;
}

void out_of_memory() { fatal(memory_message); }

void io_write_failed() {
  if (recording != nullptr)
    ++recording->write_failures;
  else
    ++write_failures;
  out_text(current_output_name);
  note_error(" -- write error\n");
}

void standard_output_closed() {
  // The member's name goes where the user still sees it; the summary line would go to the
  // closed output, so the status alone says how many errors there were.
  ++write_failures;
  std::string line = "\a";
  line += current_output_name;
  line += " -- write error: standard output is closed\n";
  err_bytes(line.data(), line.size());
  const int errors = error_count + 1;
  ::_exit(errors > 255 ? 255 : errors);
}

void io_read_failed() {
  if (recording != nullptr)
    ++recording->read_failures;
  else
    ++read_failures;
  out_text(current_input_name);
  note_error(" -- read error\n");
}

void record_console(ConsoleRecord* record) { recording = record; }

ConsoleRecord* console_recording() { return recording; }

void record_data(const void* data, size_t count, uint32_t crc_after) {
  record_piece(3, data, count);
  if (count != 0) recording->pieces.back().crc_after = crc_after;
}

void ConsoleRecord::forget_data() {
  std::string kept;
  size_t at = 0;  // where the next piece's bytes start in `bytes` (length-only pieces have none)
  for (Piece& piece : pieces) {
    if (piece.stream == 4) continue;
    if (piece.stream == 3)
      piece.stream = 4;
    else
      kept.append(bytes, at, piece.length);
    at += piece.length;
  }
  bytes = std::move(kept);
}

void replay(const ConsoleRecord& record, const DataReplay& data) {
  size_t at = 0;
  for (const ConsoleRecord::Piece& piece : record.pieces) {
    const char* bytes = record.bytes.data() + at;
    if (piece.stream == 4) {
      if (data && !data(nullptr, piece.length, piece.crc_after)) return;
      continue;  // no bytes of its own in `bytes`
    }
    if (piece.stream == 3) {
      if (data && !data(bytes, piece.length, piece.crc_after)) return;
    } else if (piece.stream == 1) {
      // Line by line, so that the writes are those the pieces would have made.
      for (size_t done = 0; done < piece.length;) {
        const void* feed = memchr(bytes + done, '\n', piece.length - done);
        size_t n = feed == nullptr
                       ? piece.length - done
                       : static_cast<size_t>(static_cast<const char*>(feed) - (bytes + done)) + 1;
        out_bytes(bytes + done, n);
        done += n;
      }
    } else {
      err_bytes(bytes, piece.length);
    }
    at += piece.length;
  }
  error_count = static_cast<int16_t>(error_count + record.errors);
  read_failures += record.read_failures;
  write_failures += record.write_failures;
}

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Further interrupts wait while the handler cleans up.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A mask inherited from the parent must not keep the interrupt key from being noticed.
  sigprocmask(SIG_UNBLOCK, &action.sa_mask, nullptr);
  // A closed pipe or a file-size limit shows as a failed write, reported like any other,
  // instead of killing the process in the middle of a rewrite.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Whatever way the run ends normally, the gathered output goes out first.
  static bool registered = false;
  if (!registered) registered = std::atexit(flush_output) == 0;
}

void reset_console_state() {
  error_count = 0;
  current_input_name = "";
  current_output_name = "";
  read_failures = 0;
  write_failures = 0;
  reset_interrupt_cleanup();
}

}  // namespace ox2
