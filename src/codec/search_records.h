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

// One search made while the parse stands at one member position, as the records keep it.
struct RecordedSearch {
  uint32_t at;      // the member position; no_recorded_position after the last record
  uint8_t kind;     // a SearchKind
  uint8_t length;   // 0: nothing found
  uint16_t offset;  // for a length of 0, nothing
};
constexpr uint32_t no_recorded_position = UINT32_MAX;  // beyond every member position
// The records end with this many at no_recorded_position, so that a walk through them can
// look this far ahead.
constexpr size_t records_stride = 32;

// One selection of a parse worked out ahead, kept so that the member's parse can take it as
// it stands wherever it stands at the same position with the same decisions pending: its
// decision depends on nothing else but the outcomes of the tests that weigh a match against
// its literals on the block statistics, and those are made again on the member's own.
struct RecordedToken {
  uint8_t length;   // 0: a literal; else the match's, 3 to 255
  uint8_t tests;    // the token_ bits
  uint16_t offset;  // the match's; where a test was made, the offset of the match at the
                    // position (a literal's too)
};
enum : uint8_t {
  token_clean = 0x01,          // nothing was pending before the selection
  token_short = 0x02,          // a match of 3 or 4 was weighed against its literals ...
  token_short_four = 0x04,     // ... of 4 ...
  token_short_literals = 0x08, // ... and the literals won
  token_skip = 0x10,           // the look two ahead weighed the two literals; the entry after
                               // this one holds the one-ahead match's offset
  token_skipped = 0x20,        // ... and they were taken
};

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
      const RecordedSearch* r = next_;
      // After a stretch of selections taken as worked out ahead, many records lie behind.
      while (r->at < at) r += r[records_stride].at < at ? records_stride : 1;
      next_ = r;
      while (r->at == at && r->kind < kind) ++r;
      if (r->at == at && r->kind == kind) [[likely]] {
        // Written on another thread: asked for a few dozen tokens ahead of their use.
        __builtin_prefetch(r + 64);
        length = r->length;
        if (length != 0) offset = r->offset;
        ++taken_;
        return true;
      }
    }
    return take_elsewhere(at, kind, length, offset);
  }

  // Searches taken from the records (for tests: that the parse used them).
  [[nodiscard]] uint64_t taken() const { return taken_; }

  // The member's bytes around selections worked out ahead: data[i] is the byte at member
  // position base + i, from a window before the first selection to 512 bytes past the last.
  struct ReplayBytes {
    const uint8_t* data;
    uint32_t base;
  };

  // The selections worked out ahead from `at` on, when a parse worked out ahead stood there
  // with nothing pending (as the member's parse must): from `next` to `end`, the last of them
  // followed by a position where that parse again had nothing pending, and the bytes they
  // cover. The member's parse asks in the order of its positions, and tells where it stopped
  // taking them.
  [[gnu::always_inline]] bool replay_from(uint32_t at, const RecordedToken*& next,
                                          const RecordedToken*& end, ReplayBytes& bytes) {
    if (at < token_end_) [[likely]] {
      const RecordedToken* e = token_next_;
      uint32_t p = token_at_;
      while (p < at) {
        p += e->length == 0 ? 1 : e->length;
        e += (e->tests & token_skip) != 0 ? 2 : 1;
      }
      token_next_ = e;
      token_at_ = p;
      if (p != at || (e->tests & token_clean) == 0) return false;
      next = e;
      end = token_last_;
      bytes = token_bytes_;
      replay_start_ = e;
      return true;
    }
    return replay_elsewhere(at, next, end, bytes);
  }
  // The member's parse took the selections up to `next`, which stands at `at`.
  void replay_stopped(const RecordedToken* next, uint32_t at) {
    replayed_ += static_cast<uint64_t>(next - replay_start_);
    token_next_ = next;
    token_at_ = at;
  }
  // Selections (and offsets kept with them) the member's parse took as worked out ahead
  // (for tests: that it took them).
  [[nodiscard]] uint64_t replayed() const { return replayed_; }

 protected:
  // take() for what the records at hand do not hold.
  virtual bool take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) = 0;
  // replay_from() for a position the selections at hand do not reach.
  virtual bool replay_elsewhere(uint32_t, const RecordedToken*&, const RecordedToken*&,
                                ReplayBytes&) {
    return false;
  }

  // The records at hand, of the positions from start_ to start_ + span_ that have any, in the
  // order of their positions and kinds and ended by records_stride at no_recorded_position;
  // the parse's next position has its records at next_ or after it.
  const RecordedSearch* next_ = nullptr;
  uint32_t start_ = 0;
  uint32_t span_ = 0;
  uint64_t taken_ = 0;
  // The selections at hand: token_next_ stands at token_at_, and those before token_last_
  // reach token_end_.
  const RecordedToken* token_next_ = nullptr;
  const RecordedToken* token_last_ = nullptr;
  uint32_t token_at_ = 0;
  uint32_t token_end_ = 0;
  ReplayBytes token_bytes_ = {nullptr, 0};
  const RecordedToken* replay_start_ = nullptr;  // where the member's parse last took them up
  uint64_t replayed_ = 0;

  ~SearchRecords() = default;
};

}  // namespace ox2
