// The member's tasks through the drain: each runs once whatever the runner does with its
// tasks, and while tasks pile up behind busy ones no more runner tasks start than the runner
// has threads.
#include "codec/task_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ox2::test {
namespace {

// Threads that take tasks oldest first; with 0 threads the tasks run only when it ends, and
// with `inline_run` each runs at once, on the thread that hands it over.
class Runner final : public TaskRunner {
 public:
  Runner(int threads, bool inline_run) : count_(threads), inline_(inline_run) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Runner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  void run(std::function<void()> task) override {
    handed_.fetch_add(1);
    if (inline_) {
      task();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    queued_.notify_one();
  }
  int threads() const override { return count_ < 1 ? 1 : count_; }
  [[nodiscard]] int handed() const { return handed_.load(); }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  int count_;
  bool inline_;
  std::atomic<int> handed_{0};
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

TEST(TaskDrain, EveryTaskRunsOnceWhateverTheRunnerDoes) {
  struct Case {
    int threads;
    bool inline_run;
  };
  // With no threads the drain is gone before any of its tasks has run.
  for (const Case& k : {Case{0, false}, Case{1, false}, Case{4, false}, Case{16, false},
                        Case{1, true}}) {
    SCOPED_TRACE(testing::Message() << "threads " << k.threads << " inline " << k.inline_run);
    constexpr int tasks = 300;
    auto runs = std::make_shared<std::vector<std::atomic<int>>>(tasks);
    {
      Runner runner(k.threads, k.inline_run);
      {
        TaskDrain drain(runner);
        EXPECT_EQ(drain.threads(), runner.threads());
        for (int i = 0; i < tasks; ++i) {
          drain.run([runs, i] { (*runs)[static_cast<size_t>(i)].fetch_add(1); });
          if (i % 50 == 0) std::this_thread::yield();
        }
      }
    }
    for (int i = 0; i < tasks; ++i) EXPECT_EQ((*runs)[static_cast<size_t>(i)].load(), 1) << i;
  }
}

TEST(TaskDrain, TasksWaitingBehindBusyOnesStartNoMoreRunnerTasksThanThreads) {
  Runner runner(4, false);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int done = 0;
  constexpr int tasks = 40;
  {
    TaskDrain drain(runner);
    // Each task holds its runner task until every one is queued.
    for (int i = 0; i < tasks; ++i)
      drain.run([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
        ++done;
        changed.notify_all();
      });
    {
      std::unique_lock<std::mutex> lock(mutex);
      release = true;
      changed.notify_all();
      changed.wait(lock, [&] { return done == tasks; });
    }
    // A task handed to a runner directly wakes it once per task; here no more runner tasks
    // start than the runner has threads, however many tasks wait.
    EXPECT_LE(drain.started_here(), static_cast<size_t>(runner.threads()));
    EXPECT_LE(drain.started(), static_cast<size_t>(runner.threads()));
  }
  EXPECT_LE(runner.handed(), runner.threads());
}

}  // namespace
}  // namespace ox2::test
