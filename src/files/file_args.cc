#include "files/file_args.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "files/file_io.h"
#include "files/wildcard.h"
#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

namespace {


std::string join_path(const std::string& dir, const std::string& entry) {
  if (!dir.empty() && dir.back() == '/') return dir + entry;
  return dir + "/" + entry;
}

// The base names a scan must never offer: the new archive being built and the archive itself,
// however its name was typed.
struct OwnNames {
  std::string temp;             // base name of the new temporary archive; "" outside a rewrite
  std::string archive;          // base name of the archive in small letters with "/" separators
  std::string archive_cleaned;  // the same after the "&" replacements a listed name goes through
};

OwnNames own_names() {
  OwnNames own;
  own.temp = base_name(new_temp_name);
  std::string archive = settings.archive_name;
  fold_name(archive);
  own.archive = base_name(archive);
  own.archive_cleaned = own.archive;
  (void)clean_quietly(own.archive_cleaned);
  return own;
}

bool is_own_name(const OwnNames& own, const std::string& entry) {
  return (!own.temp.empty() && entry == own.temp) ||
         (!own.archive.empty() && (entry == own.archive || entry == own.archive_cleaned));
}

bool clean_order(const FileName& a, const FileName& b) {
  int c = compare_names(a.clean, b.clean);
  if (c != 0) return c < 0;
  return compare_names(a.disk, b.disk) < 0;  // names that differ only on disk: a fixed order
}

// --- Member selection ---------------------------------------------------------------------
//
// Selection behaves as a loop over file_args that cleans each argument in place the first time
// it is reached (printing its renaming warning then), cleans the member's name at the first
// argument, and stops at the first argument that fits. Here the arguments are cleaned in
// private copies once, plain names are found in a hash table and only patterns are matched,
// and the warnings are printed as that loop would print them.

struct SelectionKeys {
  bool built = false;
  std::string prefix;  // strip_prefix, full_path and recurse the keys were made with
  bool full = false;
  bool whole = false;
  std::unordered_map<std::string, size_t> plain;         // key -> lowest argument index
  std::vector<std::pair<size_t, std::string>> patterns;  // (index, key) in argument order
};

struct ArgsState {
  std::vector<std::string> typed;     // file_args as they stood
  std::vector<std::string> cleaned;   // each argument cleaned in place
  std::vector<std::string> warnings;  // the line each one prints when first cleaned
  size_t reached = 0;                 // arguments cleaned (and warned about) so far
  uint64_t generation = 0;            // file_args_generation when last found equal
  SelectionKeys keys;
};

// Recent contents of file_args, newest first: a command may swap in other arguments for a
// while (the test pass after adding) and back, and arguments cleaned before stay cleaned.
std::vector<ArgsState> states;
constexpr size_t states_kept = 4;

// Which arguments fitted a member of the archive at hand, while a command tallies them: by
// argument index, for patterns and for the lowest index of each plain key.
bool tallying = false;
std::vector<char> fitted;
bool slashes_warned = false;  // the last-name warnings show once per run

ArgsState& current_args() {
  // Unchanged since the last call: no need to compare the arguments again.
  if (!states.empty() && states.front().generation == settings.file_args_generation &&
      states.front().typed.size() == settings.file_args.size())
    return states.front();
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i].typed != settings.file_args) continue;
    if (i != 0)
      std::rotate(states.begin(), states.begin() + static_cast<long>(i),
                  states.begin() + static_cast<long>(i) + 1);
    states.front().generation = settings.file_args_generation;
    return states.front();
  }
  ArgsState fresh;
  fresh.generation = settings.file_args_generation;
  fresh.typed = settings.file_args;
  fresh.cleaned = settings.file_args;
  for (std::string& arg : fresh.cleaned) fresh.warnings.push_back(clean_quietly(arg));
  states.insert(states.begin(), std::move(fresh));
  if (states.size() > states_kept) states.pop_back();
  return states.front();
}

// What an argument or a member is compared by: the cleaned copy, or its base name without -r.
// Matching reads a name only up to its first NUL byte.
std::string selection_key(const std::string& cleaned_copy_of_name) {
  std::string key = settings.recurse ? cleaned_copy_of_name : base_name(cleaned_copy_of_name);
  key.resize(strlen(key.c_str()));
  return key;
}

void build_keys(ArgsState& state) {
  SelectionKeys& keys = state.keys;
  if (keys.built && keys.prefix == strip_prefix && keys.full == settings.full_path &&
      keys.whole == settings.recurse)
    return;
  keys = SelectionKeys{true, strip_prefix, settings.full_path, settings.recurse, {}, {}};
  for (size_t i = 0; i < state.cleaned.size(); ++i) {
    std::string key = selection_key(cleaned_copy(state.cleaned[i]));
    if (has_wildcards(key.c_str()))
      keys.patterns.emplace_back(i, std::move(key));
    else
      keys.plain.emplace(std::move(key), i);  // keeps the first (lowest) index of a key
  }
}

void reach_arguments(ArgsState& state, size_t last) {
  for (; state.reached <= last; ++state.reached)
    if (!state.warnings[state.reached].empty()) out_text(state.warnings[state.reached].c_str());
}

}  // namespace

namespace {

// A listing of an open folder from its start, through a descriptor of its own.
DIR* open_listing(int dir_fd) {
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  DIR* search = ::fdopendir(copy);
  if (search == nullptr) {
    ::close(copy);
    return nullptr;
  }
  ::rewinddir(search);  // the copy shares the position of earlier listings
  return search;
}

}  // namespace

namespace {

// Where a scan reads its folder from: a descriptor given, the folder opened here (and handed
// back), or else the folder's name as it is.
struct ScanSource {
  int dir_fd = -1;
  FolderRef* opened = nullptr;  // set: open `path` below `at` and hand the folder back
  int at = AT_FDCWD;
  const char* path = nullptr;
  bool follow = true;
};

DIR* open_search(const FileName& dir, const ScanSource& source) {
  if (source.opened != nullptr) {
    *source.opened = open_folder(source.at, source.path, source.follow);
    return *source.opened ? open_listing((*source.opened)->fd()) : nullptr;
  }
  return source.dir_fd >= 0 ? open_listing(source.dir_fd) : ::opendir(dir.disk.c_str());
}

NameList scan(const FileName& dir, const std::string& pattern, const ScanSource& source,
              bool as_listed, bool* unreadable) {
  std::string dir_clean = dir.clean;
  (void)clean_quietly(dir_clean);
  trace("opendir %s\n", dir_clean.c_str());
  NameList list;
  if (unreadable != nullptr) *unreadable = false;
  DIR* search = open_search(dir, source);
  if (search == nullptr) {
    // A folder that is not there holds nothing to miss; one that is there but cannot be
    // opened (no access, no descriptor left) does.
    if (unreadable != nullptr) *unreadable = errno != ENOENT && errno != ENOTDIR;
    return list;
  }
  // readdir says "no more" and "could not read" alike; errno tells them apart.
  auto next_entry = [&] {
    errno = 0;
    dirent* entry = ::readdir(search);
    if (entry == nullptr && errno != 0 && unreadable != nullptr) *unreadable = true;
    return entry;
  };
  dirent* entry = next_entry();
  if (entry == nullptr) {
    ::closedir(search);
    return list;
  }
  // Running out of memory for the first list ends the run in its own words.
  std::set_new_handler(out_of_memory);
  const char* previous = set_memory_message("not enough memory");
  size_t slots = 32;
  list.reserve(slots);
  set_memory_message(default_memory_message);
  trace("readdir %s\n", entry->d_name);
  const OwnNames own = own_names();
  for (; entry != nullptr; entry = next_entry()) {
    std::string listed = entry->d_name;
    std::string cleaned = listed;
    if (as_listed)
      fold_name(cleaned);
    else
      normalize_name(cleaned);
    if (cleaned == "." || cleaned == "..") continue;
    if (is_own_name(own, cleaned)) continue;
    FileName path{join_path(dir.disk, listed), join_path(dir_clean, cleaned)};
    if (!wild_match(base_name(path.clean).c_str(), pattern.c_str())) continue;
    if (!name_fits(path.clean) || !name_fits(path.disk)) continue;
    trace("matched %s\n", path.clean.c_str());
    if (list.size() == slots) {
      slots += 32;
      trace("realloc %d\n", static_cast<int>(slots));
      list.reserve(slots);
    }
    list.push_back(std::move(path));
  }
  ::closedir(search);
  if (!list.empty()) {
    trace("sorting %d files\n", static_cast<int>(list.size()));
    std::sort(list.begin(), list.end(), clean_order);
  }
  set_memory_message(previous);
  return list;
}

}  // namespace

NameList scan_directory(const FileName& dir, const std::string& pattern, int dir_fd,
                        bool* unreadable) {
  return scan(dir, pattern, ScanSource{dir_fd}, false, unreadable);
}

NameList scan_folder(const FileName& dir, const std::string& pattern, int at, const char* path,
                     bool follow, FolderRef& opened, bool* unreadable) {
  return scan(dir, pattern, ScanSource{-1, &opened, at, path, follow}, false, unreadable);
}

NameList scan_directory_as_listed(const FileName& dir, const std::string& pattern) {
  return scan(dir, pattern, ScanSource{}, true, nullptr);
}

void free_name_list(NameList& list) {
  trace("free %d files\n", static_cast<int>(list.size()));
  NameList().swap(list);
}

int compare_names(const std::string& a, const std::string& b) {
  size_t common = std::min(a.size(), b.size());
  int c = memcmp(a.data(), b.data(), common);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

void sort_file_args() {
  trace("sorting\n");
  std::sort(settings.file_args.begin(), settings.file_args.end(),
            [](const std::string& a, const std::string& b) { return compare_names(a, b) < 0; });
}

bool member_selected(std::string& name) {
  if (settings.file_args.empty()) return true;
  ArgsState& state = current_args();
  build_keys(state);
  reach_arguments(state, 0);
  normalize_name(name);
  const std::string key = selection_key(normalized_name);
  const size_t count = state.cleaned.size();
  size_t first = count;  // the lowest argument that fits
  if (auto hit = state.keys.plain.find(key); hit != state.keys.plain.end()) first = hit->second;
  for (const auto& [index, pattern] : state.keys.patterns) {
    if (index >= first) break;
    if (wild_match(key.c_str(), pattern.c_str())) {
      first = index;
      break;
    }
  }
  reach_arguments(state, std::min(first, count - 1));
  if (tallying && fitted.size() == count) {
    // Every pattern that fits counts, not only the first: a later one fits this member too.
    for (const auto& [index, pattern] : state.keys.patterns)
      if (!fitted[index] && wild_match(key.c_str(), pattern.c_str())) fitted[index] = 1;
    if (auto hit = state.keys.plain.find(key); hit != state.keys.plain.end()) fitted[hit->second] = 1;
  }
  return first < count;
}

void start_tally() {
  tallying = settings.names_typed && !settings.file_args.empty();
  if (!tallying) return;
  fitted.assign(settings.file_args.size(), 0);
  if (settings.recurse || slashes_warned) return;
  slashes_warned = true;
  // Without -r a member is selected by its last name alone, wherever it stands: a user who
  // typed a path hears that it may take more than that one member.
  std::string shown;
  for (const std::string& typed : settings.file_args) {
    if (typed == shown) continue;  // a name typed twice is told of once
    shown = typed;
    const std::string cleaned = cleaned_copy(typed);
    const std::string last = base_name(cleaned);
    if (cleaned.find('/') == std::string::npos || last.empty()) continue;
    const std::string warning = warning_text(typed + " selects every member named " + last +
                                             " (-r compares whole paths)\n");
    out_text(warning.c_str());
  }
}

void report_unmatched() {
  if (!tallying) return;
  tallying = false;
  ArgsState& state = current_args();
  build_keys(state);
  if (fitted.size() != state.cleaned.size()) return;
  std::string shown;
  for (size_t i = 0; i < state.cleaned.size(); ++i) {
    bool fits = fitted[i] != 0;
    if (!fits) {
      // A plain key is tallied at its lowest index, which stands for every argument of that key.
      const std::string key = selection_key(cleaned_copy(state.cleaned[i]));
      if (auto hit = state.keys.plain.find(key); hit != state.keys.plain.end())
        fits = fitted[hit->second] != 0;
    }
    if (fits || state.typed[i] == shown) continue;
    shown = state.typed[i];
    note_error((shown + " -- matches no member").c_str());
  }
}

bool member_selected(char* name) {
  std::string s = name;
  bool selected = member_selected(s);
  memcpy(name, s.data(), s.size());  // cleaning keeps the length
  return selected;
}

void reset_file_args_state() {
  states.clear();
  tallying = false;
  fitted.clear();
  slashes_warned = false;
}

}  // namespace ox2
