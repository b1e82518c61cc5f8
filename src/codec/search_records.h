// Searches of the match finder worked out ahead of the parse that writes a member, and the log
// a parse worked out ahead keeps of its own.
#pragma once
#include <cstdint>

namespace ox2 {

// The searches a parse makes while it stands at one position: there, one ahead and two ahead
// (the last two before the position itself is inserted).
enum SearchKind : unsigned { search_here = 0, search_one_ahead = 1, search_two_ahead = 2 };

// One search found ahead: key = (the parse's position - the segment's start) * 4 + kind.
struct SearchRecord {
  uint32_t key;
  uint16_t offset;
  uint16_t length;  // 0: nothing found
};

// Results found ahead. A search's result depends only on the member's bytes, the position the
// parse stands at and the kind, so one found ahead stands for the match finder's own. The
// records of one segment are at hand here, in the order the parse asks for them; the others
// are looked up by the owner.
class SearchRecords {
 public:
  // The search of `kind` made while the parse stands at `at`, when it was found ahead: length
  // 0 (nothing found; offset left as it is) or 3 to 255 with its offset.
  [[gnu::always_inline]] bool take(uint32_t at, unsigned kind, int& length, unsigned& offset) {
    const uint32_t rel = at - start_;
    if (rel < span_) {
      const uint32_t key = rel * 4 + kind;
      const SearchRecord* r = next_;
      while (r != end_ && r->key < key) ++r;
      next_ = r;
      __builtin_prefetch(r + 32);
      if (r != end_ && r->key == key) {
        length = r->length;
        if (length != 0) offset = r->offset;
        ++taken_;
        return true;
      }
    }
    return take_elsewhere(at, kind, length, offset);
  }

  // Searches taken from the records at hand (for tests: that the parse used them).
  [[nodiscard]] uint64_t taken() const { return taken_; }

 protected:
  // take() for what the records at hand do not hold.
  virtual bool take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) = 0;

  // The records at hand: of the positions from start_ to start_ + span_, the next to be asked.
  const SearchRecord* next_ = nullptr;
  const SearchRecord* end_ = nullptr;
  uint32_t start_ = 0;
  uint32_t span_ = 0;
  uint64_t taken_ = 0;

  ~SearchRecords() = default;
};

// Told of every search of a parse worked out ahead, in the order it makes them.
class SearchLog {
 public:
  virtual void searched(unsigned kind, int length, unsigned offset) = 0;

 protected:
  ~SearchLog() = default;
};

}  // namespace ox2
