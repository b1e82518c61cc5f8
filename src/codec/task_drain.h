// Tasks of one member handed to its runner in few wake-ups. Each hand-off to a runner may wake
// one of its threads, and on a loaded machine that costs the member's thread far more than the
// task itself takes to queue; so the member's tasks wait in a queue of their own, and runner
// tasks take them from it one after another until it is empty. The member's thread starts a
// runner task only when none is taking tasks, or when many wait; a runner task that takes a
// task while others still wait starts one more first, so the runner's threads are brought in
// by each other rather than by the member's thread.
#pragma once
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "codec/parallel_compressor.h"

namespace ox2 {

class TaskDrain final : public TaskRunner {
 public:
  explicit TaskDrain(TaskRunner& runner);
  // Runner tasks that start afterwards start no others; the tasks still queued are run by
  // those already started, or found by the threads that want their results.
  ~TaskDrain();
  TaskDrain(const TaskDrain&) = delete;
  TaskDrain& operator=(const TaskDrain&) = delete;

  // Queues `task`; a runner task runs it, or the thread that wants its result (as the tasks'
  // own code arranges). Tasks may be left queued when the drain is gone, and may never run:
  // each must find for itself whether anything is left to do.
  void run(std::function<void()> task) override;
  [[nodiscard]] int threads() const override { return threads_; }

  // Runner tasks started so far, and of those the ones the member's thread started.
  [[nodiscard]] size_t started() const;
  [[nodiscard]] size_t started_here() const;

 private:
  struct Queue {
    std::mutex mutex;
    TaskRunner* runner = nullptr;  // nullptr once the drain is gone; under mutex
    size_t handing = 0;            // calls of runner->run under way, under mutex
    std::condition_variable handed;
    size_t most_taking = 1;
    std::deque<std::function<void()>> tasks;  // under mutex
    size_t taking = 0;  // runner tasks started and not yet ended, under mutex
    size_t started = 0;
    size_t started_here = 0;
  };
  // Starts a runner task; `lock` holds the queue's mutex, released while the runner takes it.
  static void start_taker(const std::shared_ptr<Queue>& q, std::unique_lock<std::mutex>& lock);
  static void take_all(const std::shared_ptr<Queue>& q);

  int threads_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace ox2
