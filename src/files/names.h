// Name clean-up, path splitting, the directory test and the fixed-width name column.
#pragma once
#include <string>

namespace ox2 {

// On this host a name has two forms: the one that reaches the file system (as typed, or as a
// directory listing returned it) and the cleaned one that the archive side uses (member names,
// matching, sorting, display). Every access to the file system uses `disk`.
struct FileName {
  std::string disk;
  std::string clean;  // normalize_name() is applied to this one only
};

[[nodiscard]] inline FileName file_name(const std::string& typed) { return FileName{typed, typed}; }

extern std::string normalized_name;  // cleaned copy of the last name given to normalize_name
extern std::string strip_prefix;     // a directory argument being expanded; "" for none

constexpr size_t max_name_length = 511;  // names and paths live in 512-byte buffers

// Cleans `name` in place ("\\" to "/", small letters, "&" for characters a DOS name cannot
// hold, with a one-line warning) and leaves the copy without "./", drive and strip_prefix in
// normalized_name. Cleaning a cleaned name changes nothing and prints nothing.
void normalize_name(std::string& name);
void normalize_name(char* name);  // the same on a NUL-terminated buffer (the length never changes)

// The parts of normalize_name, for callers that must decide when (or whether) its warning shows.
// fold_name: capitals to small letters and "\\" to "/", in place.
void fold_name(std::string& name);
// fold_name and the "&" replacements in place; returns the warning line normalize_name would
// print ("" when nothing was replaced). normalized_name is left alone.
[[nodiscard]] std::string clean_quietly(std::string& name);
// The copy of a cleaned name that normalize_name leaves in normalized_name: one leading "./"
// and a drive skipped, strip_prefix and its "/" removed unless full_path is set.
[[nodiscard]] std::string cleaned_copy(const std::string& name);

[[nodiscard]] std::string base_name(const std::string& path);
[[nodiscard]] std::string dir_name(const std::string& path);
// Cleans name.clean in place; true for the root, else asks the system about name.disk.
[[nodiscard]] bool is_directory(FileName& name);
// The name in a column of 16 characters (its base name) or, with -r, 40 (the whole name).
void show_name(const std::string& name);
// Refuses a name that does not fit a 512-byte buffer: a message on standard error, one error.
[[nodiscard]] bool name_fits(const std::string& name);
// The message of a refused name, "NAME -- name too long", counted as an error.
void report_name_too_long(const std::string& name);

void reset_names_state();  // tests

}  // namespace ox2
