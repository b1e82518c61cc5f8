// The worker pool lent to the run's codec objects as the runner of a member's block tasks, for the
// time the object lives.
#pragma once
#include <functional>
#include <utility>

#include "base/workers.h"
#include "codec/parallel_compressor.h"
#include "commands/member_data.h"

namespace ox2 {

class PoolRunner final : public TaskRunner {
 public:
  PoolRunner(WorkerPool& pool, MemberCodecs& codecs) : pool_(pool), codecs_(codecs) {
    if (pool.workers() > 0) codecs_.lend_block_runner(this);
  }
  ~PoolRunner() { codecs_.lend_block_runner(nullptr); }
  PoolRunner(const PoolRunner&) = delete;
  PoolRunner& operator=(const PoolRunner&) = delete;

  // A block is light work: it waits behind the files of a megabyte or more, and the member's
  // own thread encodes it when nobody has started it by the time its bytes are due.
  void run(std::function<void()> task) override { (void)pool_.submit(1, std::move(task)); }
  int threads() const override { return pool_.workers(); }

 private:
  WorkerPool& pool_;
  MemberCodecs& codecs_;
};

}  // namespace ox2
