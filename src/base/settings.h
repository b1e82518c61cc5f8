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

// The run's settings, all in one place. The front end owns them: it sets them while it reads
// the command line and the response files, and the dispatcher may still adjust them for the
// command it runs; from then on the commands only read them. The settings that only one
// command uses reach that command as its arguments (see the dispatcher); those here are read
// across the layers.
struct RunSettings {
  BaseCommand command = cmd_none;  // the one base command
  int16_t verbose = 0;             // +1 per "v"; non-zero turns trace() on
  int16_t method_level = 0;        // +1 per "+": the adding command's compression effort
  int method_choice = 1;           // "q": 0 stores, 1 compresses, N >= 2 compresses at level -N
  int16_t global_comment = 0;      // +1 per "C": the rewrite asks for a new comment
  bool output_dir_set = false;     // "O" was given
  std::string output_dir;          // "O": the folder -x extracts into, as typed (used on disk)
  bool full_path = false;          // "P": member names keep a folder argument's own name
  bool move_files = false;         // "m"
  bool recurse = false;            // "r": folders are descended, names compared whole
  bool test_after = false;         // "t"
  bool work_dir_set = false;       // "w" was given
  std::string work_dir;            // "w": the folder for the temporary files, as typed
  int16_t assume_yes = 0;          // +1 per "y"
  bool modifying = false;          // the command rewrites the archive

  // The archive being worked on, after the default extension (a 512-byte buffer, as typed on
  // the command line: it names a file on disk). Read by the interrupt handler: a plain array.
  char archive_name[512] = {};

  // File names were given (on the command line or in response files): file_args is not the
  // "*" put in when none were.
  bool names_typed = false;
  // File names and patterns as typed (or as read from response files), in sorted order.
  std::vector<std::string> file_args;
  // +1 whenever file_args changes (after the command line, and around the add command's test
  // pass): member selection keeps its cleaned copies by it instead of comparing every argument.
  uint64_t file_args_generation = 0;
};

extern RunSettings settings;

// Puts every setting back to its start-of-run value (tests).
void reset_settings();

}  // namespace ox2
