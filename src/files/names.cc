// Placeholder.
#include "files/names.h"

namespace ox2 {
std::string normalized_name;
std::string strip_prefix;
void normalize_name(std::string& name) { normalized_name = name; }
std::string base_name(const std::string& path) { return path; }
std::string dir_name(const std::string&) { return "."; }
bool is_directory(FileName&) { return false; }
void show_name(const std::string&) {}
bool name_fits(const std::string&) { return true; }
void reset_names_state() {}
}  // namespace ox2
namespace ox2 {
void normalize_name(char* name) { std::string s = name; normalize_name(s); }
}  // namespace ox2
