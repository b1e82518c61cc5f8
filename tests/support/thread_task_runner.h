// A task runner of its own threads for the codec's tests: tasks are taken oldest first, or
// newest first so that what they make finishes out of order; with 0 threads no task runs until
// the runner ends; with `inline_run` each runs at once, on the thread that hands it over.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/parallel_compressor.h"

namespace ox2::test {

class ThreadTaskRunner final : public TaskRunner {
 public:
  enum class Order { oldest_first, newest_first };

  explicit ThreadTaskRunner(int threads, Order order = Order::oldest_first,
                            bool inline_run = false)
      : count_(threads), order_(order), inline_(inline_run) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ThreadTaskRunner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
    while (!tasks_.empty()) take()();
  }
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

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
  // Tasks handed over so far.
  [[nodiscard]] int handed() const { return handed_.load(); }

 private:
  std::function<void()> take() {  // with mutex_ held, or after the threads have ended
    std::function<void()> task;
    if (order_ == Order::oldest_first) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    } else {
      task = std::move(tasks_.back());
      tasks_.pop_back();
    }
    return task;
  }

  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = take();
      }
      task();
    }
  }

  const int count_;
  const Order order_;
  const bool inline_;
  std::atomic<int> handed_{0};
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ox2::test
