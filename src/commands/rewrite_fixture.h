// A fixture for the unit tests of the commands that change archives: every setting at its
// start-of-run value, and the working directory a fresh scratch folder holding "arc.ox2".
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "archive/header_codec.h"
#include "commands/add.h"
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
};

}  // namespace ox2
