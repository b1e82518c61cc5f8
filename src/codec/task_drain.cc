#include "codec/task_drain.h"

#include <algorithm>
#include <utility>

namespace ox2 {

namespace {

// Tasks waiting with every runner task busy before the member's thread starts one more itself:
// the runner tasks start more as they take tasks, so this is only for tasks that all take long.
constexpr size_t waiting_before_start_here = 4;

}  // namespace

TaskDrain::TaskDrain(TaskRunner& runner)
    : threads_(std::max(1, runner.threads())), queue_(std::make_shared<Queue>()) {
  queue_->runner = &runner;
  queue_->most_taking = static_cast<size_t>(threads_);
}

TaskDrain::~TaskDrain() {
  std::unique_lock<std::mutex> lock(queue_->mutex);
  queue_->runner = nullptr;
  queue_->handed.wait(lock, [this] { return queue_->handing == 0; });
}

void TaskDrain::run(std::function<void()> task) {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> lock(q.mutex);
  q.tasks.push_back(std::move(task));
  if (q.taking == 0 || (q.tasks.size() >= waiting_before_start_here && q.taking < q.most_taking)) {
    ++q.started_here;
    start_taker(queue_, lock);
  }
}

size_t TaskDrain::started() const {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  return queue_->started;
}

size_t TaskDrain::started_here() const {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  return queue_->started_here;
}

void TaskDrain::start_taker(const std::shared_ptr<Queue>& q, std::unique_lock<std::mutex>& lock) {
  ++q->taking;
  ++q->started;
  ++q->handing;  // the drain, and so the runner, stays until the runner has it
  TaskRunner* const runner = q->runner;
  lock.unlock();
  runner->run([q] { take_all(q); });
  lock.lock();
  if (--q->handing == 0) q->handed.notify_all();
}

void TaskDrain::take_all(const std::shared_ptr<Queue>& q) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(q->mutex);
      if (q->tasks.empty()) {
        --q->taking;
        return;
      }
      task = std::move(q->tasks.front());
      q->tasks.pop_front();
      if (!q->tasks.empty() && q->taking < q->most_taking && q->runner != nullptr)
        start_taker(q, lock);
    }
    task();
  }
}

}  // namespace ox2
