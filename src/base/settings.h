// Run settings: set by the command-line front end before a command runs, read by the commands.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ox2 {

enum BaseCommand : int16_t {
  cmd_none = 0,
  cmd_append = 1,
  cmd_delete = 3,
  cmd_fresh = 4,
  cmd_help = 5,
  cmd_reserved_j = 6,
  cmd_reserved_k = 7,
  cmd_listing = 8,
  cmd_reserved_n = 9,
  cmd_locate = 10,
  cmd_print = 11,
  cmd_test = 12,
  cmd_update = 13,
  cmd_extract = 14,
  cmd_reserved_eq = 15,
  cmd_reserved_caret = 16,
};

extern BaseCommand command;       // the one base command; read by every command
extern int16_t verbose;           // +1 per "v"; non-zero turns trace() on
extern int16_t method_level;      // +1 per "+"; read by the compressor, overwritten by -qN (N >= 2)
extern int method_choice;         // "q": 0 stores, 1 compresses, N >= 2 compresses at level -N
extern int16_t global_comment;    // +1 per "C": the rewrite asks for a new comment
extern bool output_dir_set;       // "O" was given
extern std::string output_dir;    // "O": directory for -x, as typed (used on disk)
extern bool full_path;            // "P"
extern bool move_files;           // "m"
extern bool recurse;              // "r"
extern bool test_after;           // "t"
extern bool work_dir_set;         // "w" was given
extern std::string work_dir;      // "w": directory for the temporary files, as typed
extern int16_t assume_yes;        // +1 per "y"
extern bool locate_mode;          // set by the dispatcher for -o
extern bool modifying;            // the command rewrites the archive

// The archive being worked on, after the default extension (a 512-byte buffer, as typed on
// the command line: it names a file on disk). Read by the interrupt handler, hence a plain array.
extern char archive_name[512];

// File names and patterns as typed (or as read from response files), in sorted order.
extern std::vector<std::string> file_args;
// +1 whenever file_args is changed (after the command line, and around the add command's test
// pass); member selection keeps its cleaned copies by it instead of comparing every argument.
extern uint64_t file_args_generation;

// Puts every setting back to its start-of-run value (tests).
void reset_settings();

}  // namespace ox2
