// A fresh folder per test, removed afterwards, with helpers to make and read files in it.
#pragma once
#include <cstdint>
#include <string>

namespace ox2::test {

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file (making its parent folders) and returns its full path.
  std::string write(const std::string& relative, const std::string& bytes) const;
  void mkdir(const std::string& relative) const;
  std::string read(const std::string& relative) const;  // "" when missing
  bool exists(const std::string& relative) const;
  // Sets the modification (and access) time of a file.
  void set_mtime(const std::string& relative, int64_t seconds) const;
  // Every entry below the folder, relative, sorted, directories with a trailing "/", a line
  // break in a name written as "\n".
  std::string listing() const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace ox2::test
