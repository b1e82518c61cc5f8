#include "support/state.h"

#include <fcntl.h>
#include <unistd.h>

#include "archive/header_codec.h"
#include "commands/add.h"
#include "commands/extract.h"
#include "commands/member_data.h"
#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/names.h"
#include "frontend/cli.h"
#include "base/console.h"
#include "base/settings.h"

namespace ox2::test {

void reset_all_state() {
  reset_settings();
  reset_cli_state();
  reset_console_state();
  reset_header_state();
  reset_file_args_state();
  reset_names_state();
  reset_add_state();
}

void InScratchFolder::SetUp() {
  reset_all_state();
  // A descriptor leads back even if the old folder is renamed meanwhile.
  old_dir_ = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
}

// Runs before dir_ is destroyed, so the working directory is left before its removal.
void InScratchFolder::TearDown() {
  reset_all_state();
  if (old_dir_ >= 0) {
    (void)::fchdir(old_dir_);
    ::close(old_dir_);
  }
}

}  // namespace ox2::test
