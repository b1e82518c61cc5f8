// Runs one ox2 command at several thread counts, each in a fresh folder, and compares what the
// runs did: standard output, standard error, exit status, the archive and the files left.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/rewrite_helpers.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {

inline RunOptions with_threads(int n, RunOptions options = utc()) {
  options.env.emplace_back("OX2_THREADS", std::to_string(n));
  return options;
}

struct Outcome {
  int threads = 1;
  RunResult run;
  std::string archive;
  std::string listing;  // of the folder the command ran in, for -x
};

// The temporary names hold a number of the process: every run has its own.
inline std::string without_temporary_names(std::string text) {
  for (const char* prefix : {"oxa#", "oxb#"}) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
      if (at + 10 <= text.size()) text.replace(at + 4, 6, "NN.NNN");
  }
  return text;
}

// Every name below `folder`, in order, each followed by the bytes of the file it names and,
// when `times` is set, by its modification time.
inline std::string folder_listing(const std::string& folder, bool times = false) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::string all;
  for (const auto& path : paths) {
    all += path.lexically_relative(folder).string() + "\n";
    if (times) {
      struct stat status;
      if (::lstat(path.c_str(), &status) == 0)
        all += " time " + std::to_string(status.st_mtime) + "\n";
    }
    if (std::filesystem::is_regular_file(path)) all += read_file(path.string());
  }
  return all;
}

inline std::string run_folder(int threads) { return "run" + std::to_string(threads); }

// Each outcome's listing: what its run left in its folder below `scratch`.
inline void list_run_folders(std::vector<Outcome>& outcomes, const Scratch& scratch,
                             bool times = false) {
  for (Outcome& o : outcomes) o.listing = folder_listing(scratch / run_folder(o.threads), times);
}

// Every outcome against the first one's.
inline void expect_same(const std::vector<Outcome>& outcomes) {
  const Outcome& one = outcomes.front();
  // A run stopped for taking too long says nothing of its output: say so instead of diffing it.
  for (const Outcome& o : outcomes)
    ASSERT_FALSE(o.run.timed_out) << "the run at " << o.threads << " threads timed out";
  for (size_t i = 1; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    SCOPED_TRACE("threads " + std::to_string(o.threads));
    EXPECT_EQ(without_temporary_names(o.run.out), without_temporary_names(one.run.out));
    EXPECT_EQ(without_temporary_names(o.run.err), without_temporary_names(one.run.err));
    EXPECT_EQ(o.run.status, one.run.status);
    EXPECT_EQ(o.run.signal, 0);
    EXPECT_TRUE(o.archive == one.archive) << "the archives differ";
    EXPECT_EQ(o.listing, one.listing);
  }
}

// Runs `args` once per thread count, each in a fresh folder run<n> of `dir` in which `prepare`
// has put what the command needs; returns what each run made.
template <typename Prepare>
std::vector<Outcome> at_thread_counts(const std::vector<int>& counts, const Scratch& dir,
                                      const std::vector<std::string>& args, Prepare prepare,
                                      const std::string& archive = "arc.ox2",
                                      RunOptions base = utc()) {
  std::vector<Outcome> outcomes;
  for (int n : counts) {
    const std::string folder = run_folder(n);
    dir.mkdir(folder);
    prepare(folder);
    Outcome o;
    o.threads = n;
    o.run = run_ox2(dir / folder, args, with_threads(n, base));
    o.archive = dir.read(folder + "/" + archive);
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

}  // namespace ox2::test
