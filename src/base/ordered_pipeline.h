// One bounded, ordered pipeline for the commands that work on many members at once. A producer
// fills slots in order (one per member or file), each with what the producer printed before
// it recorded, and hands each on with or without a job; workers run the jobs, heavy ones
// first, each job's console output recorded in its own slot; the consumer takes the slots in
// the order they were handed on, each once its job has run, and makes what they recorded in
// that order, so that the console is the one a single thread makes. What the slots in flight
// hold is bounded by their number (each may hold descriptors) and by the bytes they keep.
// With no workers a job runs in place when its slot is taken; and when the consumer takes each
// slot as soon as it is handed on, nothing needs recording: everything goes straight out.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/workers.h"

namespace ox2 {

// What every slot carries; a command's slot type derives from it.
struct PipelineSlot {
  ConsoleRecord before;   // what the producer printed since the slot before (replayed by take)
  ConsoleRecord console;  // what the slot's job printed, on whichever thread ran it
  uint64_t bytes = 0;     // counted against the bound on bytes from hand_on() until take()
  bool has_job = false;
  bool last = false;        // the slot end() handed on: nothing follows it
  WorkerPool::Handle task;  // the pool's handle of the job once it was submitted
};

struct PipelineBounds {
  // Slots in flight hold up to `descriptors_per_slot` descriptors each, `descriptors` in all.
  size_t descriptors = SIZE_MAX;
  size_t descriptors_per_slot = 1;
  uint64_t bytes = UINT64_MAX;  // the bytes all slots in flight may hold
  // Jobs go to the pool in batches of up to this many, or this much weight.
  size_t batch_jobs = 1;
  uint64_t batch_weight = 1;
  // The producer runs on a thread of its own and waits for room before a slot goes in. When it
  // is the consumer's own thread, it hands on without waiting and takes while over_bounds().
  bool producer_waits = false;
  // The consumer is the producer's thread and takes each slot as soon as it is handed on (a
  // pipeline with no workers): over_bounds() holds while any slot is in flight, and neither
  // the producer's output nor a job's is recorded, since it is made in its turn anyway.
  bool in_turn = false;
};

// The slots the bounds let be in flight at once: at least 1.
[[nodiscard]] size_t pipeline_slot_limit(const PipelineBounds& bounds);

template <typename Slot>
class OrderedPipeline {
 public:
  using Job = std::function<void(Slot&)>;

  OrderedPipeline(WorkerPool& pool, Job job, const PipelineBounds& bounds)
      : pool_(pool),
        job_(std::move(job)),
        bounds_(bounds),
        slot_limit_(pipeline_slot_limit(bounds)),
        batch_(
            pool, [this](Slot& slot) { run_job(slot); }, bounds.batch_jobs, bounds.batch_weight) {}

  // Waits for the jobs of the slots still in flight (their slots are let go unread).
  ~OrderedPipeline() {
    if (filling_ != nullptr && console_recording() == &filling_->before) record_console(nullptr);
    std::vector<WorkerPool::Handle> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_.submit();
      for (const auto& slot : slots_)
        if (slot->task) tasks.push_back(slot->task);
    }
    for (const auto& task : tasks) pool_.wait(task);
  }
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // Producer: the slot being filled, made on first use. From then until it is handed on, this
  // thread's console output goes into its `before`.
  Slot& filling() {
    if (filling_ == nullptr) {
      filling_ = std::make_unique<Slot>();
      if (!bounds_.in_turn) record_console(&filling_->before);
    }
    return *filling_;
  }

  // Producer: the slot being filled goes in, with its job (of `weight` for the pool) when
  // `with_job`; its `bytes` count from now on. After cancel() it is let go instead.
  void hand_on(bool with_job, uint64_t weight = 0) { put(with_job, weight, false); }
  // Producer: the slot being filled goes in as the last one, whatever the bounds.
  void end() { put(false, 0, true); }

  // Producer: while the producer's own thread makes console output in its turn (everything
  // before it taken and made first), the recording into the slot being filled pauses.
  void pause_recording() { record_console(nullptr); }
  void resume_recording() {
    Slot& slot = filling();
    if (!bounds_.in_turn) record_console(&slot.before);
  }

  // Consumer, on the producer's thread: the slots in flight exceed the bounds.
  [[nodiscard]] bool over_bounds() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bounds_.in_turn) return !slots_.empty();
    return slots_.size() > slot_limit_ || held_ > bounds_.bytes;
  }
  [[nodiscard]] bool empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.empty();
  }
  // The slot taken next; nullptr when none is in flight.
  [[nodiscard]] Slot* front() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.empty() ? nullptr : slots_.front().get();
  }

  // Consumer: the first slot in flight, once its job has run (here and now when no worker has
  // it), after making what the producer printed before it.
  std::unique_ptr<Slot> take() {
    std::unique_ptr<Slot> slot = pop();
    replay(slot->before);
    return slot;
  }
  // Consumer: the same, with what the producer printed before it dropped.
  std::unique_ptr<Slot> drop() { return pop(); }

  // Consumer, on the producer's thread: the slot's job has run by the time this returns; when
  // no worker has taken it yet it runs here, with the other jobs of its batch still gathered.
  void run_now(Slot& slot) {
    if (!slot.has_job) return;
    WorkerPool::Handle task;
    std::vector<Slot*> gathered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!slot.task) gathered = batch_.release();
      task = slot.task;
    }
    for (Slot* item : gathered) {
      run_job(*item);
      std::lock_guard<std::mutex> lock(mutex_);
      item->task = WorkerPool::finished_task();
    }
    if (task) pool_.wait(task, true);
  }

  // Job: what the slot holds from now until its turn is `bytes` (instead of what it was
  // counted with); what it gives back makes room for the slots after it.
  void settle(Slot& slot, uint64_t bytes) {
    bool freed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = held_ - slot.bytes + bytes;
      freed = bytes < slot.bytes;
      slot.bytes = bytes;
    }
    if (freed) changed_.notify_all();
  }

  // Consumer: nothing more goes in but the last slot; a producer waiting for room goes on.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  [[nodiscard]] bool cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

 private:
  void run_job(Slot& slot) {
    if (bounds_.in_turn) {  // in its turn, on the consumer's thread: straight to the console
      job_(slot);
      return;
    }
    ConsoleRecord* recording = console_recording();
    const char* input_name = current_input_name;
    const char* output_name = current_output_name;
    record_console(&slot.console);
    job_(slot);
    record_console(recording);
    current_input_name = input_name;
    current_output_name = output_name;
  }

  void put(bool with_job, uint64_t weight, bool last) {
    std::unique_ptr<Slot> slot = std::move(filling_);
    if (slot == nullptr) slot = std::make_unique<Slot>();
    if (console_recording() == &slot->before) record_console(nullptr);
    slot->has_job = with_job;
    slot->last = last;
    std::unique_lock<std::mutex> lock(mutex_);
    if (bounds_.producer_waits && !last) {
      changed_.wait(lock, [&] {
        return cancelled_ || slots_.empty() ||
               (slots_.size() < slot_limit_ && held_ + slot->bytes <= bounds_.bytes);
      });
    }
    if (cancelled_ && !last) return;  // nothing more goes out, but the end still arrives
    held_ += slot->bytes;
    Slot* in = slot.get();
    slots_.push_back(std::move(slot));
    if (with_job) batch_.add(in, weight);
    if (last) batch_.submit();  // nothing more joins the batch
    lock.unlock();
    changed_.notify_all();
  }

  std::unique_ptr<Slot> pop() {
    std::unique_ptr<Slot> slot;
    WorkerPool::Handle task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !slots_.empty(); });
      slot = std::move(slots_.front());
      slots_.pop_front();
      if (slot->has_job && !slot->task) batch_.submit();  // its batch is still being gathered
      task = slot->task;
    }
    if (task) pool_.wait(task);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= slot->bytes;
    }
    changed_.notify_all();
    return slot;
  }

  WorkerPool& pool_;
  Job job_;
  const PipelineBounds bounds_;
  const size_t slot_limit_;
  std::unique_ptr<Slot> filling_;  // the producer's
  std::mutex mutex_;
  std::condition_variable changed_;  // a slot went in or out, room was made, or a cancel
  std::deque<std::unique_ptr<Slot>> slots_;
  uint64_t held_ = 0;
  bool cancelled_ = false;
  JobBatch<Slot> batch_;  // with mutex_ held
};

}  // namespace ox2
