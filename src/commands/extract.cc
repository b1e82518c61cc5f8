// -x writes each selected member to a file, -t decodes it without writing, -p writes its data
// to standard output between separator lines; all three end the member's line with the CRC
// verdict.
//
// -x writes below one folder, the -O folder or the current one, through the disk writer: no
// symbolic link on disk takes a member anywhere else, files are created anew (an accepted
// overwrite removes the old file first) and get their time and mode through their own
// descriptors.
#include "commands/extract.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/stamps.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"
#include "base/workers.h"
#include "commands/extraction.h"
#include "commands/member_data.h"
#include "commands/rewrite.h"
#include "commands/temp_archive.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/names.h"

namespace ox2 {

namespace {

constexpr const char* not_regular_text = " -- not a regular file, not written";
constexpr const char* blocked_text = " -- link or non-folder in its path, not written";

void refuse_member(const std::string& shown, const char* why) {
  note_error((shown + why).c_str());
}

// The file itself, in a folder at hand: a regular file standing there is removed first when
// its overwrite was accepted. -1 after reporting.
int create_in(const Descriptor& parent, const std::string& leaf, bool replace,
              const std::string& shown) {
  const int fd = DiskWriter::create(parent, leaf, replace);
  if (fd < 0) {
    message_line(error_label, shown.c_str());
    count_error();
  }
  return fd;
}

// The run's selection replaced by "*" while an extraction that takes every member runs.
class EveryMember {
 public:
  explicit EveryMember(bool active) : active_(active) {
    if (!active_) return;
    kept_ = std::exchange(settings.file_args, {"*"});
    ++settings.file_args_generation;
  }
  ~EveryMember() {
    if (!active_) return;
    settings.file_args = std::move(kept_);
    ++settings.file_args_generation;
  }
  EveryMember(const EveryMember&) = delete;
  EveryMember& operator=(const EveryMember&) = delete;

 private:
  bool active_;
  std::vector<std::string> kept_;
};

void trace_make_file(const std::string& shown) { trace("make file %s\n", shown.c_str()); }

}  // namespace

void ConsoleDiskObserver::making_way(const std::string& shown) { trace_make_file(shown); }

void ConsoleDiskObserver::making_folder(const std::string& shown) {
  message_line("Making Directory", shown.c_str());
}

void apply_attributes(int fd, const LocalHeader& h, mode_t mode) {
  // A stamp of 0 means the member has no time: the file keeps its own.
  DiskWriter::set_time_and_mode(fd, h.stamp != 0,
                                static_cast<time_t>(generic_stamp_to_unix(h.stamp)), mode);
}

void show_skipped(const std::string& path) {
  show_name(path);
  out_text("- skipped\n");
}

Extraction::Extraction(MemberCodecs& codecs, ExtractSession& session, const ExtractOptions& options)
    : codecs_(codecs),
      session_(session),
      dialogue_(session.dialogue),
      options_(options),
      command_(options.command == cmd_none ? settings.command : options.command) {}

void Extraction::trace_attributes(const std::string& target, const LocalHeader& h) const {
  if (settings.verbose == 0) return;
  trace("change attributes file %s: time ", target.c_str());
  put_stamp(h.stamp);
  trace("; mode=0%o; uid/gid = %d/%d\n", static_cast<unsigned>(h.mode), h.uid, h.gid);
}

// The folder a looked-up file goes in, made (with its parents) when it is missing. False
// after a refusal was reported; a parent that could not be made is left invalid.
bool Extraction::make_parent(const Place& place, LookedUp& found) {
  const DiskStatus status = disk_.make_parent(place, found);
  if (status != DiskStatus::refused_link && status != DiskStatus::refused_name) return true;
  refuse_member(place.shown, blocked_text);
  return false;
}

int Extraction::create_file(const Place& place, LookedUp& found, bool replace) {
  if (!make_parent(place, found)) return -1;
  return create_in(found.parent, found.leaf, replace, place.shown);
}

void Extraction::show_output(const std::string& path) {
  output_path_shown_ = path;
  current_output_name = output_path_shown_.c_str();
}

Begun Extraction::begin_regular(const LocalHeader& h, const std::string& path, MemberJob& job) {
  if (h.method != 0 && h.method != 1) {  // only the stored and the compressed method are known
    // The member cannot be checked or written: it did not come out, and the count says so.
    message_line(error_label, "Sorry, Cannot Extract this method.");
    count_error();
    return Begun::done;
  }
  job.target = path;
  if (command_ == cmd_print) {
    out_text("::::::::\n");
    out_text(path.c_str());
    out_text("\n::::::::\n");
    job.out = 1;
  } else if (command_ != cmd_extract) {
    job.out = -1;
  } else {
    OutputOpened opened = open_output(job.target);
    using Outcome = OutputOpened::Outcome;
    switch (opened.outcome) {
      case Outcome::would_ask:
        return Begun::would_ask;
      case Outcome::deferred:
        job.creation = std::move(opened.creation);
        return Begun::moves;
      case Outcome::file:
        job.out = opened.fd;
        break;
      case Outcome::declined:
      case Outcome::is_archive:
      case Outcome::skipped_unasked:
        if (dialogue_.skips_all() || opened.outcome == Outcome::is_archive) show_skipped(path);
        // Every member left unwritten because standard input ended counts as an error.
        if (opened.outcome == Outcome::skipped_unasked && dialogue_.answers_ended())
          count_error();
        return Begun::done;
    }
  }
  return Begun::moves;
}

void Extraction::end_regular(const LocalHeader& h, const MemberJob& job, uint32_t crc,
                             bool attributes_given, bool output_failed) {
  if (command_ == cmd_extract) {
    // Only the permission bits: an archive never makes a set-user-id, set-group-id or sticky
    // file. They are applied after the data, so a read-only member can still be written.
    if (!attributes_given) apply_attributes(job.out, h, h.mode & 0777);
    set_owner(job.target, h.uid, h.gid);
    if (job.out >= 0) {
      disk_.remember_flush_point(job.out);
      file_close(job.out);
    }
    member_written_ = true;
  }
  if (output_failed)
    out_text("\n");
  else if (crc == h.crc)
    out_text("CRC OK\n");
  else
    note_error("CRC Error");
  if (command_ == cmd_extract) trace_attributes(job.target, h);
}

bool Extraction::make_deferred_file(MemberJob& job) {
  if (!job.creation.pending) return true;
  job.out = DiskWriter::create(job.creation);
  if (job.out < 0) {
    message_line(error_label, job.target.c_str());
    count_error();
  }
  return job.out >= 0;
}

void Extraction::settle_history(Decoder& d) {
  if (!session_.history_owed) return;
  std::function<void(Decoder&)> owed = std::move(session_.history_owed);
  session_.history_owed = nullptr;
  owed(d);
}

// A directory member under -x: the folder its path needs below the extraction folder (a name
// without a trailing "/" makes just its parent), then that folder's time and mode.
void Extraction::extract_directory(const LocalHeader& h, const std::string& path) {
  const Place place = disk_.member_place(path);
  trace_make_file(place.shown);
  const size_t slash = path.rfind('/');
  Descriptor made = disk_.make_folders(place, slash == std::string::npos ? path.size() : slash);
  if (!made.valid()) {
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) {
      refuse_member(place.shown, blocked_text);
    } else {
      show_name(path);
      out_text(" -- directory\n");
      count_error();
    }
    trace_attributes(place.shown, h);
    return;
  }
  member_written_ = true;
  trace_attributes(place.shown, h);
  // Only a folder standing at the member's own path is changed. The owner keeps full access,
  // so that the members inside it can still be extracted after it.
  Descriptor fd = disk_.open_folder(place);
  if (!fd.valid()) return;
  apply_attributes(fd.get(), h, (h.mode & 0777) | 0700);
  set_owner(place.shown, h.uid, h.gid);
  disk_.remember_flush_point(fd.get());
}

ExtractResults Extraction::run() {
  EveryMember every(options_.every_member);
  if (command_ == cmd_test)
    put_title("Testing");
  else if (command_ == cmd_extract)
    put_title("Extract");
  int archive = options_.new_archive != nullptr ? options_.new_archive->open_new_to_test()
                                                : open_archive_or_report(settings.archive_name);
  if (archive < 0) return {};
  if (seek_global_header(archive, true) < 0) {
    file_close(archive);
    return {};
  }
  disk_.start(options_.output_dir_set ? options_.output_dir : "", options_.move_files);
  // The test pass of an adding command looks at every member: no names of the user's to tally.
  if (options_.new_archive == nullptr) start_tally();
  // Trace lines tell what happens in the order it happens: with -v there are no workers.
  const int threads = settings.verbose == 0 ? thread_count() : 1;
  extract_members(*this, archive, threads > 1 ? threads : 0);
  report_unmatched();
  file_close(archive);
  disk_.finish();
  if (records_written()) disk_.flush();
  return std::move(results_);
}

OutputOpened Extraction::open_output(std::string& path) {
  using Outcome = OutputOpened::Outcome;
  Place place = disk_.member_place(path);
  LookedUp found;
  bool replace = false;
  // A link, a folder or anything else that is not a regular file is left as it is, and so is
  // what a link or a non-folder in the path stands in front of. While every existing file is
  // skipped, a file that is not a regular one is skipped like them.
  auto refused = [&] {
    const bool other = found.status == DiskStatus::refused_non_regular;
    const bool blocked =
        found.status == DiskStatus::refused_link || found.status == DiskStatus::refused_name;
    if (other && dialogue_.skips_all() && !options_.assume_yes) return true;
    if (blocked) refuse_member(place.shown, blocked_text);
    if (other) refuse_member(place.shown, not_regular_text);
    return blocked || other;
  };
  for (;;) {
    trace("open with path file %s\n", place.shown.c_str());
    found = disk_.look_up(place);
    if (found.status == DiskStatus::missing) break;
    if (refused()) return {};
    if (found.status == DiskStatus::is_archive) return {Outcome::is_archive};
    if (options_.assume_yes) dialogue_.overwrite_all();
    if (dialogue_.skips_all()) return {Outcome::skipped_unasked};
    replace = true;
    if (dialogue_.overwrites_all()) break;
    if (questions_wait_) return {Outcome::would_ask};
    const OverwriteDialogue::Answer answer = dialogue_.ask(place.shown);
    disk_.forget_folders();  // a folder reached before the question is reached again
    if (answer == OverwriteDialogue::Answer::no) return {};
    if (answer == OverwriteDialogue::Answer::skip_all) return {Outcome::skipped_unasked};
    if (answer != OverwriteDialogue::Answer::rename) {
      // The path may have changed while the question waited: it is looked up again.
      found = disk_.look_up(place);
      if (refused()) return {};
      break;
    }
    replace = false;
    std::string line;
    if (!dialogue_.ask_new_name(line)) return {Outcome::skipped_unasked};
    if (line.empty()) return {};  // no new name given: the member is not written
    place = DiskWriter::typed_place(line);
  }
  if (creation_deferred_ && place.base == disk_.root()) {
    if (!make_parent(place, found)) return {};
    path = place.shown;
    return {Outcome::deferred, -1,
            Creation{std::move(found.parent), found.leaf, replace, true, place.rel}};
  }
  const int fd = create_file(place, found, replace);
  if (fd < 0) return {};
  path = place.shown;
  return {Outcome::file, fd};
}

bool name_refused(const std::string& name) {
  std::string path = name;
  fold_name(path);  // "\\" counts as a separator here, as the name clean-up makes it one
  if (path.empty() || path[0] == '/') return true;
  char first = path[0];
  bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (letter && path.size() >= 2 && path[1] == ':') return true;
  bool names_something = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "..") return true;
    if (!part.empty() && part != ".") names_something = true;
    start = end + 1;
  }
  return !names_something;
}

ExtractResults extract_command(MemberCodecs& codecs, ExtractSession& session,
                               const ExtractOptions& options) {
  return Extraction(codecs, session, options).run();
}

int make_parent_dirs(const std::string& path) {
  const Place place{"", path, path};
  trace_make_file(path);
  const size_t slash = path.rfind('/');
  if (slash == 0) return 0;  // above the root: nothing to make
  ConsoleDiskObserver observer;
  DiskWriter writer(observer);
  return writer.make_folders(place, slash == std::string::npos ? path.size() : slash).valid() ? 1
                                                                                              : 0;
}

int set_owner(const std::string&, uint16_t, uint16_t) { return 0; }

}  // namespace ox2
