#include "codec/search_ahead.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "codec/block_encoder.h"
#include "codec/compressor_state.h"
#include "codec/encode_loop.h"
#include "codec/match_finder.h"
#include "codec/stream.h"

namespace ox2 {

namespace {

enum SegmentState : int { segment_queued, segment_running, segment_done, segment_dropped };

constexpr uint64_t no_end = UINT64_MAX;

}  // namespace

// Bytes read ahead from the member's source, from `start` on: filled in order by the member's
// thread, read below what was filled before a task was handed them.
struct ReadChunk {
  static constexpr size_t capacity = size_t{1} << 20;
  uint64_t start = 0;  // the member position of bytes[0]
  size_t size = 0;     // bytes filled (the member's thread's own)
  // Segments handed this chunk that have neither copied their bytes nor been dropped: the
  // chunk is filled again only at 0.
  std::atomic<int> readers{0};
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[capacity]};
};

// A read of the member's source into a chunk, made by a task ahead of the member's thread:
// up to `most` pieces of io_half bytes asked for, each after the last, from bytes[from] on.
// Set by the member's thread before its task is run; the results are the task's until the
// state says done.
struct ReadRequest {
  std::atomic<int> state{segment_queued};
  ByteSource* source = nullptr;
  std::shared_ptr<ReadChunk> chunk;
  size_t from = 0;
  size_t most = 0;
  int64_t limit_left = 0;     // bytes the stream may still ask for
  std::vector<size_t> pieces;  // the sizes read, in order
  bool ended = false;          // the source gave 0, or the stream will ask no more
};

// A segment's bytes and the searches made at its positions. Set by the member's thread before
// its task is run; the searches belong to the task until the state says done.
struct AheadSegment {
  std::atomic<int> state{segment_queued};
  uint64_t start = 0;       // the segment's first position in the member
  uint64_t parse_from = 0;  // where its parse starts: a lead-in before start, whose searches
                            // are not kept
  uint64_t base = 0;        // the member position of data[0]
  uint64_t data_end = 0;    // the member position after the last byte of data
  // The chunks that hold the bytes from base to data_end, in order; the segment is one of
  // their readers until its task has copied them into data (or it is dropped).
  std::vector<std::shared_ptr<ReadChunk>> chunks;
  std::vector<uint8_t> data;
  uint64_t input_end = no_end;  // where the member's bytes end, when it lies within data
  uint64_t end = 0;             // the positions searched stop before this one
  // The searches made, at the positions from start to reached that have any, in order, and
  // records_stride at no_recorded_position after them.
  std::vector<RecordedSearch> searches;
  uint64_t reached = 0;
  // The selections of its parse, each in order from the first it made at or after start on,
  // up to the last where it had nothing pending (not kept): the positions from tokens_at to
  // tokens_end.
  std::vector<RecordedToken> tokens;
  uint64_t tokens_at = 0;
  uint64_t tokens_end = 0;
};

// What the tasks share with the member's thread, and keep after it is gone: the parse's
// settings and the compressors the tasks rebuild their match finders in.
struct AheadShared {
  CompressorSizes sizes{};
  uint16_t search_limit = 0;
  bool look_ahead = false;
  bool look_two_ahead = false;
  // The alternatives followed: those of the weighings whose gains lie at most this far from
  // the other outcome (see Weighings).
  int most_margin = 0;
  std::mutex mutex;
  std::vector<std::unique_ptr<Compressor>> spare;  // under mutex

  std::unique_ptr<Compressor> borrow() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!spare.empty()) {
        std::unique_ptr<Compressor> c = std::move(spare.back());
        spare.pop_back();
        return c;
      }
    }
    return make_compressor(sizes);
  }
  void give_back(std::unique_ptr<Compressor> c) {
    std::lock_guard<std::mutex> lock(mutex);
    spare.push_back(std::move(c));
  }
};

namespace {

// Bytes a segment's parse runs before the segment's first position: the member's parse comes
// to that position wherever its last match took it, and the segment's parse, started with
// nothing pending, has mostly fallen in with it by then.
constexpr uint64_t segment_lead_in = 4096;

uint64_t parse_start(uint64_t start) { return start > segment_lead_in ? start - segment_lead_in : 0; }

// The first byte a parse from `from` needs: its window's.
uint64_t window_before(uint64_t from, unsigned ws) { return from > ws ? from - ws : 0; }

// The window as the member's parse has it while it stands at `parse_from`: every position holds
// the last member byte written there before parse_from + 256 (and before the member's end), the
// mirror repeats the first 256; then every position still live is inserted, in order.
void rebuild_match_finder(const AheadSegment& g, MatchFinderState& ms, MatchFinder& m) {
  const unsigned ws = ms.window_size;
  const unsigned cap = ws - window_mirror;
  uint8_t* const window = ms.tables.window;
  std::memset(window, 0, window_bytes);
  const uint64_t lim = std::min<uint64_t>(g.parse_from + window_mirror, g.input_end);
  for (unsigned i = 0; i < ws && i < lim; ++i)
    window[i] = g.data[i + (lim - 1 - i) / ws * ws - g.base];
  std::memcpy(window + ws, window, window_mirror);
  m = match_finder_state(ms);
  rebuild_live_positions(m, static_cast<unsigned>(g.parse_from % ws),
                         static_cast<unsigned>(std::min<uint64_t>(g.parse_from, cap)));
}

// The block statistics the segment's parse guesses: its own literals since its own last
// block end, with blocks filled as the member's fill them.
struct GuessedBlocks {
  uint16_t freq[256] = {};
  uint32_t fill = 0;
  uint32_t tokens = 0;

  void put(TokenBuffer& t, int length, uint8_t literal, uint32_t limit) {
    if ((tokens++ & 7) == 0) {
      if (fill >= limit) {
        std::memset(freq, 0, sizeof freq);
        t.literal_total = 0;
        fill = 0;
      }
      fill += 1;
    }
    if (length < 3) {
      freq[literal] += 1;
      t.literal_total += 1;
      fill += 1;
    } else {
      fill += 3;
    }
  }
};

// The search at p where the segment's parse stands there with no decision pending. Where it
// has one pending it makes none: the member's parse, if it stands there with none, does so
// on one of the alternatives below, which makes it. The look-ahead's searches are made by
// the selection that asks for them (select_from) and kept beside this one.
PositionSearches search_at(const MatchFinder& m, unsigned p, const Keys& keys) {
  PositionSearches r = {{0, unknown_searches, unknown_searches}, {}};
  int length;
  unsigned offset = 0;
  find_match(m, p, keys, length, offset, 2);
  r.length[search_here] = static_cast<uint8_t>(length);
  r.offset[search_here] = static_cast<uint16_t>(offset);
  return r;
}

// The parses the member's parse may follow where it weighs a match against its literals
// otherwise than the segment's parse (its block statistics are not the ones guessed): each
// starts with that one outcome turned round and is followed, with the guessed statistics,
// position by position until it stands where the segment's parse stands with the same
// decisions pending, and its searches are made where it stands.
class Alternatives {
 public:
  // Whether one of them stands at `at`.
  [[nodiscard]] bool any_at(uint64_t at) const { return at == next_at_; }

  // The alternatives that stand at `at` (p in the window) make their selections there,
  // their searches kept in r; those that stand where the segment's parse stands with the same
  // decisions pending (`main`, before its selection there) have joined it and end.
  void follow(const AheadShared& sh, const MatchFinder& m, const TokenBuffer& t,
              PositionSearches& r, unsigned p, uint64_t at, int lookahead,
              const ParseState* main) {
    next_at_ = no_end;
    for (size_t i = 0; i < count_;) {
      Alternative& a = list_[i];
      if (a.at != at) {
        next_at_ = std::min(next_at_, a.at);
        ++i;
        continue;
      }
      if ((main != nullptr && same_pending(a.s, *main)) || ++a.tokens > most_tokens) {
        list_[i] = list_[--count_];
        continue;
      }
      const ParseState before = a.s;
      const Weighings weighed = select_from(m, t, a.s, p, r, sh.look_ahead, sh.look_two_ahead);
      a.at = at + advance(a.s, lookahead);
      next_at_ = std::min(next_at_, a.at);
      const Alternative now = a;
      ++i;
      if (now.depth < most_depth) branch(sh, m, t, r, p, at, lookahead, before, now, weighed);
    }
  }

  // The alternatives of the selection at `at`, which made `weighed` tests from `before` to
  // `main`: one for each test turned round, unless it leads where the selection leads.
  void start(const AheadShared& sh, const MatchFinder& m, const TokenBuffer& t,
             PositionSearches& r, unsigned p, uint64_t at, int lookahead,
             const ParseState& before, const ParseState& main, const Weighings& weighed) {
    branch(sh, m, t, r, p, at, lookahead, before, {main, at + advance(main, lookahead), 0, 0},
           weighed);
  }

 private:
  struct Alternative {
    ParseState s;
    uint64_t at;  // the member position it stands at next
    int tokens;   // selections made
    int depth;    // tests turned round on the way
  };
  // Bounds on the work: tests turned round on one way (on a text, a third turn spares few
  // further misses at the default level and -+), alternatives followed at once, and selections
  // of one alternative that has not fallen in with the segment's parse (they fall in within a
  // few).
  static constexpr int most_depth = 2;
  static constexpr size_t most = 32;
  static constexpr int most_tokens = 200;

  void branch(const AheadShared& sh, const MatchFinder& m, const TokenBuffer& t,
              PositionSearches& r, unsigned p, uint64_t at, int lookahead,
              const ParseState& before, const Alternative& taken, const Weighings& weighed) {
    for (int i = 0; i < weighed.count && count_ < most; ++i) {
      if (weighed.margin[i] > sh.most_margin) continue;
      ParseState a = before;
      (void)select_from(m, t, a, p, r, sh.look_ahead, sh.look_two_ahead, i);
      const uint64_t next = at + advance(a, lookahead);
      if (next == taken.at && same_pending(a, taken.s)) continue;
      bool known = false;
      for (size_t k = 0; k < count_; ++k)
        known |= list_[k].at == next && same_pending(list_[k].s, a);
      if (!known) {
        list_[count_++] = {a, next, 0, taken.depth + 1};
        next_at_ = std::min(next_at_, next);
      }
    }
  }

  static bool same_pending(const ParseState& a, const ParseState& b) {
    return a.one.length == b.one.length && a.one.offset == b.one.offset &&
           a.two.length == b.two.length && a.two.offset == b.two.offset;
  }
  static uint64_t advance(const ParseState& s, int lookahead) {
    const int len = s.length < lookahead ? s.length : lookahead;
    return len < 3 ? 1 : static_cast<uint64_t>(len);
  }

  Alternative list_[most];
  size_t count_ = 0;
  uint64_t next_at_ = no_end;  // the first position where one of them stands
};

// The segment's own parse, from its start to its end, stepping one position at a time as the
// member's parse steps, with the searches the member's parse may make at every position it
// stands at, and at every position where one of the alternatives stands.
void search_segment(const AheadShared& sh, AheadSegment& g, CompressorState& wc) {
  MatchFinderState& ms = wc.match;
  ms.search_limit = sh.search_limit;
  MatchFinder m{};
  rebuild_match_finder(g, ms, m);
  wc.blocks.out = &wc.bits;
  start_member_blocks(wc.blocks);
  GuessedBlocks guess;
  TokenBuffer t{};
  t.literal_freq = guess.freq;
  t.position_groups = wc.blocks.loaded.group;
  const uint32_t limit = static_cast<uint32_t>(wc.blocks.haf_size - 72);

  const unsigned ws = ms.window_size;
  uint8_t* const window = ms.tables.window;
  unsigned p = static_cast<unsigned>(g.parse_from % ws);
  unsigned w = static_cast<unsigned>((g.parse_from + window_mirror) % ws);
  uint64_t next_in = g.parse_from + window_mirror;
  int lookahead = static_cast<int>(std::min<uint64_t>(window_mirror, g.input_end - g.parse_from));
  // At most three records a position, and two entries a selection: reserved whole, so that
  // neither ever moves (its pages are touched as it fills).
  const size_t positions = static_cast<size_t>(g.end - g.start);
  g.searches.clear();
  g.searches.reserve(3 * positions + records_stride);
  g.tokens.clear();
  g.tokens.reserve(2 * positions);
  size_t tokens_kept = 0;  // the selections up to the last with nothing pending
  g.tokens_at = g.tokens_end = g.start;
  // The selections are kept where the window holds every byte their searches read and the
  // member's parse has the same look-ahead: the member's end lies 512 bytes ahead or further.
  // One selection, made at `position` from the state `before` to `after` with the searches
  // `r` and the tests `weighed`.
  auto keep_selection = [&](uint64_t position, const ParseState& before, const ParseState& after,
                            const PositionSearches& r, const Weighings& weighed) {
    if (position < g.start || (g.input_end != no_end && position + 2 * window_mirror > g.input_end))
      return;
    const bool clean = before.one.length == 0 && before.two.length == 0;
    if (clean) {
      tokens_kept = g.tokens.size();
      g.tokens_end = position;
    }
    if (g.tokens.empty()) g.tokens_at = position;
    const bool tested = (weighed.tests & (token_short | token_skip)) != 0;
    const uint8_t length = static_cast<uint8_t>(after.length >= 3 ? after.length : 0);
    const uint16_t offset = static_cast<uint16_t>(
        tested ? r.offset[search_here] : length != 0 ? after.offset : 0);
    g.tokens.push_back({length, static_cast<uint8_t>(weighed.tests | (clean ? token_clean : 0)),
                        offset});
    if ((weighed.tests & token_skip) != 0) g.tokens.push_back({0, 0, weighed.one_offset});
  };
  // Only the positions with a search made are kept.
  auto keep = [&g](uint64_t position, const PositionSearches& r) {
    if (position < g.start) return;  // the lead-in's
    for (unsigned kind = search_here; kind <= search_two_ahead; ++kind)
      if (r.offset[kind] != unknown_searches)
        g.searches.push_back({static_cast<uint32_t>(position), static_cast<uint8_t>(kind),
                              r.length[kind], r.offset[kind]});
  };
  ParseState s{0, 0, {0, 0}, {0, 0}};
  const PositionSearches unknown = {{unknown_searches, unknown_searches, unknown_searches}, {}};
  uint64_t at = g.parse_from;
  Alternatives alternatives;
  while (at < g.end && lookahead > 0) {
    m.last_inserted = p == 0 ? ws - 1 : p - 1;
    Keys keys = keys_at(m, p);
    PositionSearches r = s.one.length == 0 && s.two.length == 0 ? search_at(m, p, keys) : unknown;
    const ParseState before = s;
    const Weighings weighed = select_from(m, t, s, p, r, sh.look_ahead, sh.look_two_ahead);
    keep_selection(at, before, s, r, weighed);
    if (alternatives.any_at(at)) alternatives.follow(sh, m, t, r, p, at, lookahead, &before);
    alternatives.start(sh, m, t, r, p, at, lookahead, before, s, weighed);
    keep(at, r);
    int len = s.length < lookahead ? s.length : lookahead;
    if (len < 3) len = 1;
    guess.put(t, len, window[p], limit);
    for (int i = 0;;) {
      insert_position(m, p, keys);
      retire_position(m);
      if (next_in < g.input_end) {
        const uint8_t b = g.data[next_in - g.base];
        window[w] = b;
        if (w < window_mirror) window[w + ws] = b;
      } else {
        --lookahead;
      }
      ++next_in;
      ++at;
      if (++w == ws) w = 0;
      if (++p == ws) p = 0;
      if (++i == len) break;
      m.last_inserted = p == 0 ? ws - 1 : p - 1;
      keys = keys_at(m, p);
      if (alternatives.any_at(at) && at < g.end && lookahead > 0) {
        PositionSearches q = unknown;
        alternatives.follow(sh, m, t, q, p, at, lookahead, nullptr);
        keep(at, q);
      }
    }
  }
  g.reached = std::min(at, g.end);
  g.searches.resize(g.searches.size() + records_stride, {no_recorded_position, 0, 0, 0});
  g.tokens.resize(tokens_kept);
  if (tokens_kept == 0) g.tokens_end = g.tokens_at;
}

// The segment reads its chunks no longer.
void release_chunks(AheadSegment& g) {
  for (const std::shared_ptr<ReadChunk>& c : g.chunks)
    c->readers.fetch_sub(1, std::memory_order_release);
}

// The segment's bytes out of its chunks; each chunk holds the bytes up to the next one's start.
void copy_segment_data(AheadSegment& g) {
  g.data.resize(static_cast<size_t>(g.data_end - g.base));
  for (size_t i = 0; i < g.chunks.size(); ++i) {
    const ReadChunk& c = *g.chunks[i];
    const uint64_t chunk_end = i + 1 < g.chunks.size() ? g.chunks[i + 1]->start : g.data_end;
    const uint64_t from = std::max(c.start, g.base);
    const uint64_t to = std::min(chunk_end, g.data_end);
    if (from < to)
      std::memcpy(g.data.data() + (from - g.base), c.bytes.get() + (from - c.start),
                  static_cast<size_t>(to - from));
  }
  release_chunks(g);
}

void run_read(ReadRequest& r) {
  int expected = segment_queued;
  if (!r.state.compare_exchange_strong(expected, segment_running)) return;
  uint8_t* to = r.chunk->bytes.get() + r.from;
  int64_t left = r.limit_left;
  r.pieces.clear();
  r.ended = false;
  while (r.pieces.size() < r.most) {
    const size_t n = r.source->read(to, io_half);
    r.pieces.push_back(n);
    to += n;
    left -= static_cast<int64_t>(n);
    if (n == 0 || left <= 0) {
      r.ended = true;
      break;
    }
  }
  r.state.store(segment_done, std::memory_order_release);
  r.state.notify_all();
}

// The state of a task once no thread is running it.
int state_after_running(const std::atomic<int>& state) {
  int s = state.load(std::memory_order_acquire);
  while (s == segment_running) {
    state.wait(segment_running, std::memory_order_acquire);
    s = state.load(std::memory_order_acquire);
  }
  return s;
}

// The request's results, once its task is done (run here if no thread has started it).
void wait_read(ReadRequest& r) {
  run_read(r);
  (void)state_after_running(r.state);
}

void run_segment(const std::shared_ptr<AheadShared>& sh, const std::shared_ptr<AheadSegment>& g) {
  int expected = segment_queued;
  if (!g->state.compare_exchange_strong(expected, segment_running)) return;
  copy_segment_data(*g);
  std::unique_ptr<Compressor> wc = sh->borrow();
  if (wc != nullptr) {
    search_segment(*sh, *g, state_of(*wc));
    sh->give_back(std::move(wc));
  } else {
    g->searches.clear();  // no memory: nothing found ahead
    g->searches.resize(records_stride, {no_recorded_position, 0, 0, 0});
    g->reached = g->start;
    g->tokens.clear();
    g->tokens_at = g->tokens_end = g->start;
  }
  g->state.store(segment_done, std::memory_order_release);
  g->state.notify_all();
}

}  // namespace

SearchAhead::SearchAhead(const CompressorSizes& sizes, int16_t method_level, ByteSource& source,
                         TaskRunner& runner, uint32_t size, size_t segment_size, size_t in_flight)
    : source_(source),
      runner_(runner),
      shared_(std::make_shared<AheadShared>()),
      limit_left_(size),
      segment_size_(segment_size),
      in_flight_(std::max<size_t>(in_flight, 1)) {
  shared_->sizes = sizes;
  shared_->search_limit = search_limit_for(method_level);
  shared_->look_ahead = method_level >= 0;
  shared_->look_two_ahead = shared_->search_limit > 300;
  // With few threads the tasks bound the member's time, and an alternative's searches cost
  // more than the few the member's thread would miss without it; with many, the member's
  // thread bounds it, and every search it misses costs it the catching up of its match
  // finder. (Measured on a 100 MB mix of texts and binaries at 3 to 8 threads: none up to 5
  // threads, those within 4 of turning at 6, all from 7 on.)
  const int threads = runner.threads();
  shared_->most_margin = threads <= 5 ? 0 : threads <= 6 ? 4 : INT_MAX;
  if (limit_left_ <= 0) ended_ = true;
}

SearchAhead::~SearchAhead() {
  for (auto& g : segments_) {
    int expected = segment_queued;
    (void)g->state.compare_exchange_strong(expected, segment_dropped);
  }
  // A read still running uses the source, which may go with this object.
  if (reading_ != nullptr) {
    int expected = segment_queued;
    if (!reading_->state.compare_exchange_strong(expected, segment_dropped)) wait_read(*reading_);
  }
}

void SearchAhead::collect_read(bool wait) {
  if (reading_ == nullptr) return;
  ReadRequest& r = *reading_;
  if (wait)
    wait_read(r);
  else if (r.state.load(std::memory_order_acquire) != segment_done)
    return;
  for (const size_t n : r.pieces) {
    r.chunk->size += n;
    pieces_.push_back(n);
    read_total_ += n;
    limit_left_ -= static_cast<int64_t>(n);
  }
  if (r.ended) ended_ = true;
  spare_read_ = std::move(reading_);
}

void SearchAhead::read_ahead() {
  const uint64_t target = served_ + in_flight_ * segment_size_ + 2 * io_half;
  collect_read(false);
  while (!ended_ && (read_total_ < target || pieces_.empty())) {
    if (reading_ != nullptr) {
      if (!pieces_.empty()) return;  // the stream has its next piece; the read goes on
      collect_read(true);
      continue;
    }
    // The rest of a chunk, read on a runner thread while the stream takes what it has.
    ReadChunk& chunk = chunk_to_fill();
    std::shared_ptr<ReadRequest> r = spare_read_ != nullptr && spare_read_.use_count() == 1
                                         ? std::move(spare_read_)
                                         : std::make_shared<ReadRequest>();
    r->state.store(segment_queued, std::memory_order_relaxed);
    r->source = &source_;
    r->chunk = chunks_.back();
    r->from = chunk.size;
    r->most = (ReadChunk::capacity - chunk.size) / io_half;
    r->limit_left = limit_left_;
    reading_ = r;
    runner_.run([r] { run_read(*r); });
  }
}

size_t SearchAhead::read(uint8_t* buffer, size_t count) {
  if (count == io_half) read_ahead();
  if (pieces_.empty()) collect_read(true);
  if (pieces_.empty()) {
    // Past the end the segments were given (or asked otherwise than the stream asks): from
    // here the source is read as it comes, and bytes it still gives make the searches found
    // ahead unusable.
    ended_ = true;
    const size_t n = source_.read(buffer, count);
    if (n != 0) {
      diverged_ = true;
      drop_at_hand();
      drop_replay();
    }
    return n;
  }
  const size_t n = pieces_.front();
  pieces_.pop_front();
  if (n != 0) copy_read(served_, buffer, n);
  served_ += n;
  start_segments();
  return n;
}

void SearchAhead::start_segments() {
  const uint64_t seg = segment_size_;
  // The parse stands at least this far: its window has reached what it was last handed.
  const uint64_t passed = served_ > io_half + 2 * window_mirror ? served_ - io_half - 2 * window_mirror : 0;
  const auto behind = [&](uint64_t index) { return index * seg + seg <= passed; };
  while (!segments_.empty() && behind(first_segment_)) {
    int expected = segment_queued;
    if (segments_.front()->state.compare_exchange_strong(expected, segment_dropped))
      release_chunks(*segments_.front());
    if (segments_.front().get() == segment_at_hand_) drop_at_hand();
    if (segments_.front().get() == replay_segment_) drop_replay();
    if (spare_segments_.size() < in_flight_) spare_segments_.push_back(std::move(segments_.front()));
    segments_.pop_front();
    ++first_segment_;
  }
  if (segments_.empty()) first_segment_ = next_segment_;
  const unsigned ws = shared_->sizes.window_size;
  while (segments_.size() < in_flight_) {
    if (segments_.empty() && behind(next_segment_)) {
      first_segment_ = ++next_segment_;
      continue;
    }
    const uint64_t start = next_segment_ * seg;
    if (start >= read_total_) break;
    // Its last position searched lies before `reach`: the window then holds 256 bytes past
    // it, and a search compares up to 255 bytes from two positions ahead.
    const uint64_t reach = start + seg;
    if (!ended_ && read_total_ < reach + 2 * window_mirror) break;
    std::shared_ptr<AheadSegment> g = fresh_segment();
    g->start = start;
    g->parse_from = parse_start(start);
    g->base = window_before(g->parse_from, ws);
    const uint64_t data_end = ended_ ? read_total_ : reach + 2 * window_mirror;
    g->input_end = ended_ ? read_total_ : no_end;
    g->end = std::min(reach, data_end);
    g->data_end = data_end;
    g->chunks.clear();
    for (const std::shared_ptr<ReadChunk>& c : chunks_)
      if (c->start < data_end && c->start + c->size > g->base) {
        c->readers.fetch_add(1, std::memory_order_relaxed);
        g->chunks.push_back(c);
      }
    segments_.push_back(g);
    ++next_segment_;
    runner_.run([sh = shared_, g] { run_segment(sh, g); });
  }
  // Bytes neither the stream nor a segment still to come needs.
  const uint64_t next_base = window_before(parse_start(next_segment_ * seg), ws);
  const uint64_t keep = std::min(served_, next_base);
  while (chunks_.size() > 1 && chunks_.front()->start + chunks_.front()->size <= keep) {
    if (spare_chunks_.size() < 2) spare_chunks_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
  }
}

ReadChunk& SearchAhead::chunk_to_fill() {
  if (!chunks_.empty() && ReadChunk::capacity - chunks_.back()->size >= io_half)
    return *chunks_.back();
  std::shared_ptr<ReadChunk> c;
  for (auto it = spare_chunks_.begin(); it != spare_chunks_.end(); ++it) {
    if ((*it)->readers.load(std::memory_order_acquire) == 0) {
      c = std::move(*it);
      spare_chunks_.erase(it);
      break;
    }
  }
  if (c == nullptr) c = std::make_shared<ReadChunk>();
  c->start = read_total_;
  c->size = 0;
  chunks_.push_back(std::move(c));
  return *chunks_.back();
}

void SearchAhead::copy_read(uint64_t from, uint8_t* to, size_t n) const {
  for (const std::shared_ptr<ReadChunk>& c : chunks_) {
    if (n == 0) break;
    if (from >= c->start + c->size) continue;
    const size_t k = std::min<size_t>(n, static_cast<size_t>(c->start + c->size - from));
    std::memcpy(to, c->bytes.get() + (from - c->start), k);
    to += k;
    from += k;
    n -= k;
  }
}

std::shared_ptr<AheadSegment> SearchAhead::fresh_segment() {
  for (auto it = spare_segments_.begin(); it != spare_segments_.end(); ++it) {
    // Free once its task has ended or will never run, and the task is gone.
    const int state = (*it)->state.load(std::memory_order_acquire);
    if ((state == segment_done || state == segment_dropped) && it->use_count() == 1) {
      std::shared_ptr<AheadSegment> g = std::move(*it);
      spare_segments_.erase(it);
      g->state.store(segment_queued, std::memory_order_relaxed);
      g->searches.clear();
      return g;
    }
  }
  return std::make_shared<AheadSegment>();
}

void SearchAhead::drop_at_hand() {
  segment_at_hand_ = nullptr;
  next_ = nullptr;
  span_ = 0;
}

void SearchAhead::drop_replay() {
  replay_segment_ = nullptr;
  token_next_ = token_last_ = nullptr;
  token_at_ = token_end_ = 0;
  token_bytes_ = {nullptr, 0};
}

bool SearchAhead::replay_elsewhere(uint32_t at, const RecordedToken*& next,
                                   const RecordedToken*& end, ReplayBytes& bytes) {
  if (diverged_) return false;
  const size_t index = at / segment_size_;
  if (index == replay_index_) return false;  // its selections end before `at`
  replay_index_ = index;
  drop_replay();
  AheadSegment* g = segment(index);
  if (g == nullptr || g->tokens.empty()) return false;
  replay_segment_ = g;
  token_next_ = g->tokens.data();
  token_last_ = token_next_ + g->tokens.size();
  token_at_ = static_cast<uint32_t>(g->tokens_at);
  token_end_ = static_cast<uint32_t>(g->tokens_end);
  token_bytes_ = {g->data.data(), static_cast<uint32_t>(g->base)};
  return at < token_end_ && replay_from(at, next, end, bytes);
}

AheadSegment* SearchAhead::segment(size_t index) {
  if (index < first_segment_ || index - first_segment_ >= segments_.size()) return nullptr;
  const std::shared_ptr<AheadSegment>& g = segments_[index - first_segment_];
  run_segment(shared_, g);  // when no thread has started it
  return state_after_running(g->state) == segment_done ? g.get() : nullptr;
}

bool SearchAhead::take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) {
  if (!diverged_) {
    AheadSegment* g = segment(at / segment_size_);
    if (g != nullptr && g != segment_at_hand_ && at - g->start < g->reached - g->start) {
      segment_at_hand_ = g;
      next_ = g->searches.data();
      start_ = static_cast<uint32_t>(g->start);
      span_ = static_cast<uint32_t>(g->reached - g->start);
      return take(at, kind, length, offset);
    }
  }
  ++missed_;
  return false;
}

}  // namespace ox2
