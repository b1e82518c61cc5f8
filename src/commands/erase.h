// The erase pass of -m after the new archive has replaced the old one.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include "files/file_io.h"
#include "files/names.h"

namespace ox2 {

// What a file on disk was when it went into the archive whole. Set by the adding command; the
// erase pass of -m removes a file only when its disk path is here and it is still that file.
struct AddedFile {
  dev_t device;
  ino_t inode;
  off_t size;
  int64_t mtime_seconds;
  int64_t mtime_nanoseconds;
  // A name as typed: the folder it was read from, and its entry there, through which it is
  // erased. nullptr for a file found by a scan (its folder is walked again by descriptors).
  FolderRef folder;
  std::string entry;
};
// The files a run of the adding command put in whole, by their disk paths.
using AddedFiles = std::map<std::string, AddedFile>;

// Erases what `argument` names (a pattern, a file, with -r a folder's tree) as far as it went
// into the archive whole and is still the file that went in (`added`); never a link, the
// archive or one of its temporary files.
void erase_files(FileName& argument, const AddedFiles& added);

}  // namespace ox2
