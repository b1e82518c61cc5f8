#include "commands/add_planner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "commands/member_data.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

namespace {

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

}  // namespace

int FromWorker::open(const FileName& name, const SourcePlace& place) {
  if (!p_.opened_ahead) return open_input(name, place);
  if (p_.fd >= 0) {
    int fd = p_.fd;
    p_.fd = -1;  // the member's code closes it now
    return fd;
  }
  // Out of descriptors ahead of its turn is no failure of this file: it is opened now.
  if (p_.open_error == EMFILE || p_.open_error == ENFILE) return open_input(name, place);
  trace_opening(name.disk.c_str());
  trace_opened(-1);
  report_unopened(name, p_.open_error);
  return -1;
}

void FromWorker::status(int file, struct stat& status) {
  if (p_.opened.st_ino != 0 || p_.opened.st_dev != 0) {
    status = p_.opened;
    return;
  }
  struct stat opened;
  if (::fstat(file, &opened) == 0) status = opened;
}

MemberData& FromWorker::data(int file) {
  if (p_.worked_out) return *this;
  read_now_.emplace(codecs_, file);  // in its turn
  return *read_now_;
}

const WorkedOut* FromWorker::worked_out() {
  if (!p_.worked_out) return nullptr;
  ahead_ = WorkedOut{&p_.console, &p_.storing, p_.crc, p_.got, p_.written, p_.stored_crc};
  return &ahead_;
}

uint32_t FromWorker::compress(int new_archive, const LocalHeader&, int16_t, uint32_t* got,
                              uint32_t* written) {
  bool failed = false;
  uint64_t done = 0;
  replay(p_.console, [&](const char* bytes, size_t count, uint32_t) {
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

uint32_t FromWorker::store(int new_archive, const LocalHeader& h, uint32_t* got,
                           uint32_t* written) {
  replay(p_.storing, [&](const char* bytes, size_t count, uint32_t) {
    if (file_write(new_archive, bytes, count) < count) io_write_failed();
    return true;
  });
  *got = *written = h.size;
  return p_.stored_crc;
}

size_t Planner::descriptors_for(int workers) {
  if (workers <= 0) return SIZE_MAX;  // each file is closed before the next is reached
  // Every file handed on holds a descriptor from its worker's open to its turn, and perhaps
  // one of the folder it is opened from.
  return spare_descriptors(
      2 * std::min(planned_limit, planned_per_worker * static_cast<size_t>(std::max(1, workers))));
}

Planner::Planner(WorkerPool& pool, const AddOptions& options, int old_archive,
                 const CompressorSizes& sizes, size_t descriptors)
    : ahead_(pool.workers() > 0),
      options_(options),
      sizes_(sizes),
      level_(member_level(options)),
      pipe_(pool,
            [this](PlannedFile& p) {
              work_out(p);
              // What the file holds until its turn is counted instead of the guess, and what
              // the guess left over goes to the files after it.
              pipe_.settle(p, p.console.bytes.capacity() + p.storing.bytes.capacity());
            },
            PipelineBounds{
                .descriptors = descriptors,
                .descriptors_per_slot = 2,
                .bytes = held_bytes_limit,
                .batch_jobs = batch_files,
                .batch_weight = batch_bytes,
                .producer_waits = pool.workers() > 0,
                .in_turn = pool.workers() == 0}) {
  // -u reads the old members alongside the walk, through a descriptor of its own, to pass
  // over ahead the files it will keep.
  if (ahead_ && options_.only_newer && old_archive > 0) {
    hint_archive_ = open_regular(settings.archive_name);
    if (hint_archive_ >= 0) hint_.emplace(hint_archive_, ::lseek(old_archive, 0, SEEK_CUR));
  }
}

Planner::~Planner() {
  if (hint_archive_ >= 0) ::close(hint_archive_);
}

Compressor* Planner::compressor_of_this_thread() {
  const std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(compressors_mutex_);
    auto found = compressors_.find(me);
    if (found != compressors_.end()) return found->second.get();
  }
  // Only this thread adds its own entry: the memory is obtained without holding the others up.
  std::unique_ptr<Compressor> made = make_compressor(sizes_);
  Compressor* c = made.get();
  std::lock_guard<std::mutex> lock(compressors_mutex_);
  compressors_.emplace(me, std::move(made));
  return c;
}

void Planner::work_out(PlannedFile& p) {
  p.opened_ahead = true;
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
  if (options_.method_choice != 0) {
    Compressor* c = compressor_of_this_thread();
    if (c == nullptr) return;
    PreadSource source(p.fd, 0);
    RecordedSink sink;
    p.crc = compress_member_with(*c, source, &sink, static_cast<uint32_t>(size), level_, &p.got,
                                 &p.written);
    // The record grew by doubling: what it holds until its turn is what it needs.
    std::string& bytes = p.console.bytes;
    if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
  }
  if (options_.method_choice == 0 || p.written >= p.got) {
    // The stored copy takes the attempt's place in the archive: the attempt is still written
    // first (a full disk fails it where it would fail), but any bytes of its length will do.
    p.console.forget_data();
    p.storing.bytes.reserve(size + 256);  // the copy, and room for the line's text
    record_console(&p.storing);
    PreadSource source(p.fd, 0);
    RecordedSink sink;
    p.stored_crc = store_member_with(source, &sink, static_cast<uint32_t>(size));
    record_console(&p.console);
  }
  p.worked_out = true;
}

void Planner::walk(const std::function<void()>& walk_arguments, InTurn in_turn) {
  in_turn_ = std::move(in_turn);
  (void)pipe_.filling();  // what the walk prints goes with the file after it
  walk_arguments();
  pipe_.end();
  if (!ahead_) take_in_turn();
}

void Planner::take_in_turn() {
  while (pipe_.over_bounds()) {
    std::unique_ptr<PlannedFile> p = pipe_.take();
    if (p->is_file && !cancelled() && !in_turn_(*p)) cancel();
  }
}

void Planner::plan(const FileName& name, const struct stat& listed, const std::string& stored,
                   const SourcePlace& place) {
  PlannedFile& p = pipe_.filling();
  record_console(nullptr);  // what likely_kept() reads is not the walk's
  p.is_file = true;
  p.name = name;
  p.place = place;
  p.listed = listed;
  p.stored = stored;
  const uint64_t size = static_cast<uint64_t>(listed.st_size);
  p.compress_ahead = ahead_ && size <= held_member_limit && !likely_kept(stored, listed);
  p.bytes = p.compress_ahead ? size : 0;  // the compressed data, or else a stored copy
  // With no workers there is nothing to do ahead: the file is opened and read in its turn,
  // which is now.
  pipe_.hand_on(ahead_, size);
  if (!ahead_) take_in_turn();
  (void)pipe_.filling();
}

std::unique_ptr<PlannedFile> Planner::take() { return pipe_.take(); }

bool Planner::cancelled() { return pipe_.cancelled(); }

void Planner::cancel() { pipe_.cancel(); }

void Planner::let_go_of_the_rest() {
  for (;;) {
    std::unique_ptr<PlannedFile> p = pipe_.drop();
    if (p->fd >= 0) ::close(p->fd);
    if (!p->is_file) return;
  }
}

// -u: a file whose member is not older will be kept: opening it is all its worker does
// (when its turn shows otherwise, it is compressed then). The old members are walked
// alongside, the way the merge will walk them.
bool Planner::likely_kept(const std::string& stored, const struct stat& listed) {
  if (hint_archive_ < 0) return false;
  ConsoleRecord quiet;  // damage shows when the merge comes to it, not here
  ConsoleRecord* recording = console_recording();
  record_console(&quiet);
  bool kept = false;
  while (!hint_ended_) {
    if (!hint_waiting_) {
      if (!hint_->next()) {
        hint_ended_ = true;
        break;
      }
      hint_waiting_ = true;
    }
    const LocalHeader& old = hint_->header();
    int order = compare_names(old.name, stored);
    if (order < 0) {
      hint_waiting_ = false;
      continue;
    }
    if (order == 0) {
      LocalHeader file;
      new_local_header(stored.c_str(), listed, file);
      kept = old.stamp >= file.stamp;
      hint_waiting_ = false;
    }
    break;
  }
  record_console(recording);
  return kept;
}

}  // namespace ox2
