// Searches of the match finder worked out ahead of the parse that writes a member.
#pragma once
#include <cstdint>

namespace ox2 {

// The searches a parse makes while it stands at one position: there, one ahead and two ahead
// (the last two before the position itself is inserted).
enum SearchKind : unsigned { search_here = 0, search_one_ahead = 1, search_two_ahead = 2 };

// The searches the parse may make while it stands at one position: the search there and,
// when that finds 3 to 254 bytes and the level looks ahead, the searches its look-ahead makes
// next (one ahead with the length found as its floor, or one and two ahead). A search not
// made has the offset unknown_searches.
struct PositionSearches {
  uint16_t offset[3];  // by kind; for a length of 0, nothing
  uint8_t length[3];   // 0: nothing found
};
constexpr uint16_t unknown_searches = 0xFFFF;  // above every offset

// The searches made while the parse stands at one member position, as the records keep them.
struct RecordedSearches {
  uint32_t at;  // the member position; no_recorded_position after the last record
  PositionSearches searches;
};
constexpr uint32_t no_recorded_position = UINT32_MAX;  // beyond every member position

// Results found ahead. A search's result depends only on the member's bytes, the position the
// parse stands at and the kind, so one found ahead stands for the match finder's own. The
// searches of one stretch of positions are at hand here; the owner finds the others.
class SearchRecords {
 public:
  // The search of `kind` made while the parse stands at `at`, when it was found ahead: length
  // 0 (nothing found; offset left as it is) or 3 to 255 with its offset. The parse asks in
  // the order of its positions, so the records it has passed are never looked at again.
  [[gnu::always_inline]] bool take(uint32_t at, unsigned kind, int& length, unsigned& offset) {
    if (at - start_ < span_) [[likely]] {
      const RecordedSearches* r = next_;
      while (r->at < at) ++r;
      next_ = r;
      if (r->at == at && r->searches.offset[kind] != unknown_searches) [[likely]] {
        // Written on another thread: asked for a few dozen tokens ahead of their use.
        __builtin_prefetch(r + 32);
        length = r->searches.length[kind];
        if (length != 0) offset = r->searches.offset[kind];
        ++taken_;
        return true;
      }
    }
    return take_elsewhere(at, kind, length, offset);
  }

  // Searches taken from the records (for tests: that the parse used them).
  [[nodiscard]] uint64_t taken() const { return taken_; }

 protected:
  // take() for what the records at hand do not hold.
  virtual bool take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) = 0;

  // The records at hand, of the positions from start_ to start_ + span_ that have any, in the
  // order of their positions and ended by one at no_recorded_position; the parse's next
  // position has its record at next_ or after it.
  const RecordedSearches* next_ = nullptr;
  uint32_t start_ = 0;
  uint32_t span_ = 0;
  uint64_t taken_ = 0;

  ~SearchRecords() = default;
};

}  // namespace ox2
