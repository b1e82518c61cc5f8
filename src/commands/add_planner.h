// The files of -a and -u, in the walk's order, through the ordered pipeline. The walk hands on
// each file at the point where it is taken, with everything the walk printed before it; the main
// thread takes the files in the walk's order (claims, the merge with the old archive, -u's
// choice) and writes each member.
//
// With workers the walk runs on a planner thread of its own, ahead of the main thread: workers
// open the files handed on (files of a megabyte or more first, the others in the walk's order)
// and compress (and, when that does not pay, copy) each into memory, recording the member's
// line and its data in the order they would be written; the main thread writes each member
// from what its worker recorded, so that the archive and the console are those of no workers.
// A file too large to hold, or one a worker could not take, is read and compressed in its turn.
//
// With no workers the walk runs on the main thread and each file is taken as soon as it is
// handed on: nothing is opened or read ahead, and everything happens in the order it is shown.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "archive/archive_reader.h"
#include "archive/header_codec.h"
#include "base/console.h"
#include "base/ordered_pipeline.h"
#include "base/workers.h"
#include "codec/compressor.h"
#include "commands/add.h"
#include "commands/add_member.h"
#include "commands/walk.h"
#include "files/names.h"

namespace ox2 {

// A file in the pipeline: `before` holds what the walk printed since the file before, `bytes`
// what it holds until its turn (its size until its worker is done with it), `console` the
// line's percentages and the compressed data, in their order.
struct PlannedFile : PipelineSlot {
  bool is_file = false;  // false: only the walk's last output
  FileName name;
  SourcePlace place;
  struct stat listed {};
  std::string stored;
  bool compress_ahead = false;
  // What the worker found and made.
  bool opened_ahead = false;  // a worker tried to open it
  int fd = -1;
  int open_error = 0;
  struct stat opened {};
  bool worked_out = false;
  ConsoleRecord storing;      // the stored copy's data and its read failure, if it came to that
  uint32_t crc = 0, got = 0, written = 0, stored_crc = 0;
};

// A planned file in its turn: the worker's open, and its data written as recorded; a file no
// worker opened is opened now, and one not worked out ahead is read now.
class FromWorker final : public FileAtHand, public MemberData {
 public:
  // A file not worked out ahead is read in its turn through `codecs`.
  FromWorker(PlannedFile& p, MemberCodecs& codecs) : p_(p), codecs_(codecs) {}

  int open(const FileName& name, const SourcePlace& place) override;
  void status(int file, struct stat& status) override;
  MemberData& data(int file) override;
  const WorkedOut* worked_out() override;
  uint32_t compress(int new_archive, const LocalHeader& h, int16_t level, uint32_t* got,
                    uint32_t* written) override;
  uint32_t store(int new_archive, const LocalHeader& h, uint32_t* got, uint32_t* written) override;

 private:
  PlannedFile& p_;
  MemberCodecs& codecs_;
  std::optional<ReadNow> read_now_;
  WorkedOut ahead_{};
};

// The planned files between the planner thread and the main thread, in the walk's order.
class Planner {
 public:
  // `sizes`: what the run's compressor was built with, for the workers' compressors;
  // `descriptors`: what descriptors_for gave. A pool with no workers is the walk on the main
  // thread, each file taken in its turn.
  Planner(WorkerPool& pool, const AddOptions& options, int old_archive,
          const CompressorSizes& sizes, size_t descriptors);
  // The descriptors the files in flight may hold with this many workers, counted before the
  // pool's threads start (see spare_descriptors). Nothing for no workers.
  [[nodiscard]] static size_t descriptors_for(int workers);
  ~Planner();
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  // A planned file in its turn, on the main thread: false when the writer stopped (the walk
  // then stops at its next step and what was handed on is let go).
  using InTurn = std::function<bool(PlannedFile&)>;

  // Walks the arguments through `walk_arguments` (which hands each file to plan()), then hands
  // on what it printed last. With workers this is the planner thread's, the main thread taking
  // the files through take(); with none it is the main thread's, and each file goes to
  // `in_turn` as soon as it is handed on.
  void walk(const std::function<void()>& walk_arguments, InTurn in_turn = {});

  // The walk: a file reached the point where it is taken.
  void plan(const FileName& name, const struct stat& listed, const std::string& stored,
            const SourcePlace& place);

  // Main thread: the next planned file in the walk's order, after its worker is done with it;
  // the one that is not a file at the end.
  std::unique_ptr<PlannedFile> take();

  bool cancelled();
  // Main thread: the writer stopped; the walk stops at its next step, and what it handed on
  // is let go (the workers finish what they took and the files are closed).
  void cancel();
  void let_go_of_the_rest();

 private:
  // Worker: opens the file of a planned member and, when it is to be, works its data out.
  void work_out(PlannedFile& p);
  // Each worker's compressor, made the first time it is needed, with the sizes of the run;
  // nullptr when it could not have its memory (its files are then compressed in their turn).
  Compressor* compressor_of_this_thread();
  bool likely_kept(const std::string& stored, const struct stat& listed);
  // With no workers: the files handed on, each given to in_turn_ now.
  void take_in_turn();

  const bool ahead_;  // workers open and compress files ahead of their turn
  InTurn in_turn_;
  const AddOptions& options_;
  const CompressorSizes sizes_;
  const int16_t level_;
  std::mutex compressors_mutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<Compressor>> compressors_;
  int hint_archive_ = -1;
  std::optional<ArchiveReader> hint_;  // reads ahead, by pread, from a position of its own
  bool hint_waiting_ = false;
  bool hint_ended_ = false;
  // The files handed on, in the walk's order; it goes first, waiting for the workers that use
  // the compressors above.
  OrderedPipeline<PlannedFile> pipe_;
};

}  // namespace ox2
