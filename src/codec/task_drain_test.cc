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

#include "support/thread_task_runner.h"

namespace ox2::test {
namespace {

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
      ThreadTaskRunner runner(k.threads, ThreadTaskRunner::Order::oldest_first, k.inline_run);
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
  ThreadTaskRunner runner(4);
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
