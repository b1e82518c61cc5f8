#include "support/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace ox2::test {

Scratch::Scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ox2-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator.
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

Scratch::~Scratch() {
  // Errors are collected here rather than thrown, since an exception leaving a destructor ends the
  // program.
  std::error_code ec;
  // Read-only files and folders made by a test must not stop the removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string Scratch::write(const std::string& relative, const std::string& bytes) const {
  std::string full = *this / relative;
  fs::create_directories(fs::path(full).parent_path());
  write_file(full, bytes);
  return full;
}

void Scratch::mkdir(const std::string& relative) const { fs::create_directories(*this / relative); }

std::string Scratch::read(const std::string& relative) const { return read_file(*this / relative); }

bool Scratch::exists(const std::string& relative) const {
  struct stat st;
  // lstat does not follow links, so a dangling link still exists.
  return ::lstat((*this / relative).c_str(), &st) == 0;
}

void Scratch::set_mtime(const std::string& relative, int64_t seconds) const {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, (*this / relative).c_str(), times, 0);
}

std::string Scratch::listing() const {
  std::vector<std::string> names;
  for (auto& entry : fs::recursive_directory_iterator(path_)) {
    // Names as they stand: a link is listed as itself, never as what it leads to.
    std::string rel = entry.path().lexically_relative(path_).string();
    if (fs::is_directory(entry.symlink_status())) rel += "/";
    // One line per entry, even for a name that holds a line break (a hostile member's).
    for (size_t at = rel.find('\n'); at != std::string::npos; at = rel.find('\n', at + 2))
      rel.replace(at, 1, "\\n");
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  std::ostringstream out;
  for (auto& n : names) out << n << "\n";
  return out.str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened looks the same as an empty one.
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces any earlier content; the parent folder must already exist.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace ox2::test
