// Worker threads for the commands that handle many members: jobs run beside the main thread,
// heavy ones first, the largest of them first, and light ones in the order they came, which is
// the order the main thread takes each result in. Workers share nothing mutable with each
// other; what a job makes is handed over when it is done.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>

namespace ox2 {

// Threads for the run: OX2_THREADS when it holds a number from 1 up, else the number of
// online cores. 1 means the one-thread path: no worker is started.
[[nodiscard]] int thread_count();

// How many more descriptors the run may hold open for members in flight, up to `wanted`: what
// the limit on open files leaves over those open now and a margin for the archives, the locks
// and the walk. When that is fewer than `wanted`, the soft limit is first raised toward the
// hard one, as far as needed. At least 1.
//
// The process's table of descriptors is grown here to hold them all. Called before a pool's
// threads start, that costs nothing more: the table only ever grows, and growing it once
// threads share it waits for every core to pass a quiescent point, several milliseconds in
// which every thread that opens a file waits too (one such wait each time it doubles).
[[nodiscard]] size_t spare_descriptors(size_t wanted);

class WorkerPool {
 public:
  // Starts up to `workers` threads (none for 0; fewer when the system cannot make more, and
  // then waiting on a job runs it). They never take the interrupt signals: those reach the
  // main thread, whose handler cleans up. A job of `heavy_weight` or more is heavy.
  static constexpr uint64_t default_heavy_weight = 1u << 20;
  explicit WorkerPool(int workers, uint64_t heavy_weight = default_heavy_weight);
  ~WorkerPool();  // waits for every job and then for the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  struct Task;
  using Handle = std::shared_ptr<Task>;

  // Queues a job. A heavy job is started before any light one, the largest first, so that
  // the long ones do not end the run alone; light ones run in the order they were queued, so
  // that the results the main thread waits for come first.
  Handle submit(uint64_t weight, std::function<void()> job);
  // Returns once the job has run. A job no worker has taken yet is taken next, before any
  // other; without workers, or with `run_here`, it runs here and now, on the caller's thread.
  void wait(const Handle& task, bool run_here = false);
  [[nodiscard]] bool done(const Handle& task);
  // A handle of a job that has run already (one done outside the pool).
  [[nodiscard]] static Handle finished_task();
  [[nodiscard]] int workers() const { return static_cast<int>(threads_.size()); }

 private:
  static void* start(void* pool);
  void work();
  Handle take_next();  // with mutex_ held; nullptr when nothing is queued

  uint64_t heavy_weight_;
  std::mutex mutex_;
  std::condition_variable queued_;    // a job was queued, or the pool ends
  std::condition_variable finished_;  // a job finished
  std::vector<Handle> queue_;         // not yet taken
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
};

// Items that go to the pool together, as one job, so that a worker's wake-up pays for enough
// work: the batch goes when it holds `most_items` or `most_weight`, or when submit() is called.
// Every item's `task` becomes the job's handle. The items must outlive the job.
template <typename Item>
class JobBatch {
 public:
  using Work = std::function<void(Item&)>;
  JobBatch(WorkerPool& pool, Work work, size_t most_items, uint64_t most_weight)
      : pool_(pool), work_(std::move(work)), most_items_(most_items), most_weight_(most_weight) {}

  void add(Item* item, uint64_t weight) {
    // An item heavy enough to fill a batch goes alone: the light ones gathered before it do
    // not wait behind it on one worker while others have nothing to do.
    if (weight >= most_weight_) submit();
    items_.push_back(item);
    weight_ += weight;
    if (items_.size() >= most_items_ || weight_ >= most_weight_) submit();
  }

  // The items gathered so far, handed back instead of going to the pool: the caller works on
  // them itself.
  std::vector<Item*> release() {
    std::vector<Item*> items = std::move(items_);
    items_.clear();
    weight_ = 0;
    return items;
  }

  void submit() {
    if (items_.empty()) return;
    auto items = std::make_shared<std::vector<Item*>>(std::move(items_));
    WorkerPool::Handle task = pool_.submit(weight_, [items, work = work_] {
      for (Item* item : *items) work(*item);
    });
    for (Item* item : *items) item->task = task;
    items_.clear();
    weight_ = 0;
  }

 private:
  WorkerPool& pool_;
  Work work_;
  size_t most_items_;
  uint64_t most_weight_;
  std::vector<Item*> items_;
  uint64_t weight_ = 0;
};

// One thread beside the main one, started like the pool's workers (signals blocked, a small
// stack). start() is false when the system cannot make it; join() waits for its end.
class SideThread {
 public:
  SideThread() = default;
  ~SideThread() { join(); }
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  [[nodiscard]] bool start(std::function<void()> body);
  void join();

 private:
  static void* run(void* self);
  std::function<void()> body_;
  pthread_t thread_{};
  bool running_ = false;
};

struct WorkerPool::Task {
  uint64_t weight = 0;
  uint64_t order = 0;  // submission order: among equal weights the earlier runs first
  std::function<void()> job;
  bool taken = false;
  bool finished = false;
};

}  // namespace ox2
