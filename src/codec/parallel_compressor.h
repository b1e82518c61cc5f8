// One member compressed with helper threads: the parse runs on the calling thread as it does
// alone, taking its searches, and where it can its selections, from helper threads that found
// them ahead of it (see search_ahead.h) and inserting nothing into a match finder of its own
// while they have them,
// and the blocks it closes are encoded on helper threads; the blocks' bytes are joined in
// order on the calling thread. A block starts on a byte boundary and is coded
// from its own counts, so the joined stream is the one-thread stream byte for byte. The codec
// starts no thread itself: its caller lends it a way to run tasks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "codec/codec_io.h"
#include "codec/compressor.h"

namespace ox2 {

// Runs tasks for the codec on threads its caller owns.
class TaskRunner {
 public:
  // Runs `task` once, on any thread, at any time; a task that has not started when its result
  // is wanted is run by the thread that wants it, so a runner may be slow or busy.
  virtual void run(std::function<void()> task) = 0;
  // Threads that may run tasks at the same time (at least 1).
  [[nodiscard]] virtual int threads() const = 0;

 protected:
  ~TaskRunner() = default;
};

// Bytes of a segment whose searches are found ahead, when compress_in_parallel is not told.
constexpr size_t default_search_segment = size_t{256} << 10;

// compress(), with its blocks encoded through `runner` (nullptr: exactly compress()), and for a
// member of two segments or more its searches found ahead through `runner` too, a segment of
// `segment_size` bytes (0: default_search_segment) per task, with twice as many segments read
// ahead as the runner has threads (at least four more than it has): segments cost the tasks
// unevenly, and the member's thread then finds the next one done. Writes
// the same bytes, reports the same progress in the same order (each report once the blocks
// before it are written), and on a failed write gives the same status, CRC, bytes read and
// packed count as compress(); it may have read further from the source by then. At most
// `blocks_in_flight` closed blocks wait for their bytes (0: four per runner thread), which
// bounds the memory to about 80 KiB per block whatever the member's size.
[[nodiscard]] CompressResult compress_in_parallel(Compressor& c, TaskRunner* runner,
                                                  ByteSource& source, ByteSink* sink,
                                                  uint32_t size, int16_t method_level,
                                                  bool crc_on_input, CodecEvents* events,
                                                  size_t blocks_in_flight = 0,
                                                  size_t segment_size = 0);

}  // namespace ox2
