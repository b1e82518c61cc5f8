// One run of -x, -t or -p over one archive: what it settles for each member (extract.cc), for
// the walk that moves the members' data in their turn or on workers (extract_parallel.cc).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "archive/header_codec.h"
#include "base/console.h"
#include "base/settings.h"
#include "commands/extract.h"
#include "commands/member_data.h"
#include "files/disk_writer.h"

namespace ox2 {

constexpr uint16_t type_bits = 0xF000;
constexpr uint16_t regular_type = 0x8000;
constexpr uint8_t directory_flag = 0x80;

// A regular member on its way: what is settled before its data moves.
struct MemberJob {
  std::string target;  // the path the data goes to (-x), or the member's path
  int out = -1;        // the data's handle: the file (-x), 1 (-p), -1 (-t)
  Creation creation;   // -x on several threads: the file its worker creates
  bool not_created = false;  // that creation failed (reported on the member's line)
};

enum class Begun { done, moves, would_ask };

// What became of the output file of a member -x writes.
struct OutputOpened {
  enum class Outcome {
    file,             // `fd` is the file, created or to be replaced
    declined,         // not written: refused, answered no, or it could not be made (reported)
    is_archive,       // not written: the path is the archive being read
    skipped_unasked,  // not written: every existing file is to be skipped, or the answers ended
    would_ask,        // a question is due, and questions wait
    deferred,         // `creation` is left to the worker that writes the file
  };
  Outcome outcome = Outcome::declined;
  int fd = -1;
  Creation creation;
};

// Gives what -x wrote the member's time and permission bits, through the open descriptor so
// that nothing else standing at the path is touched. Failures are ignored.
void apply_attributes(int fd, const LocalHeader& h, mode_t mode);
void show_skipped(const std::string& path);

// What the disk writer does while it makes folders, shown as it happens.
class ConsoleDiskObserver final : public DiskObserver {
 public:
  void making_way(const std::string& shown) override;
  void making_folder(const std::string& shown) override;
};

class Extraction {
 public:
  Extraction(MemberCodecs& codecs, ExtractSession& session, const ExtractOptions& options);
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  ExtractResults run();

  BaseCommand command() const { return command_; }
  const ExtractOptions& options() const { return options_; }
  ExtractSession& session() { return session_; }
  MemberCodecs& codecs() { return codecs_; }
  // Only the delete pass of -x -m needs to know which members were written.
  bool records_written() const { return command_ == cmd_extract && options_.move_files; }
  void record_written(int64_t header_offset) { results_.written_offsets.push_back(header_offset); }
  bool member_written() const { return member_written_; }
  void set_member_written(bool written) { member_written_ = written; }

  // While the walk runs ahead of the members being finished: a question is not asked but
  // reported as would_ask, and (-x without -m) a file below the extraction folder is left to
  // be made by the worker that writes it.
  void set_running_ahead(bool questions_wait, bool creation_deferred) {
    questions_wait_ = questions_wait;
    creation_deferred_ = creation_deferred;
  }

  // What becomes of a selected member: a refused name, a regular member (handed to `regular`),
  // a directory member, or another kind.
  template <typename Regular>
  void handle_member(int archive, const LocalHeader& h, Regular regular);

  // Everything of a regular member before its data moves: the method, the -p banner, the -x
  // output file. `done` when the member is finished with that.
  Begun begin_regular(const LocalHeader& h, const std::string& path, MemberJob& job);
  // Everything of a regular member after its data moved, and the CRC verdict. When the
  // member's output failed, its write error (already reported and counted) is the verdict.
  void end_regular(const LocalHeader& h, const MemberJob& job, uint32_t crc,
                   bool attributes_given = false, bool output_failed = false);
  // A file whose creation was left to later: made now, in its folder at hand. False when that
  // failed (reported on the member's line).
  static bool make_deferred_file(MemberJob& job);
  // What earlier archives of the run left for one thread's decoder, decoded before it is used.
  void settle_history(Decoder& d);
  // The path write-error reports name while a member's data moves on this thread.
  void show_output(const std::string& path);

 private:
  void extract_directory(const LocalHeader& h, const std::string& path);
  OutputOpened open_output(std::string& path);
  bool make_parent(const Place& place, LookedUp& found);
  int create_file(const Place& place, LookedUp& found, bool replace);
  void trace_attributes(const std::string& target, const LocalHeader& h) const;

  MemberCodecs& codecs_;
  ExtractSession& session_;
  OverwriteDialogue& dialogue_;
  const ExtractOptions options_;
  const BaseCommand command_;
  ConsoleDiskObserver observer_;
  DiskWriter disk_{observer_};
  ExtractResults results_;
  bool member_written_ = false;   // the member handled last was written (-x only)
  bool questions_wait_ = false;
  bool creation_deferred_ = false;
  std::string output_path_shown_;
};

template <typename Regular>
void Extraction::handle_member(int archive, const LocalHeader& h, Regular regular) {
  member_written_ = false;
  trace("extract file is %s\n", h.name);
  const std::string path = h.name;
  if (command_ == cmd_extract) {
    if (name_refused(path)) {
      show_skipped(path);
      count_error();  // the member did not come out
      return;
    }
    if (!disk_.knows_archive()) disk_.remember_archive(archive);
  }
  if ((h.mode & type_bits) == regular_type) {
    regular(h, path);
    return;
  }
  if (command_ != cmd_extract) return;
  if ((h.flags & directory_flag) != 0) {
    extract_directory(h, path);
    return;
  }
  // Nothing was made for any other kind of member, so nothing at its path is changed.
  trace_attributes(path, h);
}

// The selected members of the archive, each in its turn: with `workers` threads several at
// once, the console the same as with none; with none, each on this thread as it is reached.
void extract_members(Extraction& extraction, int archive, int workers);

}  // namespace ox2
