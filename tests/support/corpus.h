// The benchmark corpus kept in the repository (testdata/corpus): its files, read whole.
// A missing or empty corpus fails the calling test instead of leaving it nothing to check.
#pragma once
#include <string>
#include <vector>

namespace ox2::test {

// The corpus folder, as the build points to it.
std::string corpus_dir();

// The full paths of the corpus files (its README left out), sorted by name. A missing folder,
// or one with no file, fails the calling test and gives an empty list.
std::vector<std::string> corpus_paths();

// The bytes of one corpus file, by name. A missing or empty file fails the calling test.
std::string corpus_file(const std::string& name);

}  // namespace ox2::test
