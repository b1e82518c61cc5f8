// Entry point, option letters, response files, archive name and dispatch.
#pragma once
#include <string>

#include "frontend/settings.h"

namespace ox2 {

int run(int argc, char** argv);  // the whole program; returns the exit status
void parse_option_group(char* text);
void set_base_command(BaseCommand value);
void read_response_file(const std::string& name);
[[nodiscard]] bool is_modifying_command();
// Copies `name` into `dest` (512 bytes) and appends ".ox2" when its last part has no ".".
void add_default_extension(char dest[512], const char* name);
void dispatch_command(BaseCommand value);
[[noreturn]] void show_usage();

void reset_cli_state();  // tests

}  // namespace ox2
