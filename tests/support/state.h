// Start-of-run state for unit tests, and a fixture that runs each test in a fresh folder.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/scratch.h"

namespace ox2::test {

// Every setting, counter, buffer and cache of the program back at its start-of-run value.
void reset_all_state();

// Each test starts from reset_all_state() with a fresh scratch folder as working directory;
// the old working directory comes back afterwards.
class InScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Scratch dir_;

 private:
  int old_dir_ = -1;
};

}  // namespace ox2::test
