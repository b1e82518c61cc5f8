// The members of one archive through the ordered pipeline. The walk goes through the archive
// member by member; members are finished in archive order, each in its turn.
//
// With workers the walk runs ahead of the members still being worked on: what it would print
// for a member before the member's data moves is recorded, and the data moves on a worker,
// which records the member's line; each member's records are made in its turn, so that the
// console shows exactly what it shows with no workers. A question stops the walk until every
// member before it is finished. Workers read the archive where each member stands (pread), so
// they see what the main thread's decoder sees, past a member's end included.
//
// With no workers each member is finished as soon as the walk has handed it on, its data moved
// on the main thread through the run's decoder, and a question is asked when it comes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive_reader.h"
#include "base/console.h"
#include "base/ordered_pipeline.h"
#include "base/settings.h"
#include "base/workers.h"
#include "codec/decoder.h"
#include "commands/extraction.h"
#include "commands/member_data.h"
#include "files/beneath.h"
#include "files/file_io.h"
#include "files/file_args.h"

namespace ox2 {

namespace {

constexpr size_t pending_per_worker = 64;       // members in flight, per worker
// Members go to the workers in batches, so that a worker's wake-up pays for enough work.
constexpr size_t batch_members = 32;
constexpr uint64_t batch_bytes = 256 * 1024;
constexpr uint32_t print_member_limit = 4u << 20;  // -p keeps a member's output until its turn
constexpr uint64_t print_bytes_limit = 32u << 20;  // and no more than this in all

// The workers' decoders, on the heap (about 150 KiB each), made on first use: a worker takes
// one for a member and gives it back after, so there are never more than workers.
class WorkerDecoders {
 public:
  std::unique_ptr<Decoder> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        std::unique_ptr<Decoder> d = std::move(spare_.back());
        spare_.pop_back();
        return d;
      }
    }
    auto d = std::make_unique<Decoder>();
    d->reset();
    d->set_stop_before_start(true);  // such a member is decoded again in its turn
    return d;
  }
  void give(std::unique_ptr<Decoder> d) {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(d));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Decoder>> spare_;
};

// A method-1 member decoded on a worker, by where its data stands.
struct Decoded {
  int64_t data_offset = -1;
  uint32_t size = 0;
};

// A member in the pipeline: `before` holds what the walk printed for it, and since the member
// before; `console` its line, recorded by the worker that moved its data.
struct Pending : PipelineSlot {
  bool has_member = false;
  LocalHeader h;
  int64_t header_offset = 0;
  int64_t data_offset = 0;
  enum class Data { none, worker, in_turn } data = Data::none;
  MemberJob job;
  bool written = false;  // a directory member made, or a file written (-x)
  bool brings_codes = false;  // compressed, and its first block sends both codes
  uint32_t crc = 0;
  // Its bytes depend on what the decoder held before it (a match reaching back before its
  // start, or a first block whose codes were refused): it is decoded again in its turn.
  bool again_in_turn = false;
  std::string made_key;  // the file its worker makes, while it is not made yet
};

// The walk and the finishing of one archive's members.
class OrderedExtract {
 public:
  OrderedExtract(Extraction& extraction, int archive, int workers)
      : x_(extraction),
        command_(extraction.command()),
        archive_(archive),
        // A member in flight holds up to two descriptors: the folder its file goes in, until
        // the file is made, and the file, until it is closed (with -m, until its turn).
        // Counted before the pool's threads start (see spare_descriptors). With no workers one
        // member is in flight, as one member is open at a time.
        descriptors_(workers > 0 ? spare_descriptors(2 * pending_per_worker *
                                                     static_cast<size_t>(workers))
                                 : SIZE_MAX),
        pool_(workers),
        ahead_(pool_.workers() > 0),
        pipe_(pool_, [this](Pending& p) { move_on_worker(p); },
              PipelineBounds{
                  .descriptors = descriptors_,
                  .descriptors_per_slot = 2,
                  .bytes = print_bytes_limit,
                  .batch_jobs = batch_members,
                  .batch_weight = batch_bytes,
                  .in_turn = !ahead_}) {}

  void run() {
    const bool record = x_.records_written();
    ArchiveReader reader(archive_, file_tell(archive_));
    for (;;) {
      Pending& next = pipe_.filling();  // what the walk prints goes with the member after it
      if (!reader.next()) break;
      if (!reader.selected()) continue;
      next.header_offset = reader.header_offset();
      next.data_offset = reader.data_offset();
      next.h = reader.header();
      next.has_member = true;
      // The first byte of a compressed member's data tells whether it brings its own codes.
      next.brings_codes = ahead_ && next.h.method != 0 && next.h.size != 0 &&
                          first_header_sends_tables(reader.data_ahead(1));
      walk(next);
      pipe_.hand_on(next.data == Pending::Data::worker,
                    // Weighed by what it makes: a few packed bytes may stand for a member of
                    // any size.
                    std::max<uint64_t>(next.h.packed_size, next.h.size));
      while (pipe_.over_bounds()) finish_first(record);
    }
    pipe_.end();  // what the walk printed after the last member
    while (!pipe_.empty()) finish_first(record);
    owe_history();
  }

 private:
  // What extract_member does before a member's data moves, recorded in p.before.
  void walk(Pending& p) {
    if (command_ == cmd_extract && !files_to_make_.empty()) {
      // A file made later by a worker must not be missing for a member that meets it on its
      // way: where this member's path passes through one of them, that file is made first.
      wait_for_files([&] { return file_on_the_way(p.h.name); });
      // A directory member gives its folder its time after the files made in it before.
      if ((p.h.mode & type_bits) != regular_type && (p.h.flags & directory_flag) != 0) {
        const std::string inside = key_of(p.h.name) + "/";  // "/" for the extraction folder
        wait_for_files([&]() -> Pending* {
          for (const auto& [key, maker] : files_to_make_)
            if (inside.size() == 1 || key.starts_with(inside)) return maker;
          return nullptr;
        });
      }
    }
    x_.handle_member(archive_, p.h, [&](const LocalHeader& h, const std::string& path) {
      current_input_name = settings.archive_name;
      // With no workers nothing runs ahead: the question is asked now and the file made now.
      const bool deferred = ahead_ && command_ == cmd_extract && !x_.options().move_files;
      x_.set_running_ahead(ahead_, deferred);
      Begun begun = x_.begin_regular(h, path, p.job);
      x_.set_running_ahead(false, deferred);
      if (begun == Begun::would_ask) {
        // Everything before the question is out first, and then the user answers it.
        pipe_.pause_recording();
        while (!pipe_.empty()) finish_first(x_.records_written());
        replay(p.before);
        p.before.clear();
        begun = x_.begin_regular(h, path, p.job);
        pipe_.resume_recording();
      }
      x_.set_running_ahead(false, false);
      if (begun == Begun::moves && p.job.creation.pending) {
        // The file the worker makes: the member's path, or the name typed for it.
        p.made_key = key_of(p.job.creation.rel);
        files_to_make_[p.made_key] = &p;
      }
      if (begun == Begun::moves) start_data(p);
    });
    p.written = x_.member_written();  // a directory member made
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
  void wait_for_files(Find find) {
    while (Pending* maker = find()) {
      files_to_make_.erase(maker->made_key);
      if (maker->data == Pending::Data::worker) {
        pipe_.run_now(*maker);
        continue;
      }
      pipe_.pause_recording();
      while (!pipe_.empty()) {
        const bool last = pipe_.front() == maker;
        finish_first(x_.records_written());
        if (last) break;
      }
      pipe_.resume_recording();
    }
  }

  // Whether a member's data can move on a worker: there must be one, its first block must bring
  // its own codes (the codes of the member before are another decoder's), and -p output must
  // fit in memory.
  bool on_a_worker(const Pending& p) const {
    if (!ahead_) return false;
    const LocalHeader& h = p.h;
    if (command_ == cmd_print && h.size > print_member_limit) return false;
    if (h.method == 0) return true;
    if (h.size == 0) return false;  // nothing is decoded: done in its turn at no cost
    return p.brings_codes;
  }

  void start_data(Pending& p) {
    if (!on_a_worker(p)) {
      p.data = Pending::Data::in_turn;
      return;
    }
    p.data = Pending::Data::worker;
    if (command_ == cmd_print) p.bytes = p.h.size;
  }

  // A member's data on a worker, its line recorded.
  void move_on_worker(Pending& q) {
    const int archive = archive_;
    // -p keeps the member's data until its turn, in a buffer of a member printed before when
    // there is one: a fresh one would be grown and its pages faulted in, member after member.
    if (command_ == cmd_print) {
      q.console.bytes = spare_buffers_.take();
      q.console.bytes.reserve(static_cast<size_t>(q.h.size) + 1024);
    }
    if (!Extraction::make_deferred_file(q.job)) {
      q.job.not_created = true;
      return;
    }
    current_input_name = settings.archive_name;
    current_output_name = q.job.target.c_str();
    PreadSource source(archive, q.data_offset);
    FileSink file(q.job.out);
    RecordedSink printed;
    ByteSink* sink = command_ == cmd_print     ? static_cast<ByteSink*>(&printed)
                     : command_ == cmd_extract ? static_cast<ByteSink*>(&file)
                                                       : nullptr;
    if (q.h.method == 0) {
      q.crc = extract_stored_with(source, sink, q.h.size, q.job.target.c_str());
    } else {
      std::unique_ptr<Decoder> d = decoders_.take();
      q.crc = extract_compressed_with(*d, source, sink, q.h.size, q.job.target.c_str());
      q.again_in_turn = d->reached_before_start() || d->last_status() != CodecStatus::ok;
      decoders_.give(std::move(d));
    }
    if (q.again_in_turn) {
      q.console.clear();
      return;  // the file stays open for its turn
    }
    // The file's time and mode through its descriptor, and, unless -m must flush it, its close.
    if (command_ == cmd_extract) {
      apply_attributes(q.job.out, q.h, q.h.mode & 0777);
      if (!x_.options().move_files) {
        file_close(q.job.out);
        q.job.out = -1;
      }
    }
  }

  // The member first in line: its records in their turn, its data if it moves here, its end.
  void finish_first(bool record_offsets) {
    if (Pending* first = pipe_.front(); first != nullptr && !first->made_key.empty()) {
      auto at = files_to_make_.find(first->made_key);
      if (at != files_to_make_.end() && at->second == first) files_to_make_.erase(at);
    }
    std::unique_ptr<Pending> p = pipe_.take();
    if (p->has_member) {
      x_.set_member_written(p->written);
      if (p->data == Pending::Data::worker) {
        if (p->again_in_turn) {
          again_in_turn(*p);
        } else {
          finish_from_worker(*p);
        }
      } else if (p->data == Pending::Data::in_turn) {
        finish_in_turn(*p);
      }
      if (x_.member_written() && record_offsets) x_.record_written(p->header_offset);
    }
  }

  void finish_from_worker(Pending& p) {
    if (p.job.not_created) {
      replay(p.console);  // the "Error :" line of the file that could not be made
      if (x_.session().dialogue.skips_all()) show_skipped(p.h.name);
      return;
    }
    uint32_t crc = p.crc;
    x_.show_output(p.job.target);
    const int32_t writes = write_failures;
    if (command_ == cmd_print) {
      // The data goes out now, piece by piece, as it would have: a compressed member ends at
      // its first piece that does not go out whole, a stored one reports it once and is read
      // to its end.
      const bool stored = p.h.method == 0;
      bool failed = false;
      replay(p.console, [&](const char* bytes, size_t count, uint32_t crc_after) {
        if (failed) return true;
        if (file_write(1, bytes, count) == count) return true;
        io_write_failed();
        failed = true;
        if (stored) return true;
        crc = crc_after;
        return false;
      });
      spare_buffers_.give(std::move(p.console.bytes));
    } else {
      replay(p.console);
    }
    if (p.h.method == 1) decoded_on_a_worker(p);
    x_.end_regular(p.h, p.job, crc, true, write_failures != writes);
  }

  // A member whose worker found that its bytes depend on the members before it: what the
  // worker wrote is dropped, and it is decoded again here over the history one thread has.
  void again_in_turn(Pending& p) {
    if (command_ == cmd_extract) {
      (void)::ftruncate(p.job.out, 0);
      (void)::lseek(p.job.out, 0, SEEK_SET);
    }
    finish_in_turn(p);
  }

  void finish_in_turn(Pending& p) {
    if (!Extraction::make_deferred_file(p.job)) {
      if (x_.session().dialogue.skips_all()) show_skipped(p.h.name);
      return;
    }
    current_input_name = settings.archive_name;
    x_.show_output(p.job.target);
    PreadSource source(archive_, p.data_offset);
    FileSink sink(p.job.out);
    ByteSink* out = p.job.out > 0 ? &sink : nullptr;
    const int32_t writes = write_failures;
    uint32_t crc;
    if (p.h.method == 0) {
      crc = extract_stored_with(source, out, p.h.size, p.job.target.c_str());
    } else {
      Decoder& d = x_.codecs().decoder();
      if (p.h.size != 0) catch_up(d);
      crc = extract_compressed_with(d, source, out, p.h.size, p.job.target.c_str());
    }
    x_.end_regular(p.h, p.job, crc, false, write_failures != writes);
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
    x_.settle_history(d);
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
    std::function<void(Decoder&)>& owed = x_.session().history_owed;
    std::function<void(Decoder&)> before = std::move(owed);
    owed = [before, owned, members = std::move(unseen_)](Decoder& d) {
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

  Extraction& x_;
  const BaseCommand command_;
  int archive_;
  WorkerDecoders decoders_;
  SpareBuffers spare_buffers_;
  const size_t descriptors_;
  WorkerPool pool_;
  const bool ahead_;  // the pool has workers: the walk runs ahead of the members' turns
  // The members in flight, in archive order; -p counts the data each one keeps for its turn.
  OrderedPipeline<Pending> pipe_;
  // The files workers are still to make, each by the last member in flight that makes it.
  std::unordered_map<std::string, Pending*> files_to_make_;
  std::vector<Decoded> unseen_;  // see decoded_on_a_worker
};

}  // namespace

void extract_members(Extraction& extraction, int archive, int workers) {
  OrderedExtract(extraction, archive, workers).run();
}

}  // namespace ox2
