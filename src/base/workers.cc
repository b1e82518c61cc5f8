#include "base/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>

namespace ox2 {

namespace {

constexpr size_t worker_stack_bytes = 512 * 1024;

// Starts a thread with the interrupt signals blocked and a small stack; false if it cannot.
bool start_thread(pthread_t* thread, void* (*body)(void*), void* argument) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, worker_stack_bytes);
  bool started = pthread_create(thread, &attributes, body, argument) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// Makes the process's table of descriptors reach `top`: a descriptor is made there and closed.
void grow_descriptor_table(size_t top) {
  if (top > INT_MAX) return;
  if (int any = ::open("/", O_PATH | O_CLOEXEC); any >= 0) {
    if (int grown = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(top)); grown >= 0)
      ::close(grown);
    ::close(any);
  }
}

}  // namespace

int thread_count() {
  if (const char* text = std::getenv("OX2_THREADS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1) return n > 256 ? 256 : static_cast<int>(n);
  }
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores < 1 ? 1 : cores > 256 ? 256 : static_cast<int>(cores);
}

size_t spare_descriptors(size_t wanted) {
  constexpr size_t margin = 16;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur == RLIM_INFINITY) {
    grow_descriptor_table(margin + wanted);
    return wanted;
  }
  // The descriptors open now, as the process's own folder of them lists them (without the one
  // that reads it); where it cannot be read, a guess.
  size_t open_now = margin;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    open_now = 0;
    while (const dirent* entry = ::readdir(fds))
      if (entry->d_name[0] != '.') ++open_now;
    ::closedir(fds);
    open_now = open_now > 0 ? open_now - 1 : 0;
  }
  const size_t needed = open_now + margin + wanted;
  if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
    // The soft limit is the process's own to raise up to the hard one; the default soft limit
    // of many systems (1024) would otherwise hold the workers back.
    struct rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const size_t allowed = static_cast<size_t>(limit.rlim_cur);
  const size_t spare = std::min(
      allowed > open_now + margin ? allowed - open_now - margin : size_t{1}, wanted);
  // New descriptors take the lowest numbers free, so the table must reach this one.
  grow_descriptor_table(std::min(open_now + margin + spare, allowed - 1));
  return spare;
}

WorkerPool::WorkerPool(int workers, uint64_t heavy_weight) : heavy_weight_(heavy_weight) {
  if (workers <= 0) return;
#ifdef __GLIBC__
  // Workers allocate the members' data in arenas of their own and the main thread frees it.
  // Left to itself the allocator raises its threshold for mapping a block after each large
  // free, keeps such blocks in the arenas afterwards, and the run's resident memory grows with
  // the number of workers (40 incompressible 4 MiB files at 16 threads: 209 MiB). A fixed
  // threshold gives every large block back to the system when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  // The threads start with the interrupt signals blocked, so that they always reach the main
  // thread, which holds them back itself while a rename must not be cut short. A worker's own
  // stack stays small: its large objects live on the heap.
  threads_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    pthread_t thread;
    if (!start_thread(&thread, &WorkerPool::start, this)) break;
    threads_.push_back(thread);
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  // Jobs nobody took (there are none unless no worker ever started) run here.
  for (const Handle& task : queue_) {
    task->job();
    task->finished = true;
  }
}

WorkerPool::Handle WorkerPool::submit(uint64_t weight, std::function<void()> job) {
  static uint64_t next_order = 0;
  auto task = std::make_shared<Task>();
  task->weight = weight;
  task->job = std::move(job);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task->order = next_order++;
    queue_.push_back(task);
  }
  queued_.notify_one();
  return task;
}

WorkerPool::Handle WorkerPool::take_next() {
  if (queue_.empty()) return nullptr;
  // Whether a runs after b.
  const auto after = [heavy = heavy_weight_](const Handle& a, const Handle& b) {
    const bool a_heavy = a->weight >= heavy, b_heavy = b->weight >= heavy;
    if (a_heavy != b_heavy) return b_heavy;
    if (a_heavy && a->weight != b->weight) return a->weight < b->weight;
    return a->order > b->order;
  };
  auto best = std::max_element(queue_.begin(), queue_.end(), after);
  Handle task = *best;
  queue_.erase(best);
  task->taken = true;
  return task;
}

bool SideThread::start(std::function<void()> body) {
  body_ = std::move(body);
  running_ = start_thread(&thread_, &SideThread::run, this);
  return running_;
}

void SideThread::join() {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
}

void* SideThread::run(void* self) {
  static_cast<SideThread*>(self)->body_();
  return nullptr;
}

void* WorkerPool::start(void* pool) {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

void WorkerPool::work() {
  for (;;) {
    Handle task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      task = take_next();
      if (task == nullptr) return;  // stopping, and nothing left
    }
    task->job();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task->finished = true;
    }
    finished_.notify_all();
  }
}

void WorkerPool::wait(const Handle& task, bool run_here) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!task->taken && !threads_.empty() && !run_here) {
    // The job waited for goes first; the caller waits and leaves the working to the workers.
    task->weight = UINT64_MAX;
    lock.unlock();
    queued_.notify_one();
    lock.lock();
  } else if (!task->taken) {
    auto at = std::find(queue_.begin(), queue_.end(), task);
    if (at != queue_.end()) queue_.erase(at);
    task->taken = true;
    lock.unlock();
    task->job();
    lock.lock();
    task->finished = true;
    lock.unlock();
    finished_.notify_all();
    return;
  }
  finished_.wait(lock, [&] { return task->finished; });
}

WorkerPool::Handle WorkerPool::finished_task() {
  auto task = std::make_shared<Task>();
  task->taken = true;
  task->finished = true;
  return task;
}

bool WorkerPool::done(const Handle& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  return task->finished;
}

}  // namespace ox2
