#include "codec/search_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "codec/block_encoder.h"
#include "codec/encode_loop.h"
#include "codec/match_finder.h"
#include "codec/stream.h"

namespace ox2 {

namespace {

enum SegmentState : int { segment_queued, segment_running, segment_done, segment_dropped };

constexpr uint64_t no_end = UINT64_MAX;

}  // namespace

// A segment's bytes and the searches its parse made. Set by the member's thread before its
// task is run; the records belong to the task until the state says done.
struct AheadSegment {
  std::atomic<int> state{segment_queued};
  uint64_t start = 0;       // the segment's first position in the member
  uint64_t base = 0;        // the member position of data[0]
  std::vector<uint8_t> data;
  uint64_t input_end = no_end;  // where the member's bytes end, when it lies within data
  uint64_t parse_end = 0;       // the segment's parse stops at the first token from here
  std::vector<SearchRecord> records;
  size_t cursor = 0;  // the member's thread's: the next record it may ask for
};

// What the tasks share with the member's thread, and keep after it is gone: the parse's
// settings and the compressors the tasks rebuild their match finders in.
struct AheadShared {
  CompressorSizes sizes{};
  uint16_t search_limit = 0;
  bool look_ahead = false;
  bool look_two_ahead = false;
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

class Recorder final : public SearchLog {
 public:
  explicit Recorder(std::vector<SearchRecord>& records) : records_(records) {}
  void searched(unsigned kind, int length, unsigned offset) override {
    records_.push_back({rel * 4 + kind, static_cast<uint16_t>(length != 0 ? offset : 0),
                        static_cast<uint16_t>(length)});
  }
  uint32_t rel = 0;  // the parse's position, from the segment's start

 private:
  std::vector<SearchRecord>& records_;
};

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

// The window as the member's parse has it while it stands at `start`: every position holds
// the last member byte written there before start + 256 (and before the member's end), the
// mirror repeats the first 256; then every position still live is inserted, in order.
void rebuild_match_finder(const AheadSegment& g, MatchFinderState& ms, MatchFinder& m) {
  const unsigned ws = ms.window_size;
  const unsigned cap = ws - window_mirror;
  uint8_t* const window = ms.tables.window;
  std::memset(window, 0, window_bytes);
  const uint64_t lim = std::min<uint64_t>(g.start + window_mirror, g.input_end);
  for (unsigned i = 0; i < ws && i < lim; ++i)
    window[i] = g.data[i + (lim - 1 - i) / ws * ws - g.base];
  std::memcpy(window + ws, window, window_mirror);
  reset_match_finder(ms);
  m = match_finder_state(ms);
  for (uint64_t c = g.start > cap ? g.start - cap : 0; c < g.start; ++c)
    insert_position(m, static_cast<unsigned>(c % ws));
  m.insert_count = static_cast<unsigned>(std::min<uint64_t>(g.start, cap));
}

// The segment's own parse, from its start to parse_end, stepping as the member's parse steps.
void parse_segment(const AheadShared& sh, AheadSegment& g, Compressor& wc) {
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
  unsigned p = static_cast<unsigned>(g.start % ws);
  unsigned w = static_cast<unsigned>((g.start + window_mirror) % ws);
  uint64_t next_in = g.start + window_mirror;
  int lookahead = static_cast<int>(std::min<uint64_t>(window_mirror, g.input_end - g.start));
  ParseState s{0, 0, {0, 0}, {0, 0}};
  Recorder log(g.records);
  for (uint64_t at = g.start; at < g.parse_end && lookahead > 0;) {
    m.last_inserted = p == 0 ? ws - 1 : p - 1;
    const Keys keys = keys_at(m, p);
    log.rel = static_cast<uint32_t>(at - g.start);
    select_logged(m, t, s, p, keys, sh.look_ahead, sh.look_two_ahead, log);
    insert_position(m, p, keys);
    int len = s.length < lookahead ? s.length : lookahead;
    if (len < 3) len = 1;
    guess.put(t, len, window[p], limit);
    for (int i = 0; i < len; ++i) {
      retire_position(m, w);
      if (next_in < g.input_end) {
        const uint8_t b = g.data[next_in - g.base];
        window[w] = b;
        if (w < window_mirror) window[w + ws] = b;
      } else {
        --lookahead;
      }
      ++next_in;
      if (++w == ws) w = 0;
      if (++p == ws) p = 0;
      if (i + 1 < len) insert_position(m, p);
    }
    at += static_cast<uint64_t>(len);
  }
}

void run_segment(const std::shared_ptr<AheadShared>& sh, const std::shared_ptr<AheadSegment>& g) {
  int expected = segment_queued;
  if (!g->state.compare_exchange_strong(expected, segment_running)) return;
  std::unique_ptr<Compressor> wc = sh->borrow();
  if (wc != nullptr) {
    parse_segment(*sh, *g, *wc);
    sh->give_back(std::move(wc));
  } else {
    g->records.clear();  // no memory: nothing found ahead
  }
  g->state.store(segment_done, std::memory_order_release);
}

}  // namespace

SearchAhead::SearchAhead(const Compressor& c, int16_t method_level, ByteSource& source,
                         TaskRunner& runner, uint32_t size, size_t segment_size, size_t in_flight)
    : source_(source),
      runner_(runner),
      shared_(std::make_shared<AheadShared>()),
      limit_left_(size),
      segment_size_(segment_size),
      overrun_(std::min<size_t>(segment_size, 4096)),
      in_flight_(std::max<size_t>(in_flight, 1)) {
  shared_->sizes = {c.match.window_size, c.match.hash_size, c.blocks.haf_size};
  shared_->search_limit = search_limit_for(method_level);
  shared_->look_ahead = method_level >= 0;
  shared_->look_two_ahead = shared_->search_limit > 300;
  if (limit_left_ <= 0) ended_ = true;
}

SearchAhead::~SearchAhead() {
  for (auto& g : segments_) {
    int expected = segment_queued;
    (void)g->state.compare_exchange_strong(expected, segment_dropped);
  }
}

void SearchAhead::read_ahead() {
  const uint64_t target = served_ + in_flight_ * segment_size_ + overrun_ + 2 * io_half;
  while (!ended_ && (read_total_ < target || pieces_.empty())) {
    const size_t at = bytes_.size();
    bytes_.resize(at + io_half);
    const size_t n = source_.read(bytes_.data() + at, io_half);
    bytes_.resize(at + n);
    pieces_.push_back(n);
    read_total_ += n;
    limit_left_ -= static_cast<int64_t>(n);
    if (n == 0 || limit_left_ <= 0) ended_ = true;
  }
}

size_t SearchAhead::read(uint8_t* buffer, size_t count) {
  if (count == io_half) read_ahead();
  if (pieces_.empty()) {
    // Past the end the segments were given (or asked otherwise than the stream asks): from
    // here the source is read as it comes, and bytes it still gives make the searches found
    // ahead unusable.
    ended_ = true;
    const size_t n = source_.read(buffer, count);
    if (n != 0) {
      diverged_ = true;
      drop_at_hand();
    }
    return n;
  }
  const size_t n = pieces_.front();
  pieces_.pop_front();
  if (n != 0) std::memcpy(buffer, bytes_.data() + (served_ - bytes_start_), n);
  served_ += n;
  start_segments();
  return n;
}

void SearchAhead::start_segments() {
  const uint64_t seg = segment_size_;
  // The parse stands at least this far: its window has reached what it was last handed.
  const uint64_t passed = served_ > io_half + 2 * window_mirror ? served_ - io_half - 2 * window_mirror : 0;
  const auto behind = [&](uint64_t index) { return index * seg + seg + overrun_ <= passed; };
  while (!segments_.empty() && behind(first_segment_)) {
    int expected = segment_queued;
    (void)segments_.front()->state.compare_exchange_strong(expected, segment_dropped);
    if (segments_.front().get() == at_hand_) drop_at_hand();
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
    // Its parse's last token starts before `reach` and may run 255 bytes past it, each step
    // writing the byte 256 ahead.
    const uint64_t reach = start + seg + overrun_;
    if (!ended_ && read_total_ < reach + 2 * window_mirror) break;
    auto g = std::make_shared<AheadSegment>();
    g->start = start;
    g->base = start > ws ? start - ws : 0;
    const uint64_t data_end = ended_ ? read_total_ : reach + 2 * window_mirror;
    g->input_end = ended_ ? read_total_ : no_end;
    g->parse_end = std::min(reach, data_end);
    g->data.assign(bytes_.begin() + static_cast<ptrdiff_t>(g->base - bytes_start_),
                   bytes_.begin() + static_cast<ptrdiff_t>(data_end - bytes_start_));
    g->records.reserve(static_cast<size_t>(seg + overrun_) / 2);
    segments_.push_back(g);
    ++next_segment_;
    runner_.run([sh = shared_, g] { run_segment(sh, g); });
  }
  // Bytes neither the stream nor a segment still to come needs.
  const uint64_t next_base = next_segment_ * seg > ws ? next_segment_ * seg - ws : 0;
  const uint64_t keep = std::min(served_, next_base);
  if (keep > bytes_start_ + 4 * seg + (1u << 20)) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(keep - bytes_start_));
    bytes_start_ = keep;
  }
}

void SearchAhead::drop_at_hand() {
  at_hand_ = nullptr;
  next_ = end_ = nullptr;
  span_ = 0;
}

AheadSegment* SearchAhead::segment(size_t index) {
  if (index < first_segment_ || index - first_segment_ >= segments_.size()) return nullptr;
  AheadSegment* g = segments_[index - first_segment_].get();
  return g->state.load(std::memory_order_acquire) == segment_done ? g : nullptr;
}

bool SearchAhead::take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) {
  if (diverged_) return false;
  const size_t k = at / segment_size_;
  for (size_t i = k + 1; i-- > k - (k > 0 ? 1 : 0);) {
    AheadSegment* g = segment(i);
    if (g == nullptr || at < g->start || at >= g->parse_end || g == at_hand_) continue;
    if (i == k) {
      // From here on its records are at hand.
      if (at_hand_ != nullptr) at_hand_->cursor = static_cast<size_t>(next_ - at_hand_->records.data());
      at_hand_ = g;
      next_ = g->records.data() + g->cursor;
      end_ = g->records.data() + g->records.size();
      start_ = static_cast<uint32_t>(g->start);
      span_ = static_cast<uint32_t>(g->parse_end - g->start);
      return take(at, kind, length, offset);
    }
    const uint32_t key = static_cast<uint32_t>(at - g->start) * 4 + kind;
    const std::vector<SearchRecord>& r = g->records;
    size_t& c = g->cursor;
    while (c < r.size() && r[c].key < key) ++c;
    if (c < r.size() && r[c].key == key) {
      length = r[c].length;
      if (length != 0) offset = r[c].offset;
      ++taken_;
      return true;
    }
  }
  ++missed_;
  return false;
}

}  // namespace ox2
