#include "codec/parallel_compressor.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/bit_output.h"
#include "codec/block_encoder.h"
#include "codec/compressor_state.h"
#include "codec/search_ahead.h"
#include "codec/task_drain.h"

namespace ox2 {

namespace {

// One closed block on its way: a copy of the encoder that closed it (its own scratch, codes
// and token buffer), the bytes it encodes to, and what the calling thread saw up to its close.
// Shared with the task that encodes it, which may still be queued when the member is done; it
// then finds nothing to do.
struct BlockSlot {
  enum State : uint8_t { idle, queued, running, done };

  std::mutex mutex;
  std::condition_variable finished;
  State state = idle;  // under mutex

  // Set by the calling thread while the slot is idle, read by whoever encodes it.
  BlockEncoder encoder{};
  std::unique_ptr<uint8_t[]> haf;
  bool last = false;
  // Written by whoever encodes it, read by the calling thread once it is done.
  BitOutput bits{};
  std::vector<uint8_t> bytes;
  // The calling thread's own: the progress reported before the block closed, and the input
  // stream's CRC and count at its close (what a one-thread run that stops there reports).
  std::vector<uint32_t> progress;
  uint32_t crc_value = 0;
  uint32_t bytes_read = 0;

  // Encodes the block when nobody has started it; true when this call did.
  bool encode_if_queued() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state != queued) return false;
      state = running;
    }
    MemorySink sink(bytes);
    bytes.clear();
    encoder.out = &bits;
    reset_bit_output(bits);
    start_packed_output(bits, &sink);
    write_handed_off_block(encoder, last);
    (void)finish_packed_output(bits);  // a memory sink takes everything
    bits.sink = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      state = done;
    }
    finished.notify_all();
    return true;
  }

  void wait_done() {
    if (encode_if_queued()) return;
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return state == done; });
  }
};

// The hand-off of one member's blocks, and the progress reports it holds back until the
// blocks before them are written.
class BlockPipeline final : public BlockHandOff, public CodecEvents {
 public:
  BlockPipeline(CompressorState& c, TaskRunner& runner, CodecEvents* events, size_t in_flight)
      : c_(c),
        runner_(runner),
        events_(events),
        most_in_flight_(in_flight),
        blocks_per_task_(std::clamp<size_t>(in_flight / 8, 1, 4)) {}

  void take_block(const BlockEncoder& b, bool last) override {
    std::shared_ptr<BlockSlot> slot = free_slot();
    uint8_t* const haf = slot->haf.get();
    slot->encoder = b;
    slot->encoder.haf_buffer = haf;
    slot->encoder.hand_off = nullptr;
    // The tokens from the bottom, the offsets from the top; the middle is never read.
    std::memcpy(haf, b.haf_buffer, b.bottom);
    std::memcpy(haf + b.top, b.haf_buffer + b.top, b.haf_size - b.top);
    slot->last = last;
    slot->progress.swap(progress_);
    progress_.clear();
    slot->crc_value = c_.input.crc_value;
    slot->bytes_read = c_.input.bytes_read;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->state = BlockSlot::queued;
    }
    in_flight_.push_back(slot);
    if (!last) {
      unsent_.push_back(slot);
      if (unsent_.size() >= blocks_per_task_) send_unsent();
    }
    // The last block is encoded here: the member waits for it anyway (and so are the ones
    // not handed to the runner yet).
    write_ready(last);
  }

  void compress_progress(uint32_t member_size, uint32_t bytes_coded) override {
    member_size_ = member_size;
    progress_.push_back(bytes_coded);
  }

  // Whether a write failed, and then the CRC and count of the input at that block's close.
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] uint32_t failed_crc() const { return failed_crc_; }
  [[nodiscard]] uint32_t failed_bytes_read() const { return failed_bytes_read_; }

 private:
  // The blocks closed since the last task, encoded by one task oldest first: a task for every
  // block would cost the member's thread a wake-up of a runner thread per block.
  void send_unsent() {
    runner_.run([slots = std::move(unsent_)] {
      for (const std::shared_ptr<BlockSlot>& slot : slots) (void)slot->encode_if_queued();
    });
    unsent_.clear();
  }

  // A slot no block holds, once the oldest in flight is written when all are taken.
  std::shared_ptr<BlockSlot> free_slot() {
    if (in_flight_.size() >= most_in_flight_) {
      in_flight_.front()->wait_done();
      write_ready(false);
    }
    if (!spare_.empty()) {
      std::shared_ptr<BlockSlot> slot = std::move(spare_.back());
      spare_.pop_back();
      return slot;
    }
    auto slot = std::make_shared<BlockSlot>();
    slot->haf.reset(new uint8_t[c_.blocks.haf_size]);
    return slot;
  }

  // Writes the blocks in flight that are done, oldest first (all of them when `all`), each
  // after the progress reported before it closed, as the one thread has them; after a failed
  // write nothing more is reported or written, and the parse stops at its next block.
  void write_ready(bool all) {
    while (!in_flight_.empty()) {
      BlockSlot& head = *in_flight_.front();
      if (all) {
        head.wait_done();
      } else {
        std::lock_guard<std::mutex> lock(head.mutex);
        if (head.state != BlockSlot::done) break;
      }
      if (!failed_) {
        if (events_ != nullptr)
          for (uint32_t coded : head.progress) events_->compress_progress(member_size_, coded);
        put_aligned_bytes(c_.bits, head.bytes.data(), head.bytes.size());
        if (c_.bits.packed_write_failed) {
          failed_ = true;
          failed_crc_ = head.crc_value;
          failed_bytes_read_ = head.bytes_read;
        }
      }
      {
        // A task that finds it idle leaves it alone.
        std::lock_guard<std::mutex> lock(head.mutex);
        head.state = BlockSlot::idle;
      }
      spare_.push_back(std::move(in_flight_.front()));
      in_flight_.pop_front();
    }
  }

  CompressorState& c_;
  TaskRunner& runner_;
  CodecEvents* events_;
  size_t most_in_flight_;
  size_t blocks_per_task_;
  std::deque<std::shared_ptr<BlockSlot>> in_flight_;  // oldest first
  std::vector<std::shared_ptr<BlockSlot>> unsent_;     // queued, not yet handed to the runner
  std::vector<std::shared_ptr<BlockSlot>> spare_;
  std::vector<uint32_t> progress_;  // reported since the last block closed
  uint32_t member_size_ = 0;
  bool failed_ = false;
  uint32_t failed_crc_ = 0;
  uint32_t failed_bytes_read_ = 0;
};

}  // namespace

CompressResult compress_in_parallel(Compressor& compressor, TaskRunner* runner,
                                    ByteSource& source, ByteSink* sink, uint32_t size,
                                    int16_t method_level, bool crc_on_input, CodecEvents* events,
                                    size_t blocks_in_flight, size_t segment_size) {
  if (runner == nullptr)
    return compress(compressor, source, sink, size, method_level, crc_on_input, events);
  CompressorState& c = state_of(compressor);
  const size_t threads = static_cast<size_t>(std::max(1, runner->threads()));
  if (blocks_in_flight == 0) blocks_in_flight = 4 * threads;
  if (segment_size == 0) segment_size = default_search_segment;
  // The blocks' and the segments' tasks reach the runner through one queue, in few wake-ups.
  TaskDrain drain(*runner);
  BlockPipeline pipeline(c, drain, events, blocks_in_flight);
  c.blocks.hand_off = &pipeline;
  std::unique_ptr<SearchAhead> ahead;
  if (size / 2 >= segment_size) {
    ahead = std::make_unique<SearchAhead>(sizes_of(c), method_level, source, drain, size,
                                          segment_size, std::max(threads + 4, 2 * threads));
    c.searched_ahead = ahead.get();
  }
  CompressResult r = compress(compressor, ahead != nullptr ? *ahead : source, sink, size,
                              method_level, crc_on_input, &pipeline);
  c.searched_ahead = nullptr;
  c.blocks.hand_off = nullptr;
  if (pipeline.failed()) {
    r.crc = pipeline.failed_crc() ^ 0xFFFFFFFF;
    r.bytes_read = pipeline.failed_bytes_read();
  }
  return r;
}

}  // namespace ox2
