// The worker pool: every job runs once, heavy jobs first (the largest first) and light ones in
// their order, and waiting on a job that no worker has taken runs it on the waiting thread.
#include "base/workers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ox2 {
namespace {

TEST(WorkerPool, EveryJobRunsOnceWhateverTheNumberOfWorkers) {
  for (int workers : {0, 1, 3, 16}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> runs(200);
    {
      WorkerPool pool(workers);
      std::vector<WorkerPool::Handle> tasks;
      for (size_t i = 0; i < runs.size(); ++i)
        tasks.push_back(pool.submit(i % 7, [&runs, i] { runs[i]++; }));
      for (size_t i = 0; i < tasks.size(); i += 2) pool.wait(tasks[i]);
      for (size_t i = 0; i < tasks.size(); i += 2) EXPECT_TRUE(pool.done(tasks[i]));
    }
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

TEST(WorkerPool, HeavyJobsRunFirstLargestFirstThenLightOnesInTheirOrder) {
  WorkerPool pool(1, 10);  // weights of 10 and more are heavy
  std::atomic<bool> started{false}, release{false};
  // The one worker holds this job until everything else is queued.
  auto first = pool.submit(1, [&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  while (!started) std::this_thread::yield();
  std::vector<std::pair<int, int>> order;  // (weight, submission)
  std::mutex order_lock;
  std::vector<WorkerPool::Handle> rest;
  const int weights[] = {1, 5, 50, 20, 50, 3};
  for (int i = 0; i < 6; ++i)
    rest.push_back(pool.submit(static_cast<uint64_t>(weights[i]), [&, i] {
      std::lock_guard<std::mutex> hold(order_lock);
      order.emplace_back(weights[i], i);
    }));
  release = true;
  for (auto& task : rest)
    while (!pool.done(task)) std::this_thread::yield();
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{
                       {50, 2}, {50, 4}, {20, 3}, {1, 0}, {5, 1}, {3, 5}}));
  pool.wait(first);
}

TEST(WorkerPool, WithoutWorkersWaitingOnAJobRunsItHere) {
  WorkerPool pool(0);
  bool ran = false;
  auto task = pool.submit(1, [&] { ran = true; });
  EXPECT_FALSE(pool.done(task));
  pool.wait(task);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(pool.done(task));
}

// Light items share a job up to the batch's count or weight; an item heavy enough to fill a
// batch by itself gets a job of its own, so the light ones before it are not held behind it.
TEST(JobBatch, LightItemsShareAJobAndAHeavyOneGoesAlone) {
  struct Item {
    int id = 0;
    WorkerPool::Handle task;
  };
  WorkerPool pool(0);  // nothing runs until waited on
  JobBatch<Item> batch(pool, [](Item&) {}, 3, 100);
  std::vector<Item> items(9);
  const uint64_t weights[] = {10, 10, 150, 10, 10, 10, 60, 50, 10};
  for (size_t i = 0; i < items.size(); ++i) batch.add(&items[i], weights[i]);
  batch.submit();
  // Jobs, in order: {0, 1}, {2} alone, {3, 4, 5} (three items), {6, 7} (their weight), {8}.
  const std::vector<std::vector<size_t>> jobs = {{0, 1}, {2}, {3, 4, 5}, {6, 7}, {8}};
  for (const auto& job : jobs) {
    for (size_t i : job) EXPECT_EQ(items[i].task, items[job.front()].task) << i;
  }
  for (size_t j = 1; j < jobs.size(); ++j)
    EXPECT_NE(items[jobs[j].front()].task, items[jobs[j - 1].front()].task) << j;
  for (const Item& item : items) pool.wait(item.task);
}

// The size of this process's table of descriptors, as the kernel reports it; 0 if unknown.
size_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
  return 0;
}

// In a child, whose limits can be lowered for good: a soft limit below what is wanted is raised
// toward the hard one; a hard limit below it bounds the answer, which is never 0. The table of
// descriptors is grown to hold the spare ones, and no descriptor is left open by it.
TEST(SpareDescriptors, RaisesTheSoftLimitAsFarAsTheHardOneAllows) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(99);
    // An ordinary user may lower the hard limit but not raise it: 4096, or what it is below that.
    const rlim_t hard =
        limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
    if (hard >= 1100) {
      limit = {64, hard};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(99);
      const int lowest_free = ::dup(0);
      if (lowest_free >= 0) ::close(lowest_free);
      if (spare_descriptors(1000) != 1000) failed |= 1;
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 1000 || limit.rlim_cur > hard)
        failed |= 2;
      const size_t table = descriptor_table_size();
      if (table != 0 && table < 1000) failed |= 16;
      const int now_free = ::dup(0);
      if (now_free >= 0) ::close(now_free);
      if (now_free != lowest_free) failed |= 32;
    }
    limit = {200, 200};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(99);
    const size_t spare = spare_descriptors(1000);
    if (spare < 100 || spare > 200) failed |= 4;
    limit = {20, 20};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(99);
    if (spare_descriptors(1000) != 1) failed |= 8;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadCount, ComesFromTheEnvironmentOrTheCores) {
  setenv("OX2_THREADS", "3", 1);
  EXPECT_EQ(thread_count(), 3);
  setenv("OX2_THREADS", "1", 1);
  EXPECT_EQ(thread_count(), 1);
  for (const char* ignored : {"0", "-2", "x", "4x", ""}) {
    setenv("OX2_THREADS", ignored, 1);
    EXPECT_GE(thread_count(), 1) << ignored;
  }
  unsetenv("OX2_THREADS");
  EXPECT_GE(thread_count(), 1);
}

}  // namespace
}  // namespace ox2
