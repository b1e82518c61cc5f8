// Paths resolved below an open folder through real folders only: no symbolic link is followed
// and nothing above the folder is reached, however the names on disk change meanwhile. The
// folder itself may have been reached through links (the user named it); what lies below it
// is named by an archive and is trusted no further than that.
#pragma once
#include <string>
#include <vector>

namespace ox2 {

// The "/"-separated components of a relative path; empty components and "." are dropped.
[[nodiscard]] std::vector<std::string> path_components(const std::string& rel);

// Opens the folder `rel` below the folder `root` as an O_PATH descriptor ("" opens root
// itself again). -1 with errno: ENOENT when a component is missing, ELOOP when one is a
// symbolic link, ENOTDIR when one is something other than a folder.
[[nodiscard]] int open_folder_beneath(int root, const std::string& rel);

// How far the components of `rel` below `root` exist as real folders: the number found, and
// errno-style `blocked` (ELOOP, ENOTDIR) when the first one that is not a folder is in the way
// rather than missing (0 when every missing component is simply absent).
struct FolderReach {
  size_t found = 0;
  int blocked = 0;
};
[[nodiscard]] FolderReach reach_folders_beneath(int root, const std::vector<std::string>& parts);

// Makes the folder named by parts[0..count) below root, one component after the other with
// mkdirat; a component made meanwhile by someone else is taken when it is a real folder.
// Returns the O_PATH descriptor of the last one, or -1 with errno.
[[nodiscard]] int make_folders_beneath(int root, const std::vector<std::string>& parts,
                                       size_t count);

}  // namespace ox2
