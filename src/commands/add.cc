// -a and -u: files go into a new archive that takes the old archive's members in one forward
// pass, the new names slotted in by name order; then the new archive replaces the old one.
#include "commands/add.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/stamps.h"
#include "commands/extract.h"
#include "commands/member_data.h"
#include "commands/pool_runner.h"
#include "commands/rewrite.h"
#include "commands/walk.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/wildcard.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"
#include "base/workers.h"

namespace ox2 {

namespace {

AddOptions options;  // those of the run_add running

// The compression level of every member: -qN (N >= 2) compresses at -N, else at the -+ count.
int16_t member_level() {
  return options.method_choice >= 2 ? static_cast<int16_t>(-options.method_choice)
                                    : options.method_level;
}

constexpr size_t max_member_name = 255;  // name_length is one byte
constexpr uint64_t max_member_size = 0xFFFFFFFFull;

struct stat new_archive_status;  // the file being built: never a member of itself
std::string member_name;         // named by read errors while a file is compressed

// The file argument being handled, as typed, and whether the warning about the parts of its
// member names that were dropped has been shown for it.
std::string current_argument;
bool parts_warned = false;

// The member names this run has given to files, with the file each went to: a second file
// whose name cleans to one of them ("README" and "readme") would become a second member of
// the same name, one of which extraction would lose.
struct Claim {
  std::string disk;
  dev_t device;
  ino_t inode;
};
std::unordered_map<std::string, Claim> claimed_names;

// A member name never begins with "/" and never holds a ".." component, whatever the file's
// path was: such parts are dropped, and the first time for an argument a warning says so.
std::string relative_member_name(const std::string& name) {
  bool dropped = false;
  size_t start = 0;
  for (; start < name.size() && name[start] == '/'; ++start) dropped = true;
  std::string kept;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == "..") {
      dropped = true;
    } else if (!kept.empty()) {
      kept += '/';
      kept += part;
    } else {
      kept = part;
    }
    start = end + 1;
  }
  if (dropped && !parts_warned) {
    parts_warned = true;
    std::string warning =
        "warning: \"/\" at the start and \"..\" parts dropped from member names of " +
        current_argument + "\n";
    out_text(warning.c_str());
  }
  return kept;
}

bool unchanged(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

void remember_added(const FileName& name, const struct stat& before, int file, uint32_t size,
                    const Place& place) {
  // Only -m erases by the record; without it the writer does not look at the file again.
  if (!options.move_files) return;
  struct stat after;
  if (::fstat(file, &after) != 0 || !unchanged(before, after)) return;
  if (static_cast<uint64_t>(after.st_size) != size) return;
  added_files[name.disk] = AddedFile{after.st_dev, after.st_ino, after.st_size,
                                     static_cast<int64_t>(after.st_mtim.tv_sec),
                                     static_cast<int64_t>(after.st_mtim.tv_nsec),
                                     place.typed ? place.folder : nullptr,
                                     place.typed ? place.entry : std::string()};
}

// How a member's data reaches the new archive at its current position: on one thread it is
// read, compressed and written at once; with workers it was worked out ahead and is written now,
// with what its line showed meanwhile.
class MemberData {
 public:
  // The compression attempt at `level`; returns the CRC and the counts (compress_member's).
  virtual uint32_t compress(int new_archive, const LocalHeader& h, int16_t level, uint32_t* got,
                            uint32_t* written) = 0;
  // The stored copy of the file from its start (store_member's).
  virtual uint32_t store(int new_archive, const LocalHeader& h, uint32_t* got,
                         uint32_t* written) = 0;

 protected:
  ~MemberData() = default;
};

// The data read from the open file now.
class ReadNow final : public MemberData {
 public:
  explicit ReadNow(int file) : file_(file), start_(file_tell(file)) {}
  uint32_t compress(int new_archive, const LocalHeader& h, int16_t level, uint32_t* got,
                    uint32_t* written) override {
    return compress_member(file_, new_archive, h.size, level, got, written, h.name);
  }
  uint32_t store(int new_archive, const LocalHeader& h, uint32_t* got, uint32_t* written) override {
    file_seek(file_, start_, 0);
    return store_member(file_, new_archive, h.size, got, written);
  }

 private:
  int file_;
  int64_t start_;
};

// Writes one member at the new archive's position: a provisional header, the data compressed
// (or stored, when compressing does not make it smaller), and the header again with the sizes.
void add_member(int file, int new_archive, LocalHeader& h, const FileName& name,
                const struct stat& status, const Place& place, MemberData& data) {
  member_name = h.name;
  current_input_name = member_name.c_str();
  current_output_name = new_temp_name;
  int32_t reads = read_failures, writes = write_failures;
  int64_t header_at = file_tell(new_archive);
  int choice = options.method_choice;
  if (write_local_header(new_archive, h) == 0) {
    rewrite_failed = true;
    return;
  }
  if (h.size == 0) {  // a header alone, and nothing shown
    remember_added(name, status, file, 0, place);
    return;
  }
  show_name(h.name);
  out_text("  ");
  int64_t data_start = file_tell(new_archive);
  int64_t data_end = data_start;
  const int16_t level = member_level();
  if (choice >= 2 || choice < 0) choice = 1;  // a negative choice compresses at the -+ level
  uint32_t got = 0, written = 0, crc = 0;
  int64_t attempt_end = data_start;  // where a compression attempt left the new archive
  if (choice == 1) {
    crc = data.compress(new_archive, h, level, &got, &written);
    attempt_end = file_tell(new_archive);
    if (written >= got)
      choice = 0;
    else
      data_end = attempt_end;
  }
  if (choice == 0 && write_failures == writes) {
    file_seek(new_archive, data_start, 0);
    crc = data.store(new_archive, h, &got, &written);
    data_end = file_tell(new_archive);
    // Nothing of the compression attempt stays beyond the stored copy.
    if (attempt_end > data_end && !file_truncate(new_archive, data_end)) io_write_failed();
    h.method = 0;
    // A file that shrank since its size was taken: the member holds what was read.
    if (data_end - data_start != static_cast<int64_t>(written))
      got = written = static_cast<uint32_t>(data_end - data_start);
  }
  if (write_failures != writes) {
    out_text("\n");
    rewrite_failed = true;
    return;
  }
  show_percent(got, static_cast<int64_t>(got) - written);
  out_text("\n");
  // A short read leaves a sound member of the bytes read, but the file did not go in whole.
  if (got < h.size && read_failures == reads) io_read_failed();
  bool whole = got == h.size && read_failures == reads;
  h.size = got;
  h.packed_size = written;
  h.crc = crc;
  file_seek(new_archive, header_at, 0);
  if (write_local_header(new_archive, h) == 0) rewrite_failed = true;
  file_seek(new_archive, data_end, 0);
  if (whole && !rewrite_failed) remember_added(name, status, file, h.size, place);
}

// The file to read, opened without waiting on anything that is not a regular file (a FIFO
// put in its place since it was looked at, say). -1 after reporting.
int open_input(const FileName& name, const Place& place) {
  trace("open file %s ", name.disk.c_str());
  int file = open_at_place(place);
  int error = errno;
  trace("returns %d\n", file);
  if (file >= 0) return file;
  if (error == EINVAL) {
    report_special(name);
  } else {
    report_cannot_open(name.disk.c_str());
  }
  return -1;
}

// Where a file that is taken comes from: opened now on one thread; opened, and perhaps read
// and compressed, by a worker ahead of its turn otherwise.
class FileAtHand {
 public:
  // The open file, or -1 after reporting as open_input does.
  virtual int open(const FileName& name, const Place& place) = 0;
  // The file's status as it was opened.
  virtual void status(int file, struct stat& status) = 0;
  virtual MemberData& data(int file) = 0;

 protected:
  ~FileAtHand() = default;
};

class OpenNow final : public FileAtHand {
 public:
  int open(const FileName& name, const Place& place) override { return open_input(name, place); }
  void status(int file, struct stat& status) override {
    struct stat opened;
    if (::fstat(file, &opened) == 0) status = opened;
  }
  MemberData& data(int file) override {
    read_now_.emplace(file);
    return *read_now_;
  }

 private:
  std::optional<ReadNow> read_now_;
};

// The checks that need nothing but the file's name and status: not the archive being built,
// and a member name that fits. False when the file stays out (reported).
bool admit_file(const FileName& name, const struct stat& listed, const std::string& stored) {
  if (listed.st_dev == new_archive_status.st_dev && listed.st_ino == new_archive_status.st_ino)
    return false;
  if (stored.size() > max_member_name) {
    note_error((name.disk + " -- name too long").c_str());
    return false;
  }
  return true;
}

// One regular file under its stored name, admitted: the old members in front of it are copied,
// a member of the same name is replaced (or kept by -u when it is not older).
int take_file(const FileName& name, const struct stat& listed, const std::string& stored,
              const Place& place, int old_archive, int new_archive, FileAtHand& at_hand) {
  auto claim = claimed_names.find(stored);
  if (claim != claimed_names.end()) {
    // The same file named twice goes in once; another file of the same member name not at all.
    if (claim->second.device != listed.st_dev || claim->second.inode != listed.st_ino)
      note_error(
          (name.disk + " -- same member name as " + claim->second.disk + ", not added").c_str());
    return old_archive;
  }
  if (static_cast<uint64_t>(listed.st_size) > max_member_size) {
    note_error((name.disk + " -- file too large").c_str());
    return old_archive;
  }
  // The header is made before the file is opened, as the trace lines tell.
  LocalHeader h;
  new_local_header(stored.c_str(), listed, h);
  int file = at_hand.open(name, place);
  if (file < 0) return old_archive;
  // The header describes the file as it was opened.
  struct stat status = listed;
  at_hand.status(file, status);
  if (static_cast<uint64_t>(status.st_size) > max_member_size) {
    note_error((name.disk + " -- file too large").c_str());
    file_close(file);
    return old_archive;
  }
  h.size = static_cast<uint32_t>(status.st_size);
  h.mode = static_cast<uint16_t>(status.st_mode);
  if (status.st_mtime != listed.st_mtime)
    h.stamp = generic_stamp_quietly(static_cast<int64_t>(status.st_mtime));
  warn_if_time_clamped(name.disk, static_cast<int64_t>(status.st_mtime));
  claimed_names.emplace(stored, Claim{name.disk, listed.st_dev, listed.st_ino});

  LocalHeader member;
  bool same_name = false;
  int64_t member_at = -1;
  while (old_archive > 0 && !rewrite_failed) {
    int64_t position = file_tell(old_archive);
    if (read_old_header(old_archive, member) == 0) {
      file_close(old_archive);
      old_archive = -1;
      break;
    }
    int order = compare_names(member.name, stored);
    if (order < 0) {
      file_seek(old_archive, position, 0);
      keep_member(old_archive, new_archive, member);
      continue;
    }
    if (order == 0) {
      file_seek(old_archive, member.packed_size, 1);
      same_name = true;
      member_at = position;
    } else {
      file_seek(old_archive, position, 0);  // waits for a later name
    }
    break;
  }
  if (!rewrite_failed) {
    if (old_archive >= 0 && same_name && options.only_newer && member.stamp >= h.stamp) {
      file_seek(old_archive, member_at, 0);
      keep_member(old_archive, new_archive, member);
    } else {
      add_member(file, new_archive, h, name, status, place, at_hand.data(file));
    }
  }
  file_close(file);
  return old_archive;
}

// ---------------------------------------------------------------------------------------------
// Several files at once. A planner thread walks the file arguments as one thread does, but
// instead of taking each file it hands it on, with everything the walk printed before it
// recorded; workers open the files handed on (files of a megabyte or more first, the others in
// the walk's order) and compress (and, when that does not pay, copy) each into memory,
// recording the member's line and its data in the order one thread would write them. The main
// thread takes the files in the walk's order, exactly as one thread does (claims, the merge with
// the old archive, -u's choice), and writes each member from what its worker recorded, so that
// the archive and the console are the one thread's. A file too large to hold, or one a worker
// could not take, is read and compressed in its turn.

class Planner;
thread_local Planner* planning = nullptr;  // set on the planner thread while it walks

constexpr uint64_t held_member_limit = 4u << 20;   // larger files are compressed in their turn
// All that workers may hold at once: the size of each file handed on until its worker is done
// with it, then what its records hold.
constexpr uint64_t held_bytes_limit = 24u << 20;
// Files handed on, per worker and in all: far enough ahead of the writer that a large file
// deep in the walk is started long before its turn.
constexpr size_t planned_per_worker = 1024;
constexpr size_t planned_limit = 8192;
// Files go to the workers in batches, so that a worker's wake-up pays for enough work.
constexpr size_t batch_files = 16;
constexpr uint64_t batch_bytes = 512 * 1024;

// Each worker's compressor, on the heap, with the sizes of the run; nullptr when it could not
// have its memory (its files are then compressed in their turn).
thread_local std::unique_ptr<Compressor> worker_compressor;
thread_local bool worker_compressor_tried = false;

Compressor* compressor_of_this_worker() {
  if (!worker_compressor_tried) {
    worker_compressor_tried = true;
    worker_compressor = make_compressor(compressor_sizes);
  }
  return worker_compressor.get();
}

struct PlannedFile {
  ConsoleRecord before;  // what the walk printed since the file before
  bool is_file = false;  // false: only the walk's last output
  FileName name;
  Place place;
  struct stat listed {};
  std::string stored;
  uint64_t reserved = 0;  // bytes counted against held_bytes_limit
  bool compress_ahead = false;
  WorkerPool::Handle task;
  // What the worker found and made.
  int fd = -1;
  int open_error = 0;
  struct stat opened {};
  bool worked_out = false;
  ConsoleRecord compressing;  // the line's percentages and the compressed data, in their order
  ConsoleRecord storing;      // the stored copy's data and its read failure, if it came to that
  uint32_t crc = 0, got = 0, written = 0, stored_crc = 0;
};

// Opens the file of a planned member and, when it is to be, works its data out.
void work_out(PlannedFile& p, int16_t level) {
  p.fd = open_at_place(p.place);
  if (p.fd < 0) {
    p.open_error = errno;
    return;
  }
  if (::fstat(p.fd, &p.opened) != 0) p.opened = p.listed;
  const uint64_t size = static_cast<uint64_t>(p.opened.st_size);
  if (!p.compress_ahead || size == 0 || size > held_member_limit) return;
  current_input_name = p.stored.c_str();  // as the member's name, for a read failure
  // -q0 stores every file without a compression attempt.
  if (options.method_choice != 0) {
    Compressor* c = compressor_of_this_worker();
    if (c == nullptr) return;
    record_console(&p.compressing);
    PreadSource source(p.fd, 0);
    RecordedSink sink;
    p.crc = compress_member_with(*c, source, &sink, static_cast<uint32_t>(size), level, &p.got,
                                 &p.written);
    record_console(nullptr);
    // The record grew by doubling: what it holds until its turn is what it needs.
    std::string& bytes = p.compressing.bytes;
    if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
  }
  if (options.method_choice == 0 || p.written >= p.got) {
    // The stored copy takes the attempt's place in the archive: the attempt is still written
    // first (a full disk fails it where it would fail), but any bytes of its length will do.
    p.compressing.forget_data();
    p.storing.bytes.reserve(size + 256);  // the copy, and room for the line's text
    record_console(&p.storing);
    PreadSource source(p.fd, 0);
    RecordedSink sink;
    p.stored_crc = store_member_with(source, &sink, static_cast<uint32_t>(size));
    record_console(nullptr);
  }
  p.worked_out = true;
}

// Writes `count` bytes: those given, or zeros where only their number was kept.
size_t write_or_zeros(int fd, const char* bytes, size_t count) {
  if (bytes != nullptr) return file_write(fd, bytes, count);
  static const char zeros[io_half] = {};
  size_t done = 0;
  while (done < count) {
    const size_t n = std::min(count - done, sizeof zeros);
    const size_t wrote = file_write(fd, zeros, n);
    done += wrote;
    if (wrote < n) break;
  }
  return done;
}

// A planned file in its turn: the worker's open, and its data written as recorded.
class FromWorker final : public FileAtHand, public MemberData {
 public:
  explicit FromWorker(PlannedFile& p) : p_(p) {}

  int open(const FileName& name, const Place& place) override {
    if (p_.fd >= 0) {
      int fd = p_.fd;
      p_.fd = -1;  // the member's code closes it now
      return fd;
    }
    // Out of descriptors ahead of its turn is no failure of this file: it is opened now.
    if (p_.open_error == EMFILE || p_.open_error == ENFILE) return open_input(name, place);
    trace("open file %s ", name.disk.c_str());
    trace("returns %d\n", -1);
    if (p_.open_error == EINVAL) {
      report_special(name);
    } else {
      report_cannot_open(name.disk.c_str());
    }
    return -1;
  }

  void status(int file, struct stat& status) override {
    if (p_.opened.st_ino != 0 || p_.opened.st_dev != 0) {
      status = p_.opened;
      return;
    }
    struct stat opened;
    if (::fstat(file, &opened) == 0) status = opened;
  }

  MemberData& data(int file) override {
    if (p_.worked_out) return *this;
    read_now_.emplace(file);  // in its turn
    return *read_now_;
  }

  uint32_t compress(int new_archive, const LocalHeader&, int16_t, uint32_t* got,
                    uint32_t* written) override {
    bool failed = false;
    uint64_t done = 0;
    replay(p_.compressing, [&](const char* bytes, size_t count, uint32_t) {
      if (write_or_zeros(new_archive, bytes, count) < count) {
        failed = true;
        return false;
      }
      done += count;
      return true;
    });
    if (failed) {
      // As the compressor stops at a write that fails: what it wrote is all that counts.
      io_write_failed();
      *got = p_.got;
      *written = static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX));
    } else {
      *got = p_.got;
      *written = p_.written;
    }
    return p_.crc;
  }

  uint32_t store(int new_archive, const LocalHeader& h, uint32_t* got, uint32_t* written) override {
    replay(p_.storing, [&](const char* bytes, size_t count, uint32_t) {
      if (file_write(new_archive, bytes, count) < count) io_write_failed();
      return true;
    });
    *got = *written = h.size;
    return p_.stored_crc;
  }

 private:
  PlannedFile& p_;
  std::optional<ReadNow> read_now_;
};

// The planned files between the planner thread and the main thread, in the walk's order.
class Planner {
 public:
  Planner(WorkerPool& pool, int16_t level, int old_archive)
      : pool_(pool),
        // Every file handed on holds a descriptor from its worker's open to its turn, and
        // perhaps one of the folder it is opened from.
        window_(std::max<size_t>(
            1, spare_descriptors(2 * std::min(planned_limit,
                                              planned_per_worker *
                                                  static_cast<size_t>(std::max(1, pool.workers())))) /
                   2)),
        batch_(
            pool,
            [this, level](PlannedFile& p) {
              work_out(p, level);
              settle(p);
            },
            batch_files, batch_bytes) {
    // -u reads the old members alongside the walk, through a descriptor of its own.
    if (options.only_newer && old_archive > 0) {
      hint_archive_ = open_regular(settings.archive_name);
      if (hint_archive_ >= 0) ::lseek(hint_archive_, ::lseek(old_archive, 0, SEEK_CUR), SEEK_SET);
    }
  }
  ~Planner() {
    if (hint_archive_ >= 0) ::close(hint_archive_);
  }

  // Planner thread: walks the arguments, then hands on what it printed last.
  void walk();

  // Planner thread: a file reached the point where one thread would take it.
  void plan(const FileName& name, const struct stat& listed, const std::string& stored,
            const Place& place) {
    std::unique_ptr<PlannedFile> p = std::move(next_);
    record_console(nullptr);
    p->is_file = true;
    p->name = name;
    p->place = place;
    p->listed = listed;
    p->stored = stored;
    const uint64_t size = static_cast<uint64_t>(listed.st_size);
    p->compress_ahead = size <= held_member_limit && !likely_kept(stored, listed);
    p->reserved = p->compress_ahead ? size : 0;  // the compressed data, or else a stored copy
    PlannedFile* q = p.get();
    hand_on(std::move(p), false, [&] { batch_.add(q, size); });
    next_ = std::make_unique<PlannedFile>();
    record_console(&next_->before);
  }

  // Main thread: the next planned file in the walk's order, after its worker is done with it;
  // nullptr at the end.
  std::unique_ptr<PlannedFile> take() {
    std::unique_ptr<PlannedFile> p;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty(); });
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    if (p->is_file) {
      WorkerPool::Handle task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!p->task) batch_.submit();  // its batch is still being filled
        task = p->task;
      }
      pool_.wait(task);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= p->reserved;
    }
    changed_.notify_all();
    return p;
  }

  // Worker: a file's work is done, and what it holds until its turn is known: it is counted
  // instead of the guess, and what the guess left over goes to the files after it.
  void settle(PlannedFile& p) {
    const uint64_t holds = p.compressing.bytes.capacity() + p.storing.bytes.capacity();
    bool freed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = held_ - p.reserved + holds;
      freed = holds < p.reserved;
      p.reserved = holds;
    }
    if (freed) changed_.notify_all();
  }

  bool cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  // Main thread: the writer stopped; the walk stops at its next step, and what it handed on
  // is let go (the workers finish what they took and the files are closed).
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }

  void let_go_of_the_rest() {
    for (;;) {
      std::unique_ptr<PlannedFile> p = take();
      if (p->fd >= 0) ::close(p->fd);
      if (!p->is_file) return;
    }
  }

 private:

  // Hands a planned file on, once there is room for it; `start` submits its work.
  template <typename Start = void (*)()>
  void hand_on(std::unique_ptr<PlannedFile> p, bool last, Start start = [] {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return last || cancelled_ || queue_.empty() ||
             (queue_.size() < window_ && held_ + p->reserved <= held_bytes_limit);
    });
    if (cancelled_ && !last) {
      // The writer has stopped: nothing more goes out, but the end must still arrive.
      return;
    }
    held_ += p->reserved;
    if (!last) start();
    if (last) batch_.submit();  // the walk is over: nothing more joins the batch
    queue_.push_back(std::move(p));
    lock.unlock();
    changed_.notify_all();
  }

  // -u: a file whose member is not older will be kept: opening it is all its worker does
  // (when its turn shows otherwise, it is compressed then). The old members are walked
  // alongside, the way the merge will walk them.
  bool likely_kept(const std::string& stored, const struct stat& listed) {
    if (hint_archive_ < 0) return false;
    ConsoleRecord quiet;  // damage shows when the merge comes to it, not here
    ConsoleRecord* recording = console_recording();
    record_console(&quiet);
    bool kept = false;
    while (!hint_ended_) {
      if (!hint_waiting_) {
        if (read_local_header(hint_archive_, hint_) != 1) {
          hint_ended_ = true;
          break;
        }
        ::lseek(hint_archive_, hint_.packed_size, SEEK_CUR);
        hint_waiting_ = true;
      }
      int order = compare_names(hint_.name, stored);
      if (order < 0) {
        hint_waiting_ = false;
        continue;
      }
      if (order == 0) {
        LocalHeader file;
        new_local_header(stored.c_str(), listed, file);
        kept = hint_.stamp >= file.stamp;
        hint_waiting_ = false;
      }
      break;
    }
    record_console(recording);
    return kept;
  }

  WorkerPool& pool_;
  size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<PlannedFile>> queue_;
  uint64_t held_ = 0;
  bool cancelled_ = false;
  std::unique_ptr<PlannedFile> next_;
  JobBatch<PlannedFile> batch_;  // handed on, waiting to go to a worker together (mutex_ held)
  int hint_archive_ = -1;
  LocalHeader hint_{};
  bool hint_waiting_ = false;
  bool hint_ended_ = false;
};

// One regular file under its stored name: taken at once on one thread, handed on to the
// main thread by the planner.
int add_file(const FileName& name, const struct stat& listed, const std::string& stored,
             const Place& place, int old_archive, int new_archive) {
  if (!admit_file(name, listed, stored)) return old_archive;
  if (planning != nullptr) {
    planning->plan(name, listed, stored, place);
    return old_archive;
  }
  OpenNow now;
  return take_file(name, listed, stored, place, old_archive, new_archive, now);
}

// The walk's files, each added as it is reached (or handed on by the planner).
class AddTarget final : public WalkTarget {
 public:
  AddTarget(int old_archive, int new_archive) : old_(old_archive), new_(new_archive) {}
  bool stopped() override { return planning != nullptr ? planning->cancelled() : rewrite_failed; }
  void file(FileName& name, const struct stat& status, const Place& place) override {
    std::string stored =
        relative_member_name(settings.recurse ? normalized_name : base_name(normalized_name));
    if (stored.empty()) {
      report_missing(name);
      return;
    }
    old_ = add_file(name, status, stored, place, old_, new_);
  }
  [[nodiscard]] int old_archive() const { return old_; }

 private:
  int old_;
  int new_;
};

int add_argument(FileName& argument, Origin origin, int old_archive, int new_archive) {
  AddTarget target(old_archive, new_archive);
  walk_argument(argument, origin, target);
  return target.old_archive();
}

// A directory argument goes in (and is erased) as its contents, named without the directory's
// own name unless -P is given. The action learns whether it has the argument as typed or the
// pattern of a folder's contents.
template <typename Action>
void for_each_argument(Action action) {
  for (const std::string& typed : settings.file_args) {
    current_argument = typed;
    parts_warned = false;
    FileName argument = file_name(typed);
    if (is_directory(argument)) {
      strip_prefix.clear();
      FileName contents{argument.disk + "/*", argument.clean + "/*"};
      strip_prefix = normalized_name;
      action(contents, Origin::contents);
    } else {
      strip_prefix.clear();
      action(argument, Origin::typed);
    }
    strip_prefix.clear();
  }
}

void Planner::walk() {
  planning = this;
  next_ = std::make_unique<PlannedFile>();
  record_console(&next_->before);
  for_each_argument([&](FileName& argument, Origin origin) {
    (void)add_argument(argument, origin, -1, -1);
  });
  record_console(nullptr);
  planning = nullptr;
  hand_on(std::move(next_), true);
}

// The files of the run through the planner and the workers, taken in the walk's order.
int add_in_parallel(int workers, int old_archive, int new_archive) {
  const int16_t level = member_level();
  WorkerPool pool(workers);
  PoolRunner blocks(pool);  // a large file compressed in its turn encodes its blocks on the pool
  Planner planner(pool, level, old_archive);
  SideThread walker;
  if (!walker.start([&] { planner.walk(); })) return -2;  // no thread: one thread does it all
  for (;;) {
    std::unique_ptr<PlannedFile> p = planner.take();
    replay(p->before);
    if (!p->is_file) break;
    FromWorker from(*p);
    old_archive = take_file(p->name, p->listed, p->stored, p->place, old_archive, new_archive, from);
    if (p->fd >= 0) ::close(p->fd);  // a file not taken after all
    if (rewrite_failed) {
      planner.cancel();
      planner.let_go_of_the_rest();
      break;
    }
  }
  walker.join();
  return old_archive;
}

void test_new_archive() {
  crc_on_input = false;
  ExtractOptions test;
  test.command = cmd_test;
  test.every_member = true;
  test.new_archive = true;  // the new archive, before it takes the old one's place
  (void)extract_command(test);
}

}  // namespace

void run_fresh() { alloc_compressor_memory(); }

void run_add(const AddOptions& given) {
  options = given;
  alloc_compressor_memory();
  if (settings.file_args.empty()) return;
  // No names given: the current directory, each file under its base name.
  if (settings.file_args.size() == 1 && settings.file_args[0] == "*") {
    settings.file_args[0] = ".";
    ++settings.file_args_generation;
  }
  crc_on_input = true;
  added_files.clear();
  claimed_names.clear();
  forget_typed_folders();
  int32_t writes = write_failures;
  int old_archive = -1;
  int new_archive = start_rewrite(true, old_archive, options.new_comment);
  if (new_archive < 0) return;
  if (::fstat(new_archive, &new_archive_status) != 0) new_archive_status = {};

  // Trace lines tell what happens in the order it happens: with -v everything stays on one thread.
  const int threads = settings.verbose == 0 ? thread_count() : 1;
  int walked = -2;
  if (threads > 1 && !rewrite_failed) walked = add_in_parallel(threads, old_archive, new_archive);
  if (walked != -2) {
    old_archive = walked;
  } else {
    for_each_argument([&](FileName& argument, Origin origin) {
      old_archive = add_argument(argument, origin, old_archive, new_archive);
    });
  }
  if (old_archive > 0) {
    LocalHeader h;
    while (!rewrite_failed) {
      int64_t position = file_tell(old_archive);
      if (read_old_header(old_archive, h) == 0) break;
      file_seek(old_archive, position, 0);
      keep_member(old_archive, new_archive, h);
    }
    file_close(old_archive);
  }
  if (end_new_archive(new_archive, writes) == 0) {
    unlock_archive();
    return;
  }

  // Errors about the files (one that could not be opened or read) do not stop the replacement,
  // but count again once it is done; the test pass starts from none.
  int16_t file_errors = error_count;
  error_count = 0;
  if (options.test_after) test_new_archive();
  if (error_count != 0) {  // the old archive stays; the tested one is left for a look
    unlock_archive();
    return;
  }
  int replaced = replace_archive();
  new_temp_in_use = 0;
  error_count = static_cast<int16_t>(error_count + file_errors);
  if (replaced && options.move_files)
    for_each_argument([](FileName& argument, Origin) { erase_files(argument); });
  unlock_archive();
}

void reset_add_state() {
  options = AddOptions{};
  new_archive_status = {};
  member_name.clear();
  current_argument.clear();
  parts_warned = false;
  claimed_names.clear();
  forget_typed_folders();
}

}  // namespace ox2
