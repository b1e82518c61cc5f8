// The searches of one member's parse found ahead of it on other threads. The member's bytes
// are read ahead of the parse in segments; for each segment a task rebuilds the match finder
// as the parse has it at the segment's start (the window and the live positions before it)
// and runs a parse of its own from there, stepping one position at a time. At every position
// where it stands it makes every search the member's parse may make while it stands there. A
// search depends on nothing but the member's bytes, the position and the kind, so the member's
// parse takes each one it finds. Its decisions follow its own block statistics, which the
// segment's parse can only guess: so wherever the segment's parse weighs a match against its
// literals, it also follows the parse that the other outcome leads to (and, two deep, the
// other outcomes of that one's weighings) until it falls in with its own, and makes the
// searches where that one stands. Where the member's parse still goes elsewhere it makes the
// searches itself. The segment's parse also keeps its selections: where the member's parse
// stands as it stood, with nothing pending, it takes them as they stand for as long as their
// weighings come out alike on its own statistics.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "codec/codec_io.h"
#include "codec/compressor.h"
#include "codec/parallel_compressor.h"
#include "codec/search_records.h"

namespace ox2 {

struct AheadSegment;
struct AheadShared;
struct ReadChunk;
struct ReadRequest;

// A source that reads `source` ahead of the member's input stream and hands it the same
// pieces, in the same order, as `source` would (the stream asks for io_half bytes each time);
// and the searches found ahead, for the compressor's searched_ahead. Its tasks search with
// compressors of `sizes`, the member's compressor's. At most `in_flight` segments of
// `segment_size` bytes are read ahead or kept.
class SearchAhead final : public ByteSource, public SearchRecords {
 public:
  SearchAhead(const CompressorSizes& sizes, int16_t method_level, ByteSource& source,
              TaskRunner& runner, uint32_t size, size_t segment_size, size_t in_flight);
  ~SearchAhead();
  SearchAhead(const SearchAhead&) = delete;
  SearchAhead& operator=(const SearchAhead&) = delete;

  size_t read(uint8_t* buffer, size_t count) override;
  // Searches the parse asked for and did not find here (for tests: that it found most).
  [[nodiscard]] uint64_t missed() const { return missed_; }

 protected:
  bool take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) override;
  bool replay_elsewhere(uint32_t at, const RecordedToken*& next, const RecordedToken*& end,
                        ReplayBytes& bytes) override;

 private:
  void read_ahead();
  // Takes up the pieces of the read in flight, if any: once it is done, or (`wait`) at once.
  void collect_read(bool wait);
  void start_segments();
  // The segment of that index once its task is done (run here if no thread has started it),
  // nullptr when there is none.
  AheadSegment* segment(size_t index);
  void drop_at_hand();                   // no records at hand
  void drop_replay();                    // no selections at hand

  ByteSource& source_;
  TaskRunner& runner_;
  std::shared_ptr<AheadShared> shared_;
  int64_t limit_left_;       // bytes the stream may still ask for
  bool ended_ = false;       // the source gave 0, or the stream will ask no more
  bool diverged_ = false;    // bytes came after the end the segments were given
  // The bytes read ahead, from the oldest still needed on, in chunks that are each filled
  // in order and read only below their fill: a segment's task copies its bytes out of them on
  // its own thread. Chunks no longer needed are kept for the reads to come.
  std::deque<std::shared_ptr<ReadChunk>> chunks_;
  std::vector<std::shared_ptr<ReadChunk>> spare_chunks_;
  ReadChunk& chunk_to_fill();
  void copy_read(uint64_t from, uint8_t* to, size_t n) const;
  uint64_t read_total_ = 0;     // bytes read from the source
  uint64_t served_ = 0;         // bytes handed to the stream
  std::deque<size_t> pieces_;   // sizes of the reads not yet handed on (0: the source's end)
  std::shared_ptr<ReadRequest> reading_;     // the read in flight, if any
  std::shared_ptr<ReadRequest> spare_read_;  // the last one, kept for the next
  size_t segment_size_;
  size_t in_flight_;
  std::deque<std::shared_ptr<AheadSegment>> segments_;  // from index first_segment_ on
  // Segments dropped, kept with their memory for the ones to come.
  std::vector<std::shared_ptr<AheadSegment>> spare_segments_;
  std::shared_ptr<AheadSegment> fresh_segment();
  size_t first_segment_ = 0;
  size_t next_segment_ = 0;     // the next to be started
  AheadSegment* segment_at_hand_ = nullptr;  // the segment whose records are at hand
  AheadSegment* replay_segment_ = nullptr;   // the segment whose selections are at hand
  size_t replay_index_ = SIZE_MAX;           // the last segment whose selections were sought
  uint64_t missed_ = 0;
};

}  // namespace ox2
