// Placeholder.
#include "files/file_args.h"

namespace ox2 {
NameList scan_directory(const FileName&, const std::string&) { return {}; }
void free_name_list(NameList& list) { list.clear(); }
int compare_names(const std::string& a, const std::string& b) { return a.compare(b); }
void sort_file_args() {}
bool member_selected(std::string&) { return true; }
void reset_file_args_state() {}
}  // namespace ox2
namespace ox2 {
bool member_selected(char* name) { std::string s = name; return member_selected(s); }
}  // namespace ox2
