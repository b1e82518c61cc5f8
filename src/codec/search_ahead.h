// The searches of one member's parse found ahead of it on other threads. The member's bytes
// are read ahead of the parse in segments; for each segment a task rebuilds the match finder
// as the parse has it at the segment's start (the window and the live positions before it)
// and runs a parse of its own from there, a little past the segment's end, logging every
// search. That parse guesses the block statistics its length-3 and length-4 tests read, so
// its decisions are not always the member's; but each search it made is the one the member's
// parse makes at that position and kind, since a search depends on nothing else. The member's
// parse takes the searches it finds there and makes the others itself.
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

// A source that reads `source` ahead of the member's input stream and hands it the same
// pieces, in the same order, as `source` would (the stream asks for io_half bytes each time);
// and the searches found ahead, for c.searched_ahead. At most `in_flight` segments of
// `segment_size` bytes are read ahead or kept.
class SearchAhead final : public ByteSource, public SearchRecords {
 public:
  SearchAhead(const Compressor& c, int16_t method_level, ByteSource& source, TaskRunner& runner,
              uint32_t size, size_t segment_size, size_t in_flight);
  ~SearchAhead();
  SearchAhead(const SearchAhead&) = delete;
  SearchAhead& operator=(const SearchAhead&) = delete;

  size_t read(uint8_t* buffer, size_t count) override;
  // Searches the parse asked for and did not find here (for tests: that it found most).
  [[nodiscard]] uint64_t missed() const { return missed_; }

 protected:
  bool take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) override;

 private:
  void read_ahead();
  void start_segments();
  AheadSegment* segment(size_t index);  // the segment of that index, once its task is done
  void drop_at_hand();                   // no records at hand

  ByteSource& source_;
  TaskRunner& runner_;
  std::shared_ptr<AheadShared> shared_;
  int64_t limit_left_;       // bytes the stream may still ask for
  bool ended_ = false;       // the source gave 0, or the stream will ask no more
  bool diverged_ = false;    // bytes came after the end the segments were given
  std::vector<uint8_t> bytes_;  // read ahead, from bytes_start_ on
  uint64_t bytes_start_ = 0;
  uint64_t read_total_ = 0;     // bytes read from the source
  uint64_t served_ = 0;         // bytes handed to the stream
  std::deque<size_t> pieces_;   // sizes of the reads not yet handed on (0: the source's end)
  size_t segment_size_;
  size_t overrun_;              // how far a segment's parse goes past its end
  size_t in_flight_;
  std::deque<std::shared_ptr<AheadSegment>> segments_;  // from index first_segment_ on
  size_t first_segment_ = 0;
  size_t next_segment_ = 0;     // the next to be started
  AheadSegment* at_hand_ = nullptr;  // the segment whose records are at hand
  uint64_t missed_ = 0;
};

}  // namespace ox2
