// -a and -u: files go into a new archive that takes the old archive's members in one forward
// pass, the new names slotted in by name order; then the new archive replaces the old one.
#include "commands/add.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/add_member.h"
#include "commands/add_merge.h"
#include "commands/add_planner.h"
#include "commands/command_run.h"
#include "commands/extract.h"
#include "commands/member_data.h"
#include "commands/pool_runner.h"
#include "commands/rewrite.h"
#include "commands/walk.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "base/console.h"
#include "base/settings.h"
#include "base/workers.h"

namespace ox2 {

namespace {

// One run of -a or -u: the argument walk through the planner into the merge with the old
// archive; then the test pass, the replacement and the erase pass of -m.
class Addition {
 public:
  Addition(CommandRun& run, const AddOptions& options)
      : run_(run), options_(options), rewrite_(run) {}
  void run();
  Rewrite& rewrite() { return rewrite_; }

  // A member name never begins with "/" and never holds a ".." component, whatever the file's
  // path was: such parts are dropped, and the first time for an argument a warning says so.
  std::string relative_member_name(const std::string& name);
  // One regular file under its stored name, handed on to the main thread by the planner.
  void add_file(const FileName& name, const struct stat& listed, const std::string& stored,
                const SourcePlace& place, Merge& merge, Planner& planner);

 private:
  template <typename Action>
  void for_each_argument(Action action);
  void add_argument(FileName& argument, Origin origin, Merge& merge, Planner& planner);
  // The files of the run through the planner, taken in the walk's order: with `workers`, the
  // walk on a thread of its own; with none, on this one. False when the walk's thread could
  // not be started (nothing was done: the run goes on with no workers).
  bool add_files(int workers, int old_archive, Merge& merge);
  // A planned file in its turn; false when the writer stopped.
  bool take_planned(PlannedFile& p, Merge& merge);
  void test_new_archive();

  CommandRun& run_;
  const AddOptions options_;
  Rewrite rewrite_;
  // The file argument being handled, as typed, and whether the warning about the parts of its
  // member names that were dropped has been shown for it.
  std::string current_argument_;
  bool parts_warned_ = false;
  TypedFolders typed_folders_;
};

std::string Addition::relative_member_name(const std::string& name) {
  bool dropped = false;
  size_t start = 0;
  for (; start < name.size() && name[start] == '/'; ++start) dropped = true;
  std::string kept;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == "..") {
      dropped = true;
    } else if (!kept.empty()) {
      kept += '/';
      kept += part;
    } else {
      kept = part;
    }
    start = end + 1;
  }
  if (dropped && !parts_warned_) {
    parts_warned_ = true;
    std::string warning =
        warning_text("\"/\" at the start and \"..\" parts dropped from member names of " +
                     current_argument_ + "\n");
    out_text(warning.c_str());
  }
  return kept;
}

void Addition::add_file(const FileName& name, const struct stat& listed, const std::string& stored,
                        const SourcePlace& place, Merge& merge, Planner& planner) {
  if (!merge.admit(name, listed, stored)) return;
  planner.plan(name, listed, stored, place);
}

// The walk's files, each handed on to the planner as it is reached.
class AddTarget final : public WalkTarget {
 public:
  AddTarget(Addition& addition, Merge& merge, Planner& planner)
      : addition_(addition), merge_(merge), planner_(planner) {}
  bool stopped() override { return planner_.cancelled(); }
  void file(FileName& name, const struct stat& status, const SourcePlace& place) override {
    std::string stored = addition_.relative_member_name(settings.recurse ? normalized_name
                                                                         : base_name(normalized_name));
    if (stored.empty()) {
      report_missing(name);
      return;
    }
    addition_.add_file(name, status, stored, place, merge_, planner_);
  }

 private:
  Addition& addition_;
  Merge& merge_;
  Planner& planner_;
};

void Addition::add_argument(FileName& argument, Origin origin, Merge& merge, Planner& planner) {
  AddTarget target(*this, merge, planner);
  walk_argument(argument, origin, target, typed_folders_);
}

// A directory argument goes in (and is erased) as its contents, named without the directory's
// own name unless -P is given. The action learns whether it has the argument as typed or the
// pattern of a folder's contents.
template <typename Action>
void Addition::for_each_argument(Action action) {
  for (const std::string& typed : settings.file_args) {
    current_argument_ = typed;
    parts_warned_ = false;
    FileName argument = file_name(typed);
    if (is_directory(argument)) {
      strip_prefix.clear();
      FileName contents{argument.disk + "/*", argument.clean + "/*"};
      strip_prefix = normalized_name;
      action(contents, Origin::contents);
    } else {
      strip_prefix.clear();
      action(argument, Origin::typed);
    }
    strip_prefix.clear();
  }
}

bool Addition::take_planned(PlannedFile& p, Merge& merge) {
  FromWorker from(p, run_.codecs);
  merge.take(p.name, p.listed, p.stored, p.place, from);
  if (p.fd >= 0) ::close(p.fd);  // a file not taken after all
  p.fd = -1;
  return !rewrite_.failed();
}

bool Addition::add_files(int workers, int old_archive, Merge& merge) {
  const size_t descriptors = Planner::descriptors_for(workers);
  WorkerPool pool(workers);
  // A large file compressed in its turn encodes its blocks on the pool.
  PoolRunner blocks(pool, run_.codecs);
  Planner planner(pool, options_, old_archive, run_.codecs.compressor_sizes(), descriptors);
  if (rewrite_.failed()) planner.cancel();
  auto walk_arguments = [&] {
    for_each_argument([&](FileName& argument, Origin origin) {
      add_argument(argument, origin, merge, planner);
    });
  };
  if (pool.workers() == 0) {
    planner.walk(walk_arguments, [&](PlannedFile& p) { return take_planned(p, merge); });
    return true;
  }
  SideThread walker;
  if (!walker.start([&] { planner.walk(walk_arguments); })) return false;
  for (;;) {
    std::unique_ptr<PlannedFile> p = planner.take();  // what the walk printed before it, made
    if (!p->is_file) break;
    if (!take_planned(*p, merge)) {
      planner.cancel();
      planner.let_go_of_the_rest();
      break;
    }
  }
  walker.join();
  return true;
}

void Addition::test_new_archive() {
  run_.codecs.set_crc_on_input(false);
  ExtractOptions test;
  test.command = cmd_test;
  test.every_member = true;
  test.new_archive = &run_.temp;  // the new archive, before it takes the old one's place
  ExtractSession session;         // a pass of its own: no answer from before
  (void)extract_command(run_.codecs, session, test);
}

void Addition::run() {
  run_.codecs.alloc_compressor_memory();
  if (settings.file_args.empty()) return;
  // No names given: the current directory, each file under its base name.
  if (settings.file_args.size() == 1 && settings.file_args[0] == "*") {
    settings.file_args[0] = ".";
    ++settings.file_args_generation;
  }
  run_.codecs.set_crc_on_input(true);
  rewrite_.added_files().clear();
  int32_t writes = write_failures;
  int old_archive = -1;
  int new_archive = rewrite_.start(true, old_archive, options_.new_comment);
  if (new_archive < 0) return;
  {
    Merge merge(options_, rewrite_, old_archive, new_archive);
    // Trace lines tell what happens in the order it happens: with -v there are no workers.
    const int threads = settings.verbose == 0 ? thread_count() : 1;
    const int workers = threads > 1 ? threads : 0;
    if (!add_files(workers, old_archive, merge)) (void)add_files(0, old_archive, merge);
    merge.finish();
  }
  if (rewrite_.end_new_archive(new_archive, writes) == 0) {
    run_.lock.unlock();
    return;
  }

  // Errors about the files (one that could not be opened or read) do not stop the replacement,
  // but count again once it is done; the test pass starts from none.
  int16_t file_errors = error_count;
  error_count = 0;
  if (options_.test_after) test_new_archive();
  if (error_count != 0) {  // the old archive stays; the tested one is left for a look
    run_.lock.unlock();
    return;
  }
  int replaced = rewrite_.replace_archive(old_archive == -1);
  new_temp_in_use = 0;
  error_count = static_cast<int16_t>(error_count + file_errors);
  if (replaced && options_.move_files)
    for_each_argument(
        [&](FileName& argument, Origin) { erase_files(argument, rewrite_.added_files()); });
  run_.lock.unlock();
}

}  // namespace

void run_fresh(CommandRun& run) { run.codecs.alloc_compressor_memory(); }

AddedFiles run_add(CommandRun& run, const AddOptions& options) {
  Addition addition(run, options);
  addition.run();
  return std::move(addition.rewrite().added_files());
}

void reset_add_state() {
  // Every run of -a and -u owns its state, and nothing of it outlives the run.
}

}  // namespace ox2
