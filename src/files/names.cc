#include "files/names.h"

#include <sys/stat.h>

#include <cstring>

#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

std::string normalized_name;
std::string strip_prefix;

namespace {

// Characters that no DOS name can hold anywhere.
bool forbidden_anywhere(char c) { return c == '+' || c == ',' || c == '<' || c == '>' || c == '|'; }

bool ends_component(const std::string& name, size_t i) {
  return i >= name.size() || name[i] == '/';
}

}  // namespace

void fold_name(std::string& name) {
  // Plain ASCII ranges leave bytes above 0x7F alone, whatever the locale.
  for (char& c : name) {
    if (c == '\\')
      c = '/';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string clean_quietly(std::string& name) {
  fold_name(name);
  std::string warning;
  bool component_start = true;
  bool had_dot = false;  // the component already holds the one dot it may keep
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '/') {
      component_start = true;
      had_dot = false;
      continue;
    }
    bool replace = forbidden_anywhere(c);
    if (c == '.') {
      if (component_start) {
        // "." and ".." name the directory itself and its parent; any other leading dot goes.
        bool dot_or_dotdot =
            ends_component(name, i + 1) || (name[i + 1] == '.' && ends_component(name, i + 2));
        replace = !dot_or_dotdot;
      } else if (had_dot) {
        replace = true;
      } else {
        had_dot = true;
      }
    }
    component_start = false;
    if (replace) {
      if (warning.empty()) warning = warning_text("name " + name + " changed to ");
      name[i] = '&';
    }
  }
  if (!warning.empty()) warning += name + "\n";
  return warning;
}

std::string cleaned_copy(const std::string& name) {
  size_t from = 0;
  if (name.size() >= 2 && name[0] == '.' && name[1] == '/') from = 2;
  // Only small letters count as a drive, so the name must already be folded. "./c:x" moves from to
  // 2, then 4, leaving "x".
  if (name.size() >= from + 2 && name[from + 1] == ':' && name[from] >= 'a' && name[from] <= 'z')
    from += 2;
  std::string copy = name.substr(from);
  // The strict length test keeps a name equal to the prefix from becoming empty and makes the
  // index of the "/" valid.
  if (!settings.full_path && !strip_prefix.empty() && copy.size() > strip_prefix.size() &&
      copy.compare(0, strip_prefix.size(), strip_prefix) == 0 && copy[strip_prefix.size()] == '/')
    copy.erase(0, strip_prefix.size() + 1);
  return copy;
}

void normalize_name(std::string& name) {
  std::string warning = clean_quietly(name);
  if (!warning.empty()) out_text(warning.c_str());
  normalized_name = cleaned_copy(name);
}

void normalize_name(char* name) {
  std::string s = name;
  normalize_name(s);
  memcpy(name, s.data(), s.size());  // every step replaces one byte by one byte
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(FileName& name) {
  normalize_name(name.clean);
  if (normalized_name == "/") return true;  // the root, with or without a drive
  struct stat status;
  // stat follows symbolic links, so a link to a directory counts; any failure gives false.
  if (::stat(name.disk.c_str(), &status) != 0) return false;
  return (status.st_mode & 0xF000) == 0x4000;
}

void show_name(const std::string& name) {
  const int width = settings.recurse ? 40 : 16;
  std::string shown = settings.recurse ? name : base_name(name);
  if (shown.size() <= static_cast<size_t>(width)) {
    out_bytes(shown.data(), shown.size());
    out_repeat(' ', width - static_cast<int>(shown.size()));
    return;
  }
  out_text("...");
  // Three dots, the tail and three blanks fill the column: 3 + 10 + 3 = 16, or 3 + 34 + 3 = 40.
  const size_t tail = static_cast<size_t>(width - 6);
  out_bytes(shown.data() + shown.size() - tail, tail);
  out_repeat(' ', 3);
}

void report_name_too_long(const std::string& name) {
  note_error((name + " -- name too long").c_str());
}

bool name_fits(const std::string& name) {
  if (name.size() <= max_name_length) return true;
  report_name_too_long(name);
  return false;
}

void reset_names_state() {
  normalized_name.clear();
  strip_prefix.clear();
}

}  // namespace ox2
