// Entry point, option letters, response files, archive name and dispatch.
#pragma once
#include <string>
#include <vector>

#include "base/settings.h"

namespace ox2 {

struct CommandRun;

constexpr size_t max_response_files = 128;  // later "@" options are dropped silently
constexpr size_t response_file_bytes = 1024;  // only the start of a response file counts

// The "@" names in the order given, as typed; read_response_file reads each after the options.
extern std::vector<std::string> response_files;

int run(int argc, char** argv);  // the whole program; returns the exit status
void parse_option_group(char* text);
void set_base_command(BaseCommand value);
void read_response_file(const std::string& name);
[[nodiscard]] bool is_modifying_command();
// Copies `name` into `dest` (512 bytes) and appends ".ox2" when its last part has no ".".
// Returns false, leaving `dest` empty, when the result would not fit (callers refuse the name
// first with name_fits(); nothing is ever cut short).
bool add_default_extension(char dest[512], const char* name);
// The same on strings: `name` plus ".ox2" when the part after its last "/" holds no ".".
[[nodiscard]] std::string with_default_extension(const std::string& name);
// Runs the command on the archive named in the settings, with what the run's commands share
// (among it the overwrite answer carried from one archive of the run to the next).
void dispatch_command(BaseCommand value, CommandRun& run);
[[noreturn]] void show_usage();

// An error count as a process exit status: POSIX keeps 8 bits, so a count that would wrap
// (256 reads as 0) or a negative 16-bit count gives 255.
[[nodiscard]] int exit_status_for(int count);

void reset_cli_state();  // tests: the response-file list and the duplicate-command warning

}  // namespace ox2
