// A fixture for the unit tests of the commands that change archives: every setting at its
// start-of-run value, and the working directory a fresh scratch folder holding "arc.ox2".
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "archive/header_codec.h"
#include "codec/stream.h"
#include "commands/add.h"
#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/names.h"
#include "frontend/console.h"
#include "frontend/settings.h"
#include "support/scratch.h"

namespace ox2 {

class InScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_console_state();
    reset_header_state();
    reset_file_args_state();
    reset_names_state();
    reset_stream_state();
    reset_rewrite_state();
    reset_add_state();
    old_dir_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    strcpy(archive_name, "arc.ox2");
  }
  void TearDown() override {
    reset_rewrite_state();
    reset_add_state();
    if (old_dir_ >= 0) {
      (void)fchdir(old_dir_);
      close(old_dir_);
    }
  }
  test::Scratch dir_;
  int old_dir_ = -1;
};

}  // namespace ox2
