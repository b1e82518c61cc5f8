// One thread and many give the same result on any archive: for valid and damaged archives,
// -l, -t, -p and -x (with -y, and with typed answers over files already there) print the same
// standard output and error, end with the same status and leave the same files, at
// OX2_THREADS=1 and at 16.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "support/damaged_archives.h"
#include "support/run_ox2.h"
#include "support/scratch.h"

namespace ox2::test {
namespace {

// Every entry below `root`, never following a link: its path, its type, its mode, its data
// for a file, and its time when that came from the archive (earlier than the test: a time of
// the run itself differs between any two runs and stands as "now").
void snapshot(const std::string& root, const std::string& relative, time_t started,
              std::vector<std::string>& out) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string rel = relative.empty() ? n : relative + "/" + n;
    struct stat st {};
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    std::string line = rel + " mode " + std::to_string(st.st_mode) + " time " +
                       (st.st_mtime < started ? std::to_string(st.st_mtime) : std::string("now"));
    if (S_ISREG(st.st_mode)) line += " data " + read_file(root + "/" + rel);
    out.push_back(line);
    if (S_ISDIR(st.st_mode)) snapshot(root, rel, started, out);
  }
}

std::string tree(const std::string& root, time_t started) {
  std::vector<std::string> lines;
  snapshot(root, "", started, lines);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Removes about half of the files below `root` (the same ones for the same `rng`), so that the
// typed answers meet both files already there and names still free.
void thin_out(const std::string& root, std::mt19937_64& rng) {
  std::vector<std::string> lines;
  snapshot(root, "", 0, lines);
  for (const std::string& l : lines) {
    const size_t mode_at = l.rfind(" mode ", l.find(" time "));
    const std::string rel = l.substr(0, mode_at);
    struct stat st {};
    if (lstat((root + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) && rng() % 2 == 0)
      unlink((root + "/" + rel).c_str());
  }
}

// Answers for the overwrite questions, drawn from every kind the dialogue takes, with a typed
// name after each Rename (some of them names of other members or folders of the archive).
std::string answers(std::mt19937_64& rng) {
  static const char* const kinds[] = {"y", "n", "A", "S", "r", "Yes", "no", "x", ""};
  static const char* const renames[] = {"a/f0.txt", "b", "text.txt", "new.txt", "c/f1.txt", "sub", "zeros.bin", "random.bin", "sub/abc.txt", "empty.txt"};
  std::string text;
  const int count = static_cast<int>(rng() % 12);
  for (int i = 0; i < count; ++i) {
    const std::string kind = kinds[rng() % std::size(kinds)];
    text += kind + "\n";
    if (kind == "r") text += std::string(renames[rng() % std::size(renames)]) + "\n";
  }
  return text;
}

struct Outcome {
  std::string text;  // what the run printed and its status, then the files it left
};

Outcome run_case(const std::string& folder, const std::vector<std::string>& args,
                 const RunOptions& options) {
  RunResult r = run_ox2(folder, args, options);
  Outcome o;
  o.text = "status " + std::to_string(r.status) + " signal " + std::to_string(r.signal) +
           (r.timed_out ? " timed out" : "") + "\n--- out\n" + r.out + "--- err\n" + r.err;
  return o;
}

// Where two texts part: a few lines of each from the first byte that differs, with control
// bytes escaped (the texts hold -p's member data).
std::string first_difference(const std::string& one, const std::string& many) {
  size_t at = 0;
  while (at < one.size() && at < many.size() && one[at] == many[at]) ++at;
  const size_t from = one.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  auto excerpt = [&](const std::string& text) {
    std::string out;
    for (size_t i = start; i < text.size() && i < start + 400; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
        out += static_cast<char>(c);
      } else {
        static const char hex[] = "0123456789abcdef";
        out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
      }
    }
    return out;
  };
  return "after byte " + std::to_string(start) + "\n--- one thread:\n" + excerpt(one) +
         "\n--- sixteen:\n" + excerpt(many);
}

constexpr int shards = 8;
constexpr int cases_per_shard = 40;

class ThreadParity : public ::testing::TestWithParam<int> {};

TEST_P(ThreadParity, OneThreadAndSixteenAgree) {
  ASSERT_FALSE(damage_sources().empty());
  std::mt19937_64 rng(5000 + GetParam());
  const time_t started = time(nullptr) - 5;
  for (int i = 0; i < cases_per_shard; ++i) {
    const std::string& original = damage_sources()[rng() % damage_sources().size()];
    // A fifth of the cases keep the archive whole.
    const std::string archive = rng() % 5 == 0 ? original : mutate(original, rng);
    const std::string typed = answers(rng);
    const uint64_t thinning = rng();
    std::string seen[2];
    for (int t = 0; t < 2; ++t) {
      Scratch s;
      s.write("arc.ox2", archive);
      s.set_mtime("arc.ox2", 946684800);  // the listing's total line shows the archive's time
      s.mkdir("work");
      RunOptions options;
      options.timeout_seconds = 120;
      options.file_size_limit = 64 << 20;
      options.env = {{"OX2_THREADS", t == 0 ? "1" : "16"}};
      std::string& text = seen[t];
      for (const char* cmd : {"-l", "-t", "-p"})
        text += std::string(cmd) + "\n" + run_case(s / "work", {cmd, "../arc.ox2"}, options).text;
      text += "-x -y\n" + run_case(s / "work", {"-x", "-y", "../arc.ox2"}, options).text;
      text += tree(s / "work", started);
      // Again over part of what is there now, the questions answered as typed.
      std::mt19937_64 picks(thinning);
      thin_out(s / "work", picks);
      RunOptions asked = options;
      asked.input = typed;
      text += "-x\n" + run_case(s / "work", {"-x", "../arc.ox2"}, asked).text;
      text += tree(s / "work", started);
    }
    EXPECT_TRUE(seen[1] == seen[0]) << "shard " << GetParam() << " case " << i << ", "
                                    << first_difference(seen[0], seen[1]);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ThreadParity, ::testing::Range(0, shards));

}  // namespace
}  // namespace ox2::test
