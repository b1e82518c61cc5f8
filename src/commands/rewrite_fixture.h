// A fixture for the unit tests of the commands that change archives: every setting at its
// start-of-run value, and the working directory a fresh scratch folder holding "arc.ox2".
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "archive/header_codec.h"
#include "commands/add.h"
#include "commands/command_run.h"
#include "commands/member_data.h"
#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/names.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/scratch.h"
#include "support/state.h"

namespace ox2 {

class InScratch : public test::InScratchFolder {
 protected:
  void SetUp() override {
    test::InScratchFolder::SetUp();
    strcpy(settings.archive_name, "arc.ox2");
  }

  // What the command line hands to every command of a run.
  std::unique_ptr<CommandRun> run_ = std::make_unique<CommandRun>();
};

}  // namespace ox2
