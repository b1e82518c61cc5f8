// -x writes each selected member to a file, -t decodes it without writing, -p writes its data
// to standard output between separator lines; all three end the member's line with the CRC
// verdict.
//
// -x writes below one folder, the -O folder or the current one. That folder is reached as the
// user named it; every member's path below it is resolved from the folder's descriptor through
// real folders only, so that no symbolic link already on disk, or put there while the run goes
// on, takes a member anywhere else. Files are created anew (an accepted overwrite removes the old
// file first) and get their time and mode through their own descriptors.
#include "commands/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "archive/stamps.h"
#include "base/workers.h"
#include "codec/crc32.h"
#include "commands/member_data.h"
#include "commands/rewrite.h"
#include "files/beneath.h"
#include "files/disk_writer.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/names.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

int16_t overwrite_answer = 0;
std::vector<int64_t> extracted_offsets;

namespace {

ExtractOptions options;  // those of the extract_command running

constexpr uint16_t type_bits = 0xF000;
constexpr uint16_t regular_type = 0x8000;
constexpr uint8_t directory_flag = 0x80;
constexpr size_t answer_limit = 9;    // characters of an answer line taken by one question
constexpr size_t new_name_limit = 511;
constexpr int would_ask = -2;  // open_output: a question is due, and questions wait

bool member_written = false;  // extract_member wrote the member it was given (-x only)
bool output_refused = false;  // open_output declined a path because it is the open archive
// Standard input ended at a question: nothing more is asked (as SkipAll), and every member
// left unwritten for that counts as an error.
bool answers_ended = false;
bool skipped_unasked = false;  // open_output declined a path because all were to be skipped

// The output path named by write-error reports while a member's data moves.
std::string output_path_shown;

// What the disk writer does while it makes folders, shown as it happens.
class ConsoleDiskObserver final : public DiskObserver {
 public:
  void making_way(const std::string& shown) override { trace("make file %s\n", shown.c_str()); }
  void making_folder(const std::string& shown) override {
    message_line("Making Directory", shown.c_str());
  }
};

ConsoleDiskObserver disk_observer;
DiskWriter disk(disk_observer);

void refuse_member(const std::string& shown, const char* why) {
  note_error((shown + why).c_str());
}

constexpr const char* not_regular_text = " -- not a regular file, not written";
constexpr const char* blocked_text = " -- link or non-folder in its path, not written";

// The folder a looked-up file goes in, made (with its parents) when it is missing. False
// after a refusal was reported; a parent that could not be made is left invalid.
bool make_parent(const Place& place, LookedUp& found) {
  const DiskStatus status = disk.make_parent(place, found);
  if (status != DiskStatus::refused_link && status != DiskStatus::refused_name) return true;
  refuse_member(place.shown, blocked_text);
  return false;
}

// The file itself, in a folder at hand: a regular file standing there is removed first when
// its overwrite was accepted. -1 after reporting.
int create_in(const Descriptor& parent, const std::string& leaf, bool replace,
              const std::string& shown) {
  const int fd = DiskWriter::create(parent, leaf, replace);
  if (fd < 0) {
    message_line("Error :", shown.c_str());
    count_error();
  }
  return fd;
}

int create_file(const Place& place, LookedUp& found, bool replace) {
  if (!make_parent(place, found)) return -1;
  return create_in(found.parent, found.leaf, replace, place.shown);
}

bool creation_deferred = false;  // set by the walk while it runs ahead
Creation deferred;               // what open_output left to do when it returned deferred_file
constexpr int deferred_file = -3;
// One line from standard input: at most `limit` bytes, up to and including its line feed.
// Read a byte at a time with read(2), so that the rest of a longer line stays for the next
// question and the interrupt key ends the wait. False at the end of input with nothing read.
bool read_console_line(std::string& line, size_t limit) {
  flush_output();  // the question is on the screen before the answer is read
  line.clear();
  while (line.size() < limit) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return !line.empty();
}

enum class Answer { yes, no, all, skip_all, rename };

Answer answers_end() {
  out_text("\n");
  answers_ended = true;
  return Answer::skip_all;
}

// Asks until an answer with a known first letter comes. The end of input ends the question's
// line and answers "SkipAll".
Answer ask_overwrite(const std::string& path) {
  std::string line;
  for (;;) {
    out_text(path.c_str());
    out_text("  overwrite? (Yes/No/All/SkipAll/Rename) ");
    if (!read_console_line(line, answer_limit)) return answers_end();
    switch (std::tolower(static_cast<unsigned char>(line[0]))) {
      case 'y':
        return Answer::yes;
      case 'n':
        return Answer::no;
      case 'a':
        return Answer::all;
      case 's':
        return Answer::skip_all;
      case 'r':
        return Answer::rename;
      default:
        break;
    }
  }
}

// Gives what -x wrote the member's time and permission bits, through the open descriptor so
// that nothing else standing at the path is touched. Failures are ignored.
void apply_attributes(int fd, const LocalHeader& h, mode_t mode) {
  // A stamp of 0 means the member has no time: the file keeps its own.
  DiskWriter::set_time_and_mode(fd, h.stamp != 0,
                                static_cast<time_t>(generic_stamp_to_unix(h.stamp)), mode);
}

void show_skipped(const std::string& path) {
  show_name(path);
  out_text("- skipped\n");
}

void trace_attributes(const std::string& target, const LocalHeader& h) {
  if (settings.verbose == 0) return;
  trace("change attributes file %s: time ", target.c_str());
  put_stamp(h.stamp);
  trace("; mode=0%o; uid/gid = %d/%d\n", static_cast<unsigned>(h.mode), h.uid, h.gid);
}

using EntryPoint = uint32_t (*)(int in, int out, uint32_t size, const char* name);

EntryPoint entry_point(uint8_t method) {
  switch (method) {
    case 0:
      return extract_stored;
    case 1:
      return extract_compressed;
    default:
      return nullptr;
  }
}

// A regular member on its way: what is settled before its data moves.
struct MemberJob {
  EntryPoint extract = nullptr;
  std::string target;  // the path the data goes to (-x), or the member's path
  int out = -1;        // the data's handle: the file (-x), 1 (-p), -1 (-t)
  Creation creation;   // -x on several threads: the file its worker creates
  bool not_created = false;  // that creation failed (reported on the member's line)
};

enum class Begun { done, moves, would_ask };

// Set while the walk runs ahead of the members being finished: open_output then stops short
// of a question, which may only be asked once every member before it is finished.
bool questions_wait = false;

// Everything of a regular member before its data moves: the method, the -p banner, the -x
// output file. `done` when the member is finished with that.
Begun begin_regular(const LocalHeader& h, const std::string& path, MemberJob& job) {
  job.extract = entry_point(h.method);
  if (job.extract == nullptr) {
    // The member cannot be checked or written: it did not come out, and the count says so.
    message_line("Error :", "Sorry, Cannot Extract this method.");
    count_error();
    return Begun::done;
  }
  job.target = path;
  if (settings.command == cmd_print) {
    out_text("::::::::\n");
    out_text(path.c_str());
    out_text("\n::::::::\n");
    job.out = 1;
  } else if (settings.command != cmd_extract) {
    job.out = -1;
  } else {
    int out = open_output(job.target);
    if (out == would_ask) return Begun::would_ask;
    if (out == deferred_file) {
      job.creation = std::move(deferred);
      return Begun::moves;
    }
    if (out < 0) {
      if (overwrite_answer == -1 || output_refused) show_skipped(path);
      if (skipped_unasked && answers_ended) count_error();
      return Begun::done;
    }
    job.out = out;
  }
  return Begun::moves;
}

// Everything of a regular member after its data moved, and the CRC verdict. When the member's
// output failed, its write error (already reported and counted) is the verdict: the CRC of
// what came out says nothing about the archive.
void end_regular(const LocalHeader& h, const MemberJob& job, uint32_t crc,
                 bool attributes_given = false, bool output_failed = false) {
  if (settings.command == cmd_extract) {
    // Only the permission bits: an archive never makes a set-user-id, set-group-id or sticky
    // file. They are applied after the data, so a read-only member can still be written.
    if (!attributes_given) apply_attributes(job.out, h, h.mode & 0777);
    set_owner(job.target, h.uid, h.gid);
    if (job.out >= 0) {
      disk.remember_flush_point(job.out);
      file_close(job.out);
    }
    member_written = true;
  }
  if (output_failed)
    out_text("\n");
  else if (crc == h.crc)
    out_text("CRC OK\n");
  else
    note_error("CRC Error");
  if (settings.command == cmd_extract) trace_attributes(job.target, h);
}

// A regular member: its data through the method's entry point, then the CRC verdict.
// Members an earlier archive of the run decoded on workers whose bytes still stand in the
// history of one thread's decoder: decoded again, unseen, before that decoder is used next, so
// that a later archive of a wildcard name finds the history one thread leaves.
std::function<void(Decoder&)> history_owed;

void settle_history(Decoder& d) {
  if (!history_owed) return;
  std::function<void(Decoder&)> owed = std::move(history_owed);
  history_owed = nullptr;
  owed(d);
}

void extract_regular(int archive, const LocalHeader& h, const std::string& path) {
  current_input_name = settings.archive_name;
  MemberJob job;
  if (begin_regular(h, path, job) != Begun::moves) return;
  if (h.method == 1 && h.size != 0) settle_history(member_decoder());
  output_path_shown = job.target;
  current_output_name = output_path_shown.c_str();
  const int32_t writes = write_failures;
  const uint32_t crc = job.extract(archive, job.out, h.size, job.target.c_str());
  end_regular(h, job, crc, false, write_failures != writes);
}

// A directory member under -x: the folder its path needs below the extraction folder (a name
// without a trailing "/" makes just its parent), then that folder's time and mode.
void extract_directory(const LocalHeader& h, const std::string& path) {
  const Place place = disk.member_place(path);
  trace("make file %s\n", place.shown.c_str());
  const size_t slash = path.rfind('/');
  Descriptor made = disk.make_folders(place, slash == std::string::npos ? path.size() : slash);
  if (!made.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      refuse_member(place.shown, blocked_text);
    } else {
      show_name(path);
      out_text(" -- directory\n");
      count_error();
    }
    trace_attributes(place.shown, h);
    return;
  }
  member_written = true;
  trace_attributes(place.shown, h);
  // Only a folder standing at the member's own path is changed. The owner keeps full access,
  // so that the members inside it can still be extracted after it.
  Descriptor fd = disk.open_folder(place);
  if (!fd.valid()) return;
  apply_attributes(fd.get(), h, (h.mode & 0777) | 0700);
  set_owner(place.shown, h.uid, h.gid);
  disk.remember_flush_point(fd.get());
}

// What becomes of a selected member: a refused name, a regular member (handed to `regular`,
// which moves its data at once on one thread), a directory member, or another kind.
template <typename Regular>
void handle_member(int archive, const LocalHeader& h, Regular regular) {
  member_written = false;
  trace("extract file is %s\n", h.name);
  const std::string path = h.name;
  if (settings.command == cmd_extract) {
    if (name_refused(path)) {
      show_skipped(path);
      count_error();  // the member did not come out
      return;
    }
    if (!disk.knows_archive()) disk.remember_archive(archive);
  }
  if ((h.mode & type_bits) == regular_type) {
    regular(h, path);
    return;
  }
  if (settings.command != cmd_extract) return;
  if ((h.flags & directory_flag) != 0) {
    extract_directory(h, path);
    return;
  }
  // Nothing was made for any other kind of member, so nothing at its path is changed.
  trace_attributes(path, h);
}

void extract_members(int archive, bool record);

// Only the delete pass of -x -m needs to know which members were written.
bool records_written() { return settings.command == cmd_extract && options.move_files; }

// A file whose creation was left to later: made now, in its folder at hand. False when that
// failed (reported on the member's line).
bool make_deferred_file(MemberJob& job) {
  if (!job.creation.pending) return true;
  job.out = DiskWriter::create(job.creation);
  if (job.out < 0) {
    message_line("Error :", job.target.c_str());
    count_error();
  }
  return job.out >= 0;
}

constexpr uint8_t sends_own_codes =
    block_has_tables | block_has_literal_code | block_has_position_code;

// ---------------------------------------------------------------------------------------------
// Several members at once. The walk goes through the archive as on one thread, but ahead of
// the members still being worked on: what it would print for a member before the member's data
// moves is recorded, and the data moves on a worker, which records the member's line. Members
// are then finished in archive order, each one's records made in its turn, so that the console
// shows exactly what one thread shows. A question stops the walk until every member before it
// is finished. Workers read the archive where each member stands (pread), so they see what the
// one-thread decoder sees, past a member's end included.

constexpr size_t pending_per_worker = 64;       // members in flight, per worker
// Members go to the workers in batches, so that a worker's wake-up pays for enough work.
constexpr size_t batch_members = 32;
constexpr uint64_t batch_bytes = 256 * 1024;
constexpr uint32_t print_member_limit = 4u << 20;  // -p keeps a member's output until its turn
constexpr uint64_t print_bytes_limit = 32u << 20;  // and no more than this in all

// Each worker's decoder, on the heap (about 150 KiB), made on first use.
thread_local std::unique_ptr<Decoder> worker_decoder;

Decoder& decoder_of_this_worker() {
  if (!worker_decoder) {
    worker_decoder = std::make_unique<Decoder>();
    reset_decoder(*worker_decoder);
    worker_decoder->stop_before_start = true;  // such a member is decoded again in its turn
  }
  return *worker_decoder;
}

// The archive as the walk reads its headers: 64 KiB at a time with pread, from a position of
// its own, so that a header costs no system call of its own and the descriptor's position,
// which nobody else uses meanwhile, never moves.
class ArchiveWalk final : public HeaderInput {
 public:
  ArchiveWalk(int fd, int64_t position) : fd_(fd), position_(position) {}
  int64_t tell() const { return position_; }
  void seek(int64_t position) { position_ = position; }
  size_t read(void* buffer, size_t count) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
      if (position_ < start_ || position_ >= start_ + static_cast<int64_t>(held_)) {
        if (!fill()) break;
      }
      const size_t at = static_cast<size_t>(position_ - start_);
      const size_t n = std::min(count - done, held_ - at);
      std::memcpy(out + done, bytes_ + at, n);
      done += n;
      position_ += static_cast<int64_t>(n);
    }
    return done;
  }

 private:
  bool fill() {
    start_ = position_;
    held_ = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, bytes_, sizeof bytes_, start_);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) held_ = static_cast<size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  int64_t position_;
  int64_t start_ = 0;
  size_t held_ = 0;
  uint8_t bytes_[64 * 1024];
};

// A method-1 member decoded on a worker, by where its data stands.
struct Decoded {
  int64_t data_offset = -1;
  uint32_t size = 0;
};

struct Pending {
  ConsoleRecord before;  // what the walk printed for the member, and since the member before
  bool has_member = false;
  LocalHeader h;
  int64_t header_offset = 0;
  int64_t data_offset = 0;
  enum class Data { none, worker, in_turn } data = Data::none;
  MemberJob job;
  bool written = false;  // a directory member made, or a file written (-x)
  ConsoleRecord line;    // the worker's record of the member's line
  uint32_t crc = 0;
  // Its bytes depend on what the decoder held before it (a match reaching back before its
  // start, or a first block whose codes were refused): it is decoded again in its turn.
  bool again_in_turn = false;
  std::string made_key;  // the file its worker makes, while it is not made yet
  WorkerPool::Handle task;
};

// The walk and the finishing of one archive's members.
class ParallelExtract {
 public:
  ParallelExtract(int archive, int workers)
      : archive_(archive),
        pool_(workers),
        // A member in flight holds up to two descriptors: the folder its file goes in, until
        // the file is made, and the file, until it is closed (with -m, until its turn).
        window_(std::max<size_t>(
            1, spare_descriptors(2 * pending_per_worker * static_cast<size_t>(workers)) / 2)),
        batch_(
            pool_, [this](Pending& p) { move_on_worker(p); }, batch_members, batch_bytes) {}

  void run() {
    const bool record = records_written();
    auto walk_at = std::make_unique<ArchiveWalk>(archive_, file_tell(archive_));
    ArchiveWalk& in = *walk_at;
    auto next = std::make_unique<Pending>();
    record_console(&next->before);
    for (;;) {
      next->header_offset = in.tell();
      if (read_local_header(in, next->h) != 1) break;
      if (!member_selected(next->h.name)) {
        in.seek(in.tell() + next->h.packed_size);
        continue;
      }
      next->data_offset = in.tell();
      next->has_member = true;
      walk(*next);
      in.seek(next->data_offset + next->h.packed_size);
      record_console(nullptr);
      pending_.push_back(std::move(next));
      while (pending_.size() > window_ || print_bytes_ > print_bytes_limit) finish_first(record);
      next = std::make_unique<Pending>();
      record_console(&next->before);
    }
    record_console(nullptr);
    pending_.push_back(std::move(next));  // what the walk printed after the last member
    while (!pending_.empty()) finish_first(record);
    owe_history();
  }

 private:
  // What extract_member does before a member's data moves, recorded in p.before.
  void walk(Pending& p) {
    if (settings.command == cmd_extract && !files_to_make_.empty()) {
      // A file made later by a worker must not be missing for a member that meets it on its
      // way: where this member's path passes through one of them, that file is made first.
      wait_for_files(p, [&] { return file_on_the_way(p.h.name); });
      // A directory member gives its folder its time after the files made in it before.
      if ((p.h.mode & type_bits) != regular_type && (p.h.flags & directory_flag) != 0) {
        const std::string inside = key_of(p.h.name) + "/";  // "/" for the extraction folder
        wait_for_files(p, [&]() -> Pending* {
          for (const auto& [key, maker] : files_to_make_)
            if (inside.size() == 1 || key.starts_with(inside)) return maker;
          return nullptr;
        });
      }
    }
    handle_member(archive_, p.h, [&](const LocalHeader& h, const std::string& path) {
      current_input_name = settings.archive_name;
      questions_wait = true;
      creation_deferred = settings.command == cmd_extract && !options.move_files;
      Begun begun = begin_regular(h, path, p.job);
      questions_wait = false;
      if (begun == Begun::would_ask) {
        // Everything before the question is out first, and then the user answers it.
        record_console(nullptr);
        while (!pending_.empty()) finish_first(records_written());
        replay(p.before);
        p.before.clear();
        begun = begin_regular(h, path, p.job);
        record_console(&p.before);
      }
      creation_deferred = false;
      if (begun == Begun::moves && p.job.creation.pending) {
        // The file the worker makes: the member's path, or the name typed for it.
        p.made_key = key_of(p.job.creation.rel);
        files_to_make_[p.made_key] = &p;
      }
      if (begun == Begun::moves) start_data(p);
    });
    p.written = member_written;  // a directory member made
  }

  // The member in flight that makes a file at the path or at a folder on the way to it.
  Pending* file_on_the_way(const std::string& path) const {
    std::string key;
    for (const std::string& part : path_components(path)) {
      key += (key.empty() ? "" : "/") + part;
      if (auto at = files_to_make_.find(key); at != files_to_make_.end()) return at->second;
    }
    return nullptr;
  }

  // Until `find` finds no member in flight whose file is still to be made: each such file is
  // made now, by running its member's job here when no worker has taken it yet (a worker
  // would first have to wake up for it). A member whose data moves in its turn makes its file
  // then, so the members up to it are finished.
  template <typename Find>
  void wait_for_files(Pending& p, Find find) {
    while (Pending* maker = find()) {
      files_to_make_.erase(maker->made_key);
      if (maker->data == Pending::Data::worker) {
        ConsoleRecord* recording = console_recording();
        const char* input_name = current_input_name;
        const char* output_name = current_output_name;
        if (!maker->task)
          batch_.run_here();  // its batch is still being filled
        else
          pool_.wait(maker->task, true);
        record_console(recording);
        current_input_name = input_name;
        current_output_name = output_name;
        continue;
      }
      record_console(nullptr);
      while (!pending_.empty()) {
        const bool last = pending_.front().get() == maker;
        finish_first(records_written());
        if (last) break;
      }
      record_console(&p.before);
    }
  }

  // Whether a member's data can move on a worker: its first block must bring its own codes
  // (the codes of the member before are another decoder's), and -p output must fit in memory.
  bool on_a_worker(const Pending& p) const {
    const LocalHeader& h = p.h;
    if (settings.command == cmd_print && h.size > print_member_limit) return false;
    if (h.method == 0) return true;
    if (h.size == 0) return false;  // nothing is decoded: done in its turn at no cost
    uint8_t flags = 0;
    if (::pread(archive_, &flags, 1, p.data_offset) != 1) return false;
    return (flags & sends_own_codes) == sends_own_codes;
  }

  void start_data(Pending& p) {
    if (!on_a_worker(p)) {
      p.data = Pending::Data::in_turn;
      return;
    }
    p.data = Pending::Data::worker;
    if (settings.command == cmd_print) print_bytes_ += p.h.size;
    // Weighed by what it makes: a few packed bytes may stand for a member of any size.
    batch_.add(&p, std::max<uint64_t>(p.h.packed_size, p.h.size));
  }

  // A member's data on a worker, its line recorded.
  void move_on_worker(Pending& q) {
    const int archive = archive_;
    // -p keeps the member's data until its turn, in a buffer of a member printed before when
    // there is one: a fresh one would be grown and its pages faulted in, member after member.
    if (settings.command == cmd_print) {
      q.line.bytes = spare_buffers_.take();
      q.line.bytes.reserve(static_cast<size_t>(q.h.size) + 1024);
    }
    record_console(&q.line);
    if (!make_deferred_file(q.job)) {
      q.job.not_created = true;
      record_console(nullptr);
      return;
    }
    current_input_name = settings.archive_name;
    current_output_name = q.job.target.c_str();
    PreadSource source(archive, q.data_offset);
    FileSink file(q.job.out);
    RecordedSink printed;
    ByteSink* sink = settings.command == cmd_print     ? static_cast<ByteSink*>(&printed)
                     : settings.command == cmd_extract ? static_cast<ByteSink*>(&file)
                                                       : nullptr;
    if (q.h.method == 0) {
      q.crc = extract_stored_with(source, sink, q.h.size, q.job.target.c_str());
    } else {
      Decoder& d = decoder_of_this_worker();
      q.crc = extract_compressed_with(d, source, sink, q.h.size, q.job.target.c_str());
      q.again_in_turn = d.reached_before_start || d.last_status != CodecStatus::ok;
    }
    record_console(nullptr);
    if (q.again_in_turn) {
      q.line.clear();
      return;  // the file stays open for its turn
    }
    // The file's time and mode through its descriptor, and, unless -m must flush it, its close.
    if (settings.command == cmd_extract) {
      apply_attributes(q.job.out, q.h, q.h.mode & 0777);
      if (!options.move_files) {
        file_close(q.job.out);
        q.job.out = -1;
      }
    }
  }

  // The member first in line: its records in their turn, its data if it moves here, its end.
  void finish_first(bool record_offsets) {
    std::unique_ptr<Pending> p = std::move(pending_.front());
    pending_.pop_front();
    if (!p->made_key.empty()) {
      auto at = files_to_make_.find(p->made_key);
      if (at != files_to_make_.end() && at->second == p.get()) files_to_make_.erase(at);
    }
    replay(p->before);
    if (p->has_member) {
      member_written = p->written;
      if (p->data == Pending::Data::worker) {
        if (!p->task) batch_.submit();  // its batch is still being filled
        pool_.wait(p->task);
        if (p->again_in_turn) {
          again_in_turn(*p);
        } else {
          finish_from_worker(*p);
        }
      } else if (p->data == Pending::Data::in_turn) {
        finish_in_turn(*p);
      }
      if (member_written && record_offsets) extracted_offsets.push_back(p->header_offset);
    }
  }

  void finish_from_worker(Pending& p) {
    if (p.job.not_created) {
      replay(p.line);  // the "Error :" line of the file that could not be made
      if (overwrite_answer == -1) show_skipped(p.h.name);
      return;
    }
    uint32_t crc = p.crc;
    output_path_shown = p.job.target;
    current_output_name = output_path_shown.c_str();
    const int32_t writes = write_failures;
    if (settings.command == cmd_print) {
      print_bytes_ -= p.h.size;
      // The data goes out now, piece by piece, as it would have: a compressed member ends at
      // its first piece that does not go out whole, a stored one reports it once and is read
      // to its end.
      const bool stored = p.h.method == 0;
      bool failed = false;
      replay(p.line, [&](const char* bytes, size_t count, uint32_t crc_after) {
        if (failed) return true;
        if (file_write(1, bytes, count) == count) return true;
        io_write_failed();
        failed = true;
        if (stored) return true;
        crc = crc_after;
        return false;
      });
      spare_buffers_.give(std::move(p.line.bytes));
    } else {
      replay(p.line);
    }
    if (p.h.method == 1) decoded_on_a_worker(p);
    end_regular(p.h, p.job, crc, true, write_failures != writes);
  }

  // A member whose worker found that its bytes depend on the members before it: what the
  // worker wrote is dropped, and it is decoded again here over the history one thread has.
  void again_in_turn(Pending& p) {
    if (settings.command == cmd_print) print_bytes_ -= p.h.size;
    if (settings.command == cmd_extract) {
      (void)::ftruncate(p.job.out, 0);
      (void)::lseek(p.job.out, 0, SEEK_SET);
    }
    finish_in_turn(p);
  }

  void finish_in_turn(Pending& p) {
    if (!make_deferred_file(p.job)) {
      if (overwrite_answer == -1) show_skipped(p.h.name);
      return;
    }
    current_input_name = settings.archive_name;
    output_path_shown = p.job.target;
    current_output_name = output_path_shown.c_str();
    PreadSource source(archive_, p.data_offset);
    FileSink sink(p.job.out);
    ByteSink* out = p.job.out > 0 ? &sink : nullptr;
    const int32_t writes = write_failures;
    uint32_t crc;
    if (p.h.method == 0) {
      crc = extract_stored_with(source, out, p.h.size, p.job.target.c_str());
    } else {
      Decoder& d = member_decoder();
      if (p.h.size != 0) catch_up(d);
      crc = extract_compressed_with(d, source, out, p.h.size, p.job.target.c_str());
    }
    end_regular(p.h, p.job, crc, false, write_failures != writes);
  }

  // This thread's decoder keeps what one thread's decoder would hold, the codes and the
  // history, as far as members decoded here need them. The members decoded on workers since
  // it last decoded are kept in `unseen_` as those whose bytes still stand in the history: a
  // member writes the history from its first position on, so one of the same size or larger
  // hides the ones before it, and one of 32 KiB or more hides all. Each was decoded whole from
  // its own codes and bytes alone, so decoding them again in order brings the history and the
  // codes to where one thread has them.
  void decoded_on_a_worker(const Pending& p) {
    if (p.h.size == 0) return;
    while (!unseen_.empty() && (unseen_.back().size <= p.h.size || p.h.size >= history_size))
      unseen_.pop_back();
    unseen_.push_back(Decoded{p.data_offset, p.h.size});
  }

  void catch_up(Decoder& d) {
    settle_history(d);
    redecode(d, archive_, unseen_);
    unseen_.clear();
  }

  static void redecode(Decoder& d, int archive, const std::vector<Decoded>& members) {
    for (const Decoded& member : members) {
      PreadSource before(archive, member.data_offset);
      (void)decode(d, before, nullptr, member.size, nullptr);
    }
  }

  // What this archive leaves unseen is decoded when one thread's decoder is next used, from a
  // descriptor of its own (the archive is closed by then), and not at all when it never is.
  void owe_history() {
    if (unseen_.empty()) return;
    const int copy = fcntl(archive_, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return;
    auto owned = std::make_shared<Descriptor>(copy);
    std::function<void(Decoder&)> before = std::move(history_owed);
    history_owed = [before, owned, members = std::move(unseen_)](Decoder& d) {
      if (before) before(d);
      redecode(d, owned->get(), members);
    };
    unseen_.clear();
  }

  // A path below the extraction folder as its components joined, so that "a/./b" and "a//b"
  // are "a/b".
  static std::string key_of(const std::string& path) {
    std::string key;
    for (const std::string& part : path_components(path)) key += (key.empty() ? "" : "/") + part;
    return key;
  }

  // Buffers that held the data of members printed already, kept for the members after them.
  class SpareBuffers {
   public:
    std::string take() {
      std::lock_guard<std::mutex> lock(mutex_);
      if (spare_.empty()) return {};
      std::string buffer = std::move(spare_.back());
      spare_.pop_back();
      return buffer;
    }
    void give(std::string buffer) {
      buffer.clear();
      std::lock_guard<std::mutex> lock(mutex_);
      uint64_t kept = buffer.capacity();
      for (const std::string& spare : spare_) kept += spare.capacity();
      if (kept <= print_bytes_limit) spare_.push_back(std::move(buffer));
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> spare_;  // at most print_bytes_limit in all
  };

  int archive_;
  SpareBuffers spare_buffers_;
  WorkerPool pool_;
  size_t window_;
  std::deque<std::unique_ptr<Pending>> pending_;
  JobBatch<Pending> batch_;  // members whose data waits to go to a worker together
  uint64_t print_bytes_ = 0;
  // The files workers are still to make, each by the last member in flight that makes it.
  std::unordered_map<std::string, Pending*> files_to_make_;
  std::vector<Decoded> unseen_;  // see decoded_on_a_worker
};

}  // namespace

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

void extract_command(const ExtractOptions& given) {
  options = given;
  extracted_offsets.clear();
  if (settings.command == cmd_test)
    put_title("Testing");
  else if (settings.command == cmd_extract)
    put_title("Extract");
  int archive = options.new_archive ? open_new_archive_to_test()
                                    : open_archive_or_report(settings.archive_name);
  if (archive < 0) return;
  if (seek_global_header(archive, true) < 0) {
    file_close(archive);
    return;
  }
  const bool record = records_written();
  disk.start(options.output_dir_set ? options.output_dir : "", options.move_files);
  // The test pass of an adding command looks at every member: no names of the user's to tally.
  if (!options.new_archive) start_tally();
  // Trace lines tell what happens in the order it happens: with -v everything stays on one thread.
  const int threads = settings.verbose == 0 ? thread_count() : 1;
  if (threads > 1) {
    ParallelExtract(archive, threads).run();
  } else {
    extract_members(archive, record);
  }
  report_unmatched();
  file_close(archive);
  disk.finish();
  if (record) disk.flush();
}

namespace {

void extract_members(int archive, bool record) {
  LocalHeader h;
  for (;;) {
    int64_t header_offset = file_tell(archive);
    if (read_local_header(archive, h) != 1) break;
    if (!member_selected(h.name)) {
      file_seek(archive, h.packed_size, 1);
      continue;
    }
    // The decoders read ahead, so the next header is found from the remembered position.
    int64_t data_offset = file_tell(archive);
    extract_member(archive, h);
    if (member_written && record) extracted_offsets.push_back(header_offset);
    file_seek(archive, data_offset + h.packed_size, 0);
  }
}

}  // namespace

void extract_member(int archive, LocalHeader& h) {
  handle_member(archive, h, [archive](const LocalHeader& header, const std::string& path) {
    extract_regular(archive, header, path);
  });
}

int open_output(std::string& path) {
  output_refused = false;
  skipped_unasked = false;
  Place place = disk.member_place(path);
  LookedUp found;
  bool replace = false;
  // A link, a folder or anything else that is not a regular file is left as it is, and so is
  // what a link or a non-folder in the path stands in front of. While every existing file is
  // skipped, a file that is not a regular one is skipped like them.
  auto refused = [&] {
    const bool other = found.status == DiskStatus::refused_non_regular;
    const bool blocked =
        found.status == DiskStatus::refused_link || found.status == DiskStatus::refused_name;
    if (other && overwrite_answer == -1 && !options.assume_yes) return true;
    if (blocked) refuse_member(place.shown, blocked_text);
    if (other) refuse_member(place.shown, not_regular_text);
    return blocked || other;
  };
  for (;;) {
    trace("open with path file %s\n", place.shown.c_str());
    found = disk.look_up(place);
    if (found.status == DiskStatus::missing) break;
    if (refused()) return -1;
    if (found.status == DiskStatus::is_archive) {
      output_refused = true;
      return -1;
    }
    if (options.assume_yes) overwrite_answer = 1;
    skipped_unasked = overwrite_answer == -1;
    if (skipped_unasked) return -1;
    replace = true;
    if (overwrite_answer == 1) break;
    if (questions_wait) return would_ask;
    Answer answer = ask_overwrite(place.shown);
    if (answer == Answer::no) return -1;
    if (answer == Answer::skip_all) {
      overwrite_answer = -1;
      skipped_unasked = true;
      return -1;
    }
    if (answer == Answer::all) overwrite_answer = 1;
    if (answer != Answer::rename) {
      // The path may have changed while the question waited: it is looked up again.
      found = disk.look_up(place);
      if (refused()) return -1;
      break;
    }
    replace = false;
    out_text("new name: ");
    std::string line;
    if (!read_console_line(line, new_name_limit)) {
      (void)answers_end();
      overwrite_answer = -1;
      skipped_unasked = true;
      return -1;
    }
    size_t feed = line.rfind('\n');
    if (feed != std::string::npos) line.resize(feed);
    if (line.empty()) return -1;  // no new name given: the member is not written
    place = DiskWriter::typed_place(line);
  }
  if (creation_deferred && place.base == disk.root()) {
    if (!make_parent(place, found)) return -1;
    deferred = Creation{std::move(found.parent), found.leaf, replace, true, place.rel};
    path = place.shown;
    return deferred_file;
  }
  int fd = create_file(place, found, replace);
  if (fd < 0) return -1;
  path = place.shown;
  return fd;
}

int make_parent_dirs(const std::string& path) {
  const Place place{"", path, path};
  trace("make file %s\n", path.c_str());
  const size_t slash = path.rfind('/');
  if (slash == 0) return 0;  // above the root: nothing to make
  ConsoleDiskObserver observer;
  DiskWriter writer(observer);
  return writer.make_folders(place, slash == std::string::npos ? path.size() : slash).valid() ? 1
                                                                                              : 0;
}

int set_owner(const std::string&, uint16_t, uint16_t) { return 0; }

void reset_extract_state() {
  options = ExtractOptions{};
  history_owed = nullptr;
  overwrite_answer = 0;
  extracted_offsets.clear();
  member_written = false;
  output_refused = false;
  answers_ended = false;
  skipped_unasked = false;
  output_path_shown.clear();
  disk.finish();
  disk.flush();
}

}  // namespace ox2
