#include "codec/encode_loop.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/bit_output.h"
#include "codec/block_encoder.h"
#include "codec/match_finder.h"
#include "codec/stream.h"

namespace ox2 {

// The times t can be halved (rounding down) before it falls below f, counting the first
// value: the k from 0 on with t >= f * 2^k. f * 2^a has t's bit width at a = width(t) -
// width(f), so the largest such k is a or a - 1.
int estimate_literal_bits(unsigned f, unsigned t) {
  if (f == 0) return 16;
  const int a = std::bit_width(t) - std::bit_width(f);
  if (a < 0) return 0;
  return a + ((f << a) <= t ? 1 : 0);
}

namespace {

using Parser = ParseState;

// Where the match finder stands while the parse takes its searches from those found ahead:
// it is brought up to date only for a search that was not found there.
struct Lagging {
  bool on;        // the match finder is not kept up to date at every step
  bool rebuilt;   // it stands at `at` (or was rebuilt there)
  uint32_t at;    // member position
};

// The searches of the one parse that writes the member: the one found ahead of it when there
// is one (the same as the match finder's at that position and insertion count), else the match
// finder's own, which is first rebuilt when the parse has not kept it up to date.
struct OwnSearch {
  MatchFinder& m;
  SearchRecords* ahead;  // nullptr: none
  uint32_t at;           // the parse's position in the member
  Lagging& lag;

  [[gnu::always_inline]] void operator()(unsigned kind, unsigned p, const Keys* keys,
                                         int& length, unsigned& offset, unsigned floor) const {
    if (ahead != nullptr && ahead->take(at, kind, length, offset)) [[likely]]
      return;
    if (lag.on) [[unlikely]]
      bring_up_to_date();
    if (keys != nullptr && !lag.on)
      find_match(m, p, *keys, length, offset, floor);
    else
      find_match(m, p, length, offset, floor);  // keys not worked out while lagging
  }

  // The window is the parse's; the positions inserted since the match finder last stood
  // somewhere are inserted now, or all live ones again when that lies too far back.
  [[gnu::noinline]] void bring_up_to_date() const {
    const unsigned ws = m.window_size;
    if (lag.rebuilt && at - lag.at <= m.insert_cap) {
      catch_up_positions(m, lag.at % ws, at - lag.at);
    } else {
      rebuild_live_positions(m, at % ws, at < m.insert_cap ? at : m.insert_cap);
    }
    lag.rebuilt = true;
    lag.at = at;
  }
};

// The searches of a parse worked out ahead: the one at its position made beforehand, the
// look-ahead's made on its match finder when it asks for them (unless made beforehand too),
// each kept in `r`.
struct GivenSearch {
  const MatchFinder& m;
  PositionSearches& r;

  [[gnu::always_inline]] void operator()(unsigned kind, unsigned p, const Keys*, int& length,
                                         unsigned& offset, unsigned floor) const {
    if (r.offset[kind] == unknown_searches) {
      find_match(m, p, length, offset, floor);
      r.length[kind] = static_cast<uint8_t>(length);
      r.offset[kind] = static_cast<uint16_t>(offset);
      return;
    }
    length = r.length[kind];
    if (length != 0) offset = r.offset[kind];
  }
};

inline int literal_estimate(const TokenBuffer& t, uint8_t byte) {
  return estimate_literal_bits(t.literal_freq[byte], t.literal_total);
}

// The gains of a match with offset d over the literals `at` points to.
inline int gain3_at(const TokenBuffer& t, const uint8_t* at, unsigned d) {
  return literal_estimate(t, at[0]) + literal_estimate(t, at[1]) / 2 -
         (static_cast<int>(t.position_groups[d]) + 1);
}

inline int gain4_at(const TokenBuffer& t, const uint8_t* at, unsigned d) {
  return literal_estimate(t, at[0]) + literal_estimate(t, at[1]) -
         static_cast<int>(t.position_groups[d]) + 8;
}

inline int gain3(const MatchFinder& m, const TokenBuffer& t, unsigned q, unsigned d) {
  return gain3_at(t, m.tables->window + q, d);
}

inline int gain4(const MatchFinder& m, const TokenBuffer& t, unsigned q, unsigned d) {
  return gain4_at(t, m.tables->window + q, d);
}

// The lazy evaluation: a pending decision is taken as it stands; otherwise the match at p
// (short ones only if they beat their literals) is weighed against the matches one and two
// positions ahead.
//
// `weigh` makes every test that weighs a match against its literals on the block statistics
// and gives the outcome the selection follows (true: the literals win): short_match(gain)
// for a short match, skips(first, second) for the look two ahead (each gives its gain).
template <class Search, class Weigh>
[[gnu::always_inline]] inline void select(const MatchFinder& m, const TokenBuffer& t, Parser& s,
                                         unsigned p, const Keys& keys, bool look_ahead,
                                         bool look_two_ahead, const Search& search,
                                         Weigh& weigh) {
  if (s.two.length != 0) {
    s.length = 0;
    s.one = s.two;
    s.two = {0, 0};
    return;
  }
  if (s.one.length != 0) {
    s.length = s.one.length;
    s.offset = s.one.offset;
    s.one = {0, 0};
    return;
  }
  search(search_here, p, &keys, s.length, s.offset, 2);
  if (s.length < 3) {
    s.length = 0;
    return;
  }
  if (s.length <= 4 &&
      weigh.short_match(s.length == 3 ? gain3(m, t, p, s.offset) : gain4(m, t, p, s.offset),
                        s.length)) {
    s.length = 0;
    return;
  }
  if (s.length == static_cast<int>(max_match_length) || !look_ahead) return;

  const int l0 = s.length;
  const unsigned d0 = s.offset;
  if (look_two_ahead) {
    // A search that finds nothing leaves the offset as the one before left it.
    int l1, l2;
    unsigned d1 = d0, d2 = 0;
    search(search_one_ahead, p + 1, nullptr, l1, d1, 2);
    search(search_two_ahead, p + 2, nullptr, l2, d2, 2);
    if (l2 == 0) d2 = d1;
    s.one = {l1, d1};
    s.two = {l2 > 253 ? 253 : l2, d2};
    s.length = l2;
    s.offset = d2;
  } else {
    // Only a longer match one ahead changes the decision, and nothing else is kept of it.
    search(search_one_ahead, p + 1, nullptr, s.length, s.offset, static_cast<unsigned>(l0));
    s.one = {s.length, s.offset};
    s.two = {0, 0};
  }
  if (s.two.length > s.one.length && s.two.length > l0 + 1 &&
      weigh.skips([&] { return gain3(m, t, p, d0); },
                  [&] { return gain3(m, t, p + 1, s.one.offset); }, s.one.offset)) {
    s.length = 0;
    s.one = {0, 0};
    return;
  }
  if (s.one.length > l0) {
    s.length = 0;
    s.two = {0, 0};
    return;
  }
  s.length = l0;
  s.offset = d0;
  s.one = {0, 0};
  s.two = {0, 0};
}

// The outcomes as the statistics give them.
struct AsWeighed {
  [[gnu::always_inline]] static bool short_match(int gain, int) { return gain < 0; }
  template <class First, class Second>
  [[gnu::always_inline]] static bool skips(const First& first, const Second& second, unsigned) {
    return first() <= 1 && second() <= 1;
  }
};

// The outcomes as the statistics give them but the one of index `flip` (counted from 0),
// which is turned round; counts the tests and keeps, for each, how far its gains lie from
// the other outcome (1: a change of one in a gain turns it), and which tests were made with
// what outcome as a RecordedToken's bits.
struct TurnOne {
  int flip;
  int count = 0;
  int margin[2] = {0, 0};
  uint8_t tests = 0;
  uint16_t one_offset = 0;

  bool turn(bool literals_win, int far) {
    if (count < 2) margin[count] = far;
    return count++ == flip ? !literals_win : literals_win;
  }
  bool short_match(int gain, int length) {
    const bool literals = turn(gain < 0, gain < 0 ? -gain : gain + 1);
    tests |= static_cast<uint8_t>(token_short | (length == 4 ? token_short_four : 0) |
                                  (literals ? token_short_literals : 0));
    return literals;
  }
  template <class First, class Second>
  bool skips(const First& first, const Second& second, unsigned d1) {
    const int a = first();
    const int b = second();
    const bool skipped = a <= 1 && b <= 1 ? turn(true, std::min(2 - a, 2 - b))
                                          : turn(false, std::max(a - 1, 0) + std::max(b - 1, 0));
    tests |= static_cast<uint8_t>(token_skip | (skipped ? token_skipped : 0));
    one_offset = static_cast<uint16_t>(d1);
    return skipped;
  }
};

// Whether the tests a selection worked out ahead made come out on the member's block
// statistics as they came out on that parse's: then the member's parse, standing where
// `here` points with nothing pending as that parse did, selects what it selected.
[[gnu::always_inline]] inline bool weighs_alike(const TokenBuffer& t, const uint8_t* here,
                                                const RecordedToken* e) {
  const unsigned tests = e->tests;
  if ((tests & (token_short | token_skip)) == 0) [[likely]]
    return true;
  const unsigned d0 = e->offset;
  if ((tests & token_short) != 0) {
    const int gain = (tests & token_short_four) != 0 ? gain4_at(t, here, d0) : gain3_at(t, here, d0);
    if ((gain < 0) != ((tests & token_short_literals) != 0)) return false;
  }
  if ((tests & token_skip) != 0) {
    const bool skipped = gain3_at(t, here, d0) <= 1 && gain3_at(t, here + 1, e[1].offset) <= 1;
    if (skipped != ((tests & token_skipped) != 0)) return false;
  }
  return true;
}

Parser parser_state(const CompressorState& c) {
  return {c.match_length, c.match_offset, c.one_ahead, c.two_ahead};
}

void keep_parser_state(CompressorState& c, const Parser& s) {
  c.match_length = s.length;
  c.match_offset = s.offset;
  c.one_ahead = s.one;
  c.two_ahead = s.two;
}

}  // namespace

int match3_gain(CompressorState& c, unsigned q, unsigned d) {
  return gain3(match_finder_state(c.match), token_buffer_state(c.blocks), q, d);
}

int match4_gain(CompressorState& c, unsigned q, unsigned d) {
  return gain4(match_finder_state(c.match), token_buffer_state(c.blocks), q, d);
}

void select_match(CompressorState& c, unsigned p) {
  Parser s = parser_state(c);
  MatchFinder m = match_finder_state(c.match);
  Lagging lag{false, false, 0};
  AsWeighed weigh;
  select(m, token_buffer_state(c.blocks), s, p, keys_at(m, p), c.method_level >= 0,
         c.match.search_limit > 300, OwnSearch{m, nullptr, 0, lag}, weigh);
  keep_parser_state(c, s);
}

Weighings select_from(const MatchFinder& m, const TokenBuffer& t, ParseState& s, unsigned p,
                      PositionSearches& searches, bool look_ahead, bool look_two_ahead,
                      int turned) {
  TurnOne weigh{turned};
  select(m, t, s, p, Keys{}, look_ahead, look_two_ahead, GivenSearch{m, searches}, weigh);
  return {weigh.count, {weigh.margin[0], weigh.margin[1]}, weigh.tests, weigh.one_offset};
}

namespace {

// Where the encode loop stands: the input stream's read_byte on local copies of its
// position (fill_input runs exactly where read_byte would call it, so the progress display
// comes at the same moments), the write position w, the current position p and the bytes
// of look-ahead.
struct Cursor {
  const uint8_t* next;
  int32_t left;
  unsigned w;
  unsigned p;
  int lookahead;

  int next_byte(InputStream& in) {
    if (--left >= 0) [[likely]]
      return *next++;
    in.input_left = left;
    int c = fill_input(in);
    next = in.input_next;
    left = in.input_left;
    return c;
  }
};

// One step forward without the match finder: the next input byte (if one arrives) goes to
// the position 256 ahead and into the mirror, and both positions advance.
[[gnu::always_inline]] inline void pass_position(const MatchFinder& m, Cursor& at,
                                                 InputStream& in) {
  int c = at.next_byte(in);
  if (c >= 0) [[likely]] {
    uint8_t* const window = m.tables->window;
    window[at.w] = static_cast<uint8_t>(c);
    if (at.w < window_mirror) window[at.w + m.window_size] = static_cast<uint8_t>(c);
  } else {
    --at.lookahead;
  }
  if (++at.w == m.window_size) at.w = 0;
  if (++at.p == m.window_size) at.p = 0;
}

// One step forward: the position about to be written leaves the live window, then the step
// itself.
[[gnu::always_inline]] inline void step(MatchFinder& m, Cursor& at, InputStream& in) {
  retire_position(m);
  pass_position(m, at, in);
}

// The steps over a match of 3 to 16 bytes while the match finder is not kept, where most of
// them fall: the input buffer holds a byte for every step, and the write position neither
// wraps nor lies below the mirror's end. The bytes go into the window by two loads and two
// stores that overlap, exactly `len` of them (the bytes beyond are the window's older ones,
// which a search still reads). False, with nothing done, otherwise.
[[gnu::always_inline]] inline bool pass_over_short(const MatchFinder& m, Cursor& at, int len) {
  const unsigned n = static_cast<unsigned>(len);
  if (n > 16 || at.left < len || at.w < window_mirror || at.w + n >= m.window_size) return false;
  uint8_t* const to = m.tables->window + at.w;
  const uint8_t* const from = at.next;
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
  }
  at.next += n;
  at.left -= len;
  at.w += n;
  at.p += n;
  if (at.p >= m.window_size) at.p -= m.window_size;
  return true;
}

// n bytes into the window from its position w on (the mirror too), as n steps would write
// them; of more than a window's worth only the last window's are written, which the others
// would have been written over.
void copy_into_window(const MatchFinder& m, unsigned w, const uint8_t* bytes, uint32_t n) {
  uint8_t* const window = m.tables->window;
  const unsigned ws = m.window_size;
  if (n > ws) {
    w = static_cast<unsigned>((uint64_t{w} + (n - ws)) % ws);
    bytes += n - ws;
    n = ws;
  }
  while (n != 0) {
    const unsigned k = std::min(n, ws - w);
    std::memcpy(window + w, bytes, k);
    if (w < window_mirror) std::memcpy(window + ws + w, bytes, std::min(w + k, window_mirror) - w);
    bytes += k;
    n -= k;
    w = 0;
  }
}

// The steps over a match of `len` bytes while the match finder is not kept.
// When the input buffer holds a byte for every step, the bytes are copied at once.
[[gnu::noinline]] void pass_over(const MatchFinder& m, Cursor& cursor, InputStream& in, int len) {
  Cursor at = cursor;
  if (at.left >= len) {
    const unsigned ws = m.window_size;
    copy_into_window(m, at.w, at.next, static_cast<uint32_t>(len));
    at.next += len;
    at.left -= len;
    at.w += static_cast<unsigned>(len);
    if (at.w >= ws) at.w -= ws;
    at.p += static_cast<unsigned>(len);
    if (at.p >= ws) at.p -= ws;
  } else {
    for (int i = 0; i < len; ++i) pass_position(m, at, in);
  }
  cursor = at;
}

// The steps over a match of `len` bytes, inserting every position but the last. Kept out
// of line with its own copies of the state, which then fit in registers. When the input
// buffer holds a byte for every step, the steps need no check for the end of the input (and
// the live part grows by their number, up to its cap), and they go in stretches in which neither
// the write position nor the current one wraps and the write position stays on one side of
// the mirror's end, so that a step has no such checks either.
[[gnu::noinline]] void step_over(MatchFinder& state, Cursor& cursor, InputStream& in, int len) {
  MatchFinder m = state;
  Cursor at = cursor;
  if (at.left >= len) {
    uint8_t* const window = m.tables->window;
    const unsigned ws = m.window_size;
    const uint8_t* next = at.next;
    unsigned w = at.w;
    // The current position as a signed index: ws - 1 becomes -1 before a stretch, so that
    // the stretch's first step reaches 0 by the increment alone.
    int p = static_cast<int>(at.p);
    // n steps from w and p, writing to the mirror as well below its end. A step's keys are
    // worked out where it inserts: the bytes of the position reached are all in the window
    // by then (the writes go 256 positions ahead), and with no keys carried from step to
    // step the loop's state fits in registers.
    auto stretch = [&]<bool mirrored>(unsigned n) {
      const uint8_t* const from = next;
      uint8_t* const to = window + w;
      unsigned q = static_cast<unsigned>(p) + 1;  // the position inserted
      for (unsigned i = 0; i < n; ++i, ++q) {
        const uint8_t c = from[i];
        to[i] = c;
        if constexpr (mirrored) to[i + ws] = c;
        insert_position(m, q);
      }
      next += n;
      w += n;
      p += static_cast<int>(n);
    };
    unsigned left = static_cast<unsigned>(len) - 1;  // the steps that insert
    while (left != 0) {
      if (w == ws) w = 0;
      if (p == static_cast<int>(ws) - 1) p = -1;
      const bool mirrored = w < window_mirror;
      unsigned n = (mirrored ? window_mirror : ws) - w;
      n = std::min(n, static_cast<unsigned>(static_cast<int>(ws) - 1 - p));
      n = std::min(n, left);
      left -= n;
      if (mirrored)
        stretch.template operator()<true>(n);
      else
        stretch.template operator()<false>(n);
    }
    // The last step, which inserts nothing.
    if (w == ws) w = 0;
    window[w] = *next;
    if (w < window_mirror) window[w + ws] = *next;
    ++next;
    if (++w == ws) w = 0;
    if (++p == static_cast<int>(ws)) p = 0;
    at.next = next;
    at.left -= len;
    at.w = w;
    at.p = static_cast<unsigned>(p);
    m.insert_count = std::min(m.insert_count + static_cast<unsigned>(len), m.insert_cap);
  } else {
    for (int i = 1; i < len; ++i) {
      step(m, at, in);
      insert_position(m, at.p);
    }
    step(m, at, in);
  }
  state.insert_count = m.insert_count;  // the only field the steps change
  cursor = at;
}

// The selections from `e` on, taken as worked out ahead while their weighings come out alike
// on the block statistics: each token put and its steps made as the encode loop makes them
// while the match finder is not kept, the window written only at the end, from `bytes`.
// Returns the first selection not taken (`end` when all were); `failed` is set when a
// block's write failed, after the token that closed it was put.
[[gnu::noinline]] const RecordedToken* replay_selections(const MatchFinder& m, TokenBuffer& tokens,
                                                         Cursor& cursor, InputStream& in,
                                                         const RecordedToken* e,
                                                         const RecordedToken* end,
                                                         SearchRecords::ReplayBytes bytes,
                                                         bool& failed) {
  TokenBuffer t = tokens;
  TokenRun r = start_token_run(t);
  Cursor at = cursor;
  const unsigned ws = m.window_size;
  const uint32_t start = in.bytes_coded;
  // The run walks the bytes it covers; the input stream is moved on by as much at the end
  // while it holds a byte for every step (`read_to`: the bytes it holds from `read_from`).
  const uint8_t* const first = bytes.data + (start - bytes.base);
  const uint8_t* here = first;
  const uint8_t* read_from = first;
  const uint8_t* read_to = first + std::max(at.left, 0);
  for (; e != end; e += (e->tests & token_skip) != 0 ? 2 : 1) {
    if ((e->tests & (token_short | token_skip)) != 0) [[unlikely]] {
      t.literal_total = r.literal_total;
      if (!weighs_alike(t, here, e)) break;
    }
    const unsigned length = e->length;
    if (put_either_token(r, t, length, here[0], e->offset) && t.write_failed) [[unlikely]] {
      failed = true;
      break;
    }
    const unsigned len = length + (length == 0 ? 1u : 0u);
    here += len;
    // The steps read their bytes from the input stream as the window's writes would (a read
    // shows the progress, which counts the token).
    if (here > read_to) [[unlikely]] {
      at.next += here - len - read_from;
      at.left -= static_cast<int32_t>(here - len - read_from);
      in.bytes_coded = start + static_cast<uint32_t>(here - first);
      for (unsigned i = 0; i < len; ++i)
        if (at.next_byte(in) < 0) --at.lookahead;
      read_from = here;
      read_to = here + std::max(at.left, 0);
    }
  }
  end_token_run(t, r);
  at.next += here - read_from;
  at.left -= static_cast<int32_t>(here - read_from);
  const uint32_t position = start + static_cast<uint32_t>(here - first);
  in.bytes_coded = position;
  // The window gets what the steps read, from the write position (256 past the start) on, and
  // both positions move on by as much as the member position.
  copy_into_window(m, at.w, bytes.data + (start + window_mirror - bytes.base), position - start);
  const unsigned moved = (position - start) % ws;
  at.w += moved;
  if (at.w >= ws) at.w -= ws;
  at.p += moved;
  if (at.p >= ws) at.p -= ws;
  tokens = t;
  cursor = at;
  return e;
}

}  // namespace

int64_t encode_member(CompressorState& c, uint32_t size, ByteSink* sink) {
  InputStream& in = c.input;
  in.input_limit = size;
  c.match.insert_count = 0;
  in.bytes_coded = 0;
  reset_input(in);
  start_packed_output(c.bits, sink);
  start_member_blocks(c.blocks);

  MatchFinder m = match_finder_state(c.match);
  TokenBuffer t = token_buffer_state(c.blocks);
  Parser s = parser_state(c);
  Cursor at = {in.input_next, in.input_left, window_mirror, 0, 0};
  const bool look_ahead = c.method_level >= 0;
  const bool look_two_ahead = c.match.search_limit > 300;
  SearchRecords* const ahead = c.searched_ahead;
  const unsigned ws = m.window_size;
  uint8_t* const window = m.tables->window;

  while (at.lookahead < static_cast<int>(window_mirror)) {
    int b = at.next_byte(in);
    if (b < 0) break;
    window[at.lookahead] = static_cast<uint8_t>(b);
    window[at.lookahead + ws] = static_cast<uint8_t>(b);
    ++at.lookahead;
  }

  m.last_inserted = ws - 1;  // nothing inserted yet: no position is live
  Lagging lag{ahead != nullptr, false, 0};
  AsWeighed weigh;
  // Selections worked out ahead, taken from where the parse stands (set where it takes them).
  const RecordedToken* replay = nullptr;
  const RecordedToken* replay_end = nullptr;
  SearchRecords::ReplayBytes replay_bytes{};
  Keys keys = keys_at(m, at.p);
  select(m, t, s, at.p, keys, look_ahead, look_two_ahead,
         OwnSearch{m, ahead, in.bytes_coded, lag}, weigh);
  if (!lag.on) insert_position(m, at.p, keys);
  do {
    int len = s.length;
    if (len > at.lookahead) len = at.lookahead;
    if (len < 3) {
      put_token(t, window[at.p], 0);
      if (t.write_failed) [[unlikely]]
        break;
      in.bytes_coded += 1;
      if (!lag.on)
        step(m, at, in);
      else
        pass_position(m, at, in);
    } else {
      put_token(t, static_cast<unsigned>(len) + 254, s.offset);
      if (t.write_failed) [[unlikely]]
        break;
      in.bytes_coded += static_cast<uint32_t>(len);
      if (!lag.on)
        step_over(m, at, in, len);
      else if (!pass_over_short(m, at, len))
        pass_over(m, at, in, len);
    }
    // Where a parse worked out ahead stood here with nothing pending, its selections are
    // taken as long as their tests come out alike; the first that does not is made here
    // (with nothing pending), and so is every one after its last.
    if (ahead != nullptr && s.one.length == 0 && s.two.length == 0 &&
        at.lookahead == static_cast<int>(window_mirror) &&
        ahead->replay_from(in.bytes_coded, replay, replay_end, replay_bytes)) {
      bool failed = false;
      const RecordedToken* stop =
          replay_selections(m, t, at, in, replay, replay_end, replay_bytes, failed);
      ahead->replay_stopped(stop, in.bytes_coded);
      if (failed) break;
      if (at.lookahead <= 0) break;
    }
    m.last_inserted = at.p == 0 ? ws - 1 : at.p - 1;
    if (!lag.on) keys = keys_at(m, at.p);
    select(m, t, s, at.p, keys, look_ahead, look_two_ahead,
           OwnSearch{m, ahead, in.bytes_coded, lag}, weigh);
    if (!lag.on) insert_position(m, at.p, keys);
  } while (at.lookahead > 0);

  in.input_next = at.next;
  in.input_left = at.left;
  keep_match_finder_state(c.match, m);
  keep_token_buffer_state(c.blocks, t);
  keep_parser_state(c, s);
  if (c.bits.packed_write_failed) return -1;
  end_member_blocks(c.blocks);
  if (finish_packed_output(c.bits) < 0) return -1;
  return static_cast<int64_t>(c.bits.packed_count);
}

}  // namespace ox2
