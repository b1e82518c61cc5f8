#include "base/settings.h"

namespace ox2 {

BaseCommand command = cmd_none;
int16_t verbose = 0;
int16_t method_level = 0;
int method_choice = 1;
int16_t global_comment = 0;
bool output_dir_set = false;
std::string output_dir;
bool full_path = false;
bool move_files = false;
bool recurse = false;
bool test_after = false;
bool work_dir_set = false;
std::string work_dir;
int16_t assume_yes = 0;
bool locate_mode = false;
bool modifying = false;
char archive_name[512] = {};
std::vector<std::string> file_args;
uint64_t file_args_generation = 0;

void reset_settings() {
  command = cmd_none;
  verbose = 0;
  method_level = 0;
  method_choice = 1;
  global_comment = 0;
  output_dir_set = false;
  output_dir.clear();
  full_path = false;
  move_files = false;
  recurse = false;
  test_after = false;
  work_dir_set = false;
  work_dir.clear();
  assume_yes = 0;
  locate_mode = false;
  modifying = false;
  archive_name[0] = '\0';
  file_args.clear();
  ++file_args_generation;
}

}  // namespace ox2
