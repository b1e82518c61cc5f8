// Expanding file arguments over directories, sorting, and selecting archive members.
#pragma once
#include <string>
#include <vector>

#include "files/file_io.h"
#include "files/names.h"

namespace ox2 {

// Paths found by a scan: `disk` is the directory as given plus the entry as listed, `clean`
// the cleaned directory plus the cleaned entry. Sorted by compare_names of `clean`.
using NameList = std::vector<FileName>;

// Entries of directory `dir` whose cleaned base name fits `pattern` (cleaned); never "." or
// "..", the archive or the new temporary archive. Empty when nothing matched.
// With `dir_fd` (a descriptor of the folder opened for reading) the entries are read through it,
// whatever `dir`'s name on disk leads to meanwhile. `unreadable`, when given, tells whether the
// folder is there but could not be opened or read to its end (what was read is returned).
[[nodiscard]] NameList scan_directory(const FileName& dir, const std::string& pattern,
                                      int dir_fd = -1, bool* unreadable = nullptr);
// scan_directory of the folder `path` below the folder open as `at` (AT_FDCWD: the current one),
// opened here, with `follow` false never through a link in its last component; `opened`
// receives the folder (nullptr when it could not be opened) for reaching the entries below it.
[[nodiscard]] NameList scan_folder(const FileName& dir, const std::string& pattern, int at,
                                   const char* path, bool follow, FolderRef& opened,
                                   bool* unreadable);
// The same for names that are used as they are listed (the archives of a wildcard archive
// name): each entry is matched in small letters with "/" separators but without the "&"
// replacements, and draws no renaming warning.
[[nodiscard]] NameList scan_directory_as_listed(const FileName& dir, const std::string& pattern);
void free_name_list(NameList& list);
// Byte-wise unsigned comparison: <0, 0 or >0.
[[nodiscard]] int compare_names(const std::string& a, const std::string& b);
void sort_file_args();
// True when the member name fits one of file_args (all names when it is empty). Cleans `name`
// in place.
[[nodiscard]] bool member_selected(std::string& name);
[[nodiscard]] bool member_selected(char* name);  // the same on a header's name buffer

// -d, -x, -t and -p tell the user of every name that selected nothing. start_tally begins
// noting, for the archive at hand, which of the typed file_args fit a member (and, without -r,
// warns once per run of each argument holding a path that its last name alone selects);
// report_unmatched then reports and counts each argument that fitted none, once.
void start_tally();
void report_unmatched();

void reset_file_args_state();  // tests

}  // namespace ox2
