// Placeholder until the front end lands: prints nothing and exits 0.
#include "frontend/cli.h"

#include <cstdlib>

#include "frontend/console.h"

namespace ox2 {

int run(int, char**) {
  install_interrupt_handler();
  show_usage();
}
void parse_option_group(char*) {}
void set_base_command(BaseCommand) {}
void read_response_file(const std::string&) {}
bool is_modifying_command() { return false; }
void add_default_extension(char dest[512], const char* name) { (void)dest; (void)name; }
void dispatch_command(BaseCommand) {}
void show_usage() { std::exit(0); }
void reset_cli_state() {}

}  // namespace ox2
