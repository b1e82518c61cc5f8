// Searches of the match finder worked out ahead of the parse that writes a member, and the log
// a parse worked out ahead keeps of its own.
#pragma once
#include <cstdint>

namespace ox2 {

// The searches a parse makes while it stands at one position: there, one ahead and two ahead
// (the last two before the position itself is inserted).
enum SearchKind : unsigned { search_here = 0, search_one_ahead = 1, search_two_ahead = 2 };

// Results found ahead. A search's result depends only on the member's bytes, the position the
// parse stands at and the kind, so one found ahead stands for the match finder's own.
class SearchRecords {
 public:
  // The search of `kind` made while the parse stands at `at`, when it was found ahead: length
  // 0 (nothing found; offset left as it is) or 3 to 255 with its offset.
  virtual bool take(uint32_t at, unsigned kind, int& length, unsigned& offset) = 0;

 protected:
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
