#include "files/disk_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/scratch.h"

namespace ox2 {
namespace {

using test::Scratch;

// The events of the making of folders, in order: "way NAME" and "folder NAME".
class Recorder final : public DiskObserver {
 public:
  void making_way(const std::string& shown) override { events.push_back("way " + shown); }
  void making_folder(const std::string& shown) override { events.push_back("folder " + shown); }
  std::vector<std::string> events;
};

// A folder `work` to extract in, holding the archive being read, beside a folder `outside`
// that nothing may reach.
struct Setting {
  Scratch dir;
  Recorder recorder;
  DiskWriter disk{recorder};
  int archive = -1;
  Setting() {
    dir.mkdir("work");
    dir.mkdir("outside");
    dir.write("outside/secret", "keep");
    dir.write("work/arc.ox2", "archive");
    archive = ::open((dir / "work/arc.ox2").c_str(), O_RDONLY | O_CLOEXEC);
    disk.start(dir / "work", false);
    disk.remember_archive(archive);
  }
  ~Setting() {
    disk.finish();
    ::close(archive);
  }
  void link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), (dir / name).c_str()), 0) << name;
  }
};

// What extraction does with a member's path: look it up, stop at what it refuses, make the
// folders it needs, create the file anew and write it.
DiskStatus write_member(DiskWriter& disk, const std::string& path, const std::string& data) {
  const Place place = disk.member_place(path);
  LookedUp found = disk.look_up(place);
  if (found.status != DiskStatus::missing && found.status != DiskStatus::exists)
    return found.status;
  const bool replace = found.status == DiskStatus::exists;
  const DiskStatus parent = disk.make_parent(place, found);
  if (parent != DiskStatus::created) return parent;
  const int fd = DiskWriter::create(found.parent, found.leaf, replace);
  if (fd < 0) return DiskStatus::failed;
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return written ? DiskStatus::created : DiskStatus::failed;
}

TEST(DiskWriter, HostilePathsAreRefusedOrStayInsideTheFolder) {
  struct Row {
    const char* why;
    std::string path;
    DiskStatus status;
    void (*prepare)(const Setting&);
    std::string made = "";  // what a refused or failed path still made inside the folder
  };
  auto nothing = [](const Setting&) {};
  const Row rows[] = {
      {"a link at the path, to a file outside", "x", DiskStatus::refused_non_regular,
       [](const Setting& s) { s.link("../outside/secret", "work/x"); }},
      {"a dangling link creates nothing", "x", DiskStatus::refused_non_regular,
       [](const Setting& s) { s.link("../outside/new", "work/x"); }},
      {"a linked folder on the way", "link/x", DiskStatus::refused_link,
       [](const Setting& s) { s.link("../outside", "work/link"); }},
      {"a linked folder deeper on the way", "d/link/e/x", DiskStatus::refused_link,
       [](const Setting& s) {
         s.dir.mkdir("work/d");
         s.link("../../outside", "work/d/link");
       }},
      {"a file on the way", "f/x", DiskStatus::refused_link,
       [](const Setting& s) { s.dir.write("work/f", "file"); }},
      {"a folder at the path", "d", DiskStatus::refused_non_regular,
       [](const Setting& s) { s.dir.mkdir("work/d"); }},
      {"a FIFO at the path is never opened", "p", DiskStatus::refused_non_regular,
       [](const Setting& s) { ASSERT_EQ(::mkfifo((s.dir / "work/p").c_str(), 0600), 0); }},
      {"the archive being read", "arc.ox2", DiskStatus::is_archive, nothing},
      {"the archive being read, through \".\"", "./arc.ox2", DiskStatus::is_archive, nothing},
      {"the archive being read, through \"..\"", "d//../arc.ox2", DiskStatus::refused_name,
       nothing},
      {"a name beyond the folder", "d/../../x", DiskStatus::refused_name, nothing},
      {"a name far beyond the folder", "a/../../x", DiskStatus::refused_name, nothing},
      {"a name beyond a folder in place", "d/../../x", DiskStatus::refused_name,
       [](const Setting& s) { s.dir.mkdir("work/d"); }},
      {"a file in place", "old", DiskStatus::created,
       [](const Setting& s) { s.dir.write("work/old", "old"); }},
      {"a name in another encoding", "\xE9t\xE9.txt", DiskStatus::created, nothing},
      {"the longest name", std::string(255, 'n'), DiskStatus::created, nothing},
      {"a name too long", std::string(256, 'n'), DiskStatus::failed, nothing},
      {"folders made on the way", "a/./b//c.txt", DiskStatus::created, nothing},
      // Names extraction refuses before it gets here still stay inside the folder.
      {"an absolute name is made below the folder", "/etc/x", DiskStatus::created, nothing},
      {"a drive letter is a plain name", "c:x", DiskStatus::created, nothing},
      {"a backslash is a plain character", "..\\x", DiskStatus::created, nothing},
      {"\"..\" is the folder above", "..", DiskStatus::refused_non_regular, nothing},
      {"\".\" is the folder itself", ".", DiskStatus::refused_non_regular, nothing},
      {"\"a/..\" is no file name", "a/..", DiskStatus::failed, nothing, "work/a/\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Setting s;
    row.prepare(s);
    const std::string before = s.dir.listing();
    const DiskStatus status = write_member(s.disk, row.path, "payload");
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(row.status));
    EXPECT_EQ(s.dir.read("outside/secret"), "keep");
    EXPECT_EQ(s.dir.read("work/arc.ox2"), "archive");
    const std::string after = s.dir.listing();
    if (status == DiskStatus::created) {
      EXPECT_EQ(s.dir.read("work/" + row.path), "payload");  // "work//etc/x" is work/etc/x
    } else {
      std::string expected = before;
      if (!row.made.empty()) expected.insert(expected.find("work/arc.ox2\n"), row.made);
      EXPECT_EQ(after, expected);  // nothing else made, nothing changed
    }
    // Nothing outside the folder appears, whatever happened inside it.
    for (size_t p = 0, e; p < after.size(); p = e + 1) {
      e = after.find('\n', p);
      const std::string line = after.substr(p, e - p);
      if (line.rfind("work/", 0) != 0) {
        EXPECT_NE(before.find(line + "\n"), std::string::npos) << line;
      }
    }
  }
}

// Missing folders are announced the deepest first, each one whose parent is missing too after
// the way to it, and the base the user named is made as named.
TEST(DiskWriter, AnnouncesTheFoldersItMakesInTheirOrder) {
  Setting s;
  const Place place = s.disk.member_place("a/b/c.txt");
  LookedUp found = s.disk.look_up(place);
  ASSERT_EQ(static_cast<int>(found.status), static_cast<int>(DiskStatus::missing));
  ASSERT_EQ(static_cast<int>(s.disk.make_parent(place, found)),
            static_cast<int>(DiskStatus::created));
  const std::string w = s.dir / "work";
  EXPECT_EQ(s.recorder.events, (std::vector<std::string>{"way " + w + "/a/b/c.txt",
                                                          "folder " + w + "/a/b", "way " + w + "/a/b",
                                                          "folder " + w + "/a"}));
  struct stat status;
  EXPECT_EQ(::stat((w + "/a/b").c_str(), &status), 0);

  Recorder recorder;
  DiskWriter named(recorder);
  named.start(s.dir / "new/deeper", false);
  const Place inside = named.member_place("f");
  LookedUp missing = named.look_up(inside);
  ASSERT_EQ(static_cast<int>(named.make_parent(inside, missing)),
            static_cast<int>(DiskStatus::created));
  const std::string n = s.dir / "new";
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"way " + n + "/deeper/f",
                                                       "folder " + n + "/deeper",
                                                       "way " + n + "/deeper", "folder " + n}));
  EXPECT_GE(DiskWriter::create(missing.parent, missing.leaf, false), 0);
  EXPECT_TRUE(s.dir.exists("new/deeper/f"));
  named.finish();
}

// The folder a file was last looked up in is kept for the files after it. A run of members
// lands each file where a fresh writer for each of them puts it, with the same folders
// announced, whatever the kept folder is to the next one's: the same, its parent, one below
// it, one whose name only starts like it, the extraction folder itself.
TEST(DiskWriter, FilesAfterOneAnotherLandWhereEachAloneWould) {
  const std::vector<std::string> paths = {"a/b/x", "a/bc/y", "a/b/c/z", "a/w",  "q",
                                          "a/b/v", "a/b/c/d/e/u", "a/b/c/t", "a/bc/s"};
  Setting kept;
  Setting fresh;
  kept.dir.mkdir("work/a");
  fresh.dir.mkdir("work/a");
  auto relative = [](const std::vector<std::string>& events, const std::string& folder) {
    std::vector<std::string> out;
    for (std::string e : events) {
      const size_t at = e.find(folder);
      if (at != std::string::npos) e.erase(at, folder.size());
      out.push_back(e);
    }
    return out;
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(static_cast<int>(write_member(kept.disk, path, path)),
              static_cast<int>(DiskStatus::created));
    Recorder recorder;
    DiskWriter alone(recorder);
    alone.start(fresh.dir / "work", false);
    EXPECT_EQ(static_cast<int>(write_member(alone, path, path)),
              static_cast<int>(DiskStatus::created));
    alone.finish();
    fresh.recorder.events.insert(fresh.recorder.events.end(), recorder.events.begin(),
                                 recorder.events.end());
    EXPECT_EQ(kept.dir.read("work/" + path), path);
  }
  EXPECT_EQ(kept.dir.listing(), fresh.dir.listing());
  EXPECT_EQ(relative(kept.recorder.events, kept.dir / "work"),
            relative(fresh.recorder.events, fresh.dir / "work"));
}

// Once forgotten (as after a question, which may wait long), the kept folder is reached
// again: a link put in its place meanwhile is refused.
TEST(DiskWriter, AForgottenFolderIsReachedAgain) {
  Setting s;
  s.dir.mkdir("work/d");
  ASSERT_EQ(static_cast<int>(write_member(s.disk, "d/x", "x")),
            static_cast<int>(DiskStatus::created));
  s.disk.forget_folders();
  ASSERT_EQ(::rename((s.dir / "work/d").c_str(), (s.dir / "work/real").c_str()), 0);
  s.link("../outside", "work/d");
  EXPECT_EQ(static_cast<int>(write_member(s.disk, "d/y", "y")),
            static_cast<int>(DiskStatus::refused_link));
  EXPECT_FALSE(s.dir.exists("outside/y"));
  EXPECT_FALSE(s.dir.exists("work/real/y"));
}

}  // namespace
}  // namespace ox2
