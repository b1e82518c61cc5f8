// run_add called directly: which disk paths it records as having gone in whole, the set the
// erase pass of -m works from.
#include "commands/add.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/rewrite.h"
#include "commands/rewrite_fixture.h"
#include "base/console.h"
#include "base/settings.h"
#include "support/archive_builder.h"
#include "support/capture.h"

namespace ox2 {
namespace {

class AddUnit : public InScratch {
 protected:
  void SetUp() override {
    InScratch::SetUp();
    settings.command = cmd_update;
    settings.modifying = true;
  }
  static std::vector<std::string> recorded(const AddedFiles& added) {
    std::vector<std::string> keys;
    for (const auto& [path, file] : added) keys.push_back(path);
    return keys;
  }
};

TEST_F(AddUnit, RecordsTheDiskPathsOfFilesThatWentInWhole) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool recurse, newer_only;
    std::vector<std::string> recorded;
  };
  const Row rows[] = {
      {"typed names as typed", {"Keep.C", "New.c"}, false, false, {"Keep.C", "New.c"}},
      {"a directory's files as scanned", {"Sub"}, true, false, {"Sub/x.c"}},
      {"-u: a file not taken is not recorded", {"Keep.C", "New.c"}, false, true, {"New.c"}},
      {"the default folder", {"*"}, false, false, {"./Keep.C", "./New.c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.write("arc.ox2", test::build_archive(
                              {.members = {test::Member{.stamp = test::make_stamp(2030, 1, 1, 0, 0, 0),
                                                        .name = "keep.c",
                                                        .data = "member\n"}}}));
    dir_.write("Keep.C", "older file\n");
    dir_.set_mtime("Keep.C", 946684800);
    dir_.write("New.c", "new\n");
    dir_.write("Sub/x.c", "x\n");
    settings.file_args = row.args;
    settings.recurse = row.recurse;
    run_->temp.make_names("arc");
    AddOptions options;
    options.only_newer = row.newer_only;
    options.method_choice = 0;  // stored
    options.move_files = true;  // the record is what -m erases by
    AddedFiles added;
    (void)test::capture_stdout([&] { added = run_add(*run_, options); });
    EXPECT_EQ(error_count, 0);
    EXPECT_EQ(recorded(added), row.recorded);
  }
}

}  // namespace
}  // namespace ox2
