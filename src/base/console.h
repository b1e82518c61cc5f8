// Console output, tracing, the error count, the fatal path and the interrupt handler.
#pragma once
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/interrupt_cleanup.h"

namespace ox2 {

extern int16_t error_count;              // +1 per note_error; the exit status at the end
// Named by io_read_failed and io_write_failed; set by whoever moves member data, on its thread.
extern thread_local const char* current_input_name;
extern thread_local const char* current_output_name;

// Counts of io_read_failed / io_write_failed calls in the run (never reset by the commands);
// a rewrite compares them before and after copying to learn whether the new archive is whole.
extern int32_t read_failures;
extern int32_t write_failures;

// Standard output is gathered so that a line (or a percentage with its backspaces) goes out in
// one write: it is flushed at every line end, after every percentage, before anything goes to
// standard error, before standard input is read, before the process ends and before member
// data is written straight to descriptor 1. The bytes and their order are those of writing
// each piece at once.
void out_bytes(const void* data, size_t count);
void flush_output();
void out_text(const char* text);
void out_repeat(char c, int count);
void err_bytes(const void* data, size_t count);
void err_text(const char* text);
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note_error(const char* text);
// One more error, for a failure whose own line has already told the user (in its fixed form).
void count_error();
// "orvex: LABEL TEXT\n" on standard error; error_label is the label of a failure's line.
void message_line(const char* label, const char* text);
inline constexpr const char* error_label = "Error :";
[[noreturn]] void fatal(const char* text);
// A warning line's text on standard output: "warning: " then `text`.
[[nodiscard]] std::string warning_text(const std::string& text);
// What running out of memory ends the run with, on this thread: default_memory_message unless
// set otherwise; returns the text it replaces. out_of_memory() is the handler that says it.
inline constexpr const char* default_memory_message = "No enough memory";
const char* set_memory_message(const char* text);
[[noreturn]] void out_of_memory();
void io_write_failed();
void io_read_failed();
// Member data could not go to standard output because its reader has gone (a closed pipe):
// nothing more can reach it, so the run stops here, as cat and gzip -dc do, after one
// "NAME -- write error: standard output is closed" line on standard error, with the error
// count as the exit status. Never reported as damage of the archive.
[[noreturn]] void standard_output_closed();

// What console output a piece of work would have made, kept to be made later in its turn: a
// member's line worked out on another thread, or ahead of the members before it. While a
// thread records, its output, warnings, errors and failure counts go into the record instead
// of the console; replay() then makes exactly them, in the same order.
struct ConsoleRecord {
  struct Piece {
    int stream;          // 1 standard output, 2 standard error, 3 member data (see record_data),
                         // 4 member data of which only the length is kept
    size_t length;       // bytes of `bytes`, following the pieces before
    uint32_t crc_after;  // member data: the running CRC of the member's data after this piece
  };
  std::string bytes;
  std::vector<Piece> pieces;
  int errors = 0;
  int read_failures = 0;
  int write_failures = 0;
  bool empty() const { return pieces.empty() && errors == 0 && read_failures == 0 && write_failures == 0; }
  // Member data whose bytes will not be needed, only how many there were: its pieces keep
  // their lengths (stream 4, replayed with no bytes) and the bytes are let go.
  void forget_data();
  void clear() { *this = ConsoleRecord{}; }
};
// Sends this thread's console output into `record` (nullptr: to the console again).
void record_console(ConsoleRecord* record);
[[nodiscard]] ConsoleRecord* console_recording();
// Member data that goes to standard output among the console text (-p), recorded with the
// running CRC of the member's data after it. Only while recording.
void record_data(const void* data, size_t count, uint32_t crc_after);
// Makes what the record holds. Member data goes to `data` (with no bytes for data of which
// only the length was kept), which returns false to end the replay there (the rest of the
// record is then dropped, its counts included).
using DataReplay = std::function<bool(const char* bytes, size_t count, uint32_t crc_after)>;
void replay(const ConsoleRecord& record, const DataReplay& data = {});

// Installs the handler for SIGINT (and SIGTERM, SIGHUP): message, clean-up, exit status 1.
void install_interrupt_handler();

void reset_console_state();  // tests

}  // namespace ox2
