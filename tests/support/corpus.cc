/*
 * Lists and reads the corpus files. ADD_FAILURE marks the calling test as failed but lets it run
 * on, so callers still get an empty result.
 */
#include "support/corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/scratch.h"

namespace fs = std::filesystem;

namespace ox2::test {

std::string corpus_dir() { return OX2_CORPUS_DIR; }

std::vector<std::string> corpus_paths() {
  std::vector<std::string> paths;
  std::error_code ec;
  // With an error code a missing folder ends the loop and is reported below instead of throwing.
  for (auto it = fs::directory_iterator(corpus_dir(), ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() != ".md") paths.push_back(it->path().string());
  // Directory order is unspecified; sorting gives the same order on each machine.
  std::sort(paths.begin(), paths.end());
  if (ec || paths.empty())
    ADD_FAILURE() << "no corpus files in " << corpus_dir()
                  << (ec ? ": " + ec.message() : std::string()) << " (the repository keeps them in testdata/corpus)";
  return paths;
}

std::string corpus_file(const std::string& name) {
  std::string path = corpus_dir() + "/" + name;
  std::string bytes = read_file(path);
  if (bytes.empty()) ADD_FAILURE() << "corpus file " << path << " is missing or empty";
  return bytes;
}

}  // namespace ox2::test
