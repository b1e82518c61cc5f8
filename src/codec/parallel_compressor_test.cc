// The member compressed with its blocks encoded on other threads against the same member
// compressed alone: the same bytes, progress text, CRC and counts, for every level, thread
// count, bound on the blocks in flight and buffer size, and the same end on a failing write.
#include "codec/parallel_compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec_io.h"
#include "codec/compressor.h"
#include "codec/compressor_state.h"
#include "codec/search_ahead.h"
#include "support/codec_events.h"
#include "support/compress_fixture.h"
#include "support/corpus.h"
#include "support/sanitizers.h"
#include "support/thread_task_runner.h"

namespace ox2::test {
namespace {

// Threads that run tasks newest first, so that blocks finish out of order and the joins are
// tested; with `threads` 0 no task ever runs until the runner ends, and the member's own
// thread encodes every block.
class TestRunner final : public TaskRunner {
 public:
  explicit TestRunner(int threads) : threads_(threads, ThreadTaskRunner::Order::newest_first) {}
  void run(std::function<void()> task) override { threads_.run(std::move(task)); }
  int threads() const override { return threads_.threads(); }

 private:
  ThreadTaskRunner threads_;
};

// A sink that takes `budget` bytes and then refuses (all of a write, or the part that does
// not fit), optionally forgiving short writes as the standard output does.
class LimitedSink final : public ByteSink {
 public:
  LimitedSink(size_t budget, bool forgiving) : budget_(budget), forgiving_(forgiving) {}
  size_t write(const uint8_t* data, size_t count) override {
    const size_t n = count < budget_ ? count : budget_;
    taken.append(reinterpret_cast<const char*>(data), n);
    budget_ -= n;
    return n;
  }
  bool forgives_short_writes() const override { return forgiving_; }
  std::string taken;

 private:
  size_t budget_;
  bool forgiving_;
};

struct Member {
  std::string bytes;
  std::string console;
  CompressResult result{};
};

using CompressCall =
    std::function<CompressResult(Compressor&, ByteSource&, ByteSink&, uint32_t, CodecEvents&)>;

// One member from memory through `call`, with a compressor of `sizes`. `claimed` is the size
// the caller believes (the input may end sooner).
Member run_member(const std::string& input, const CompressorSizes& sizes, ByteSink* sink,
                  int64_t claimed, const CompressCall& call) {
  std::unique_ptr<Compressor> c = make_compressor(sizes);
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return {};
  MemorySource source({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  std::vector<uint8_t> out;
  MemorySink memory(out);
  ConsoleText console;
  Member r;
  const uint32_t size = static_cast<uint32_t>(claimed < 0 ? input.size() : claimed);
  r.result = call(*c, source, sink != nullptr ? *sink : memory, size, console);
  r.bytes.assign(out.begin(), out.end());
  r.console = console.text;
  return r;
}

// One member; `runner` nullptr is the one-thread compressor.
Member compress_member(const std::string& input, int16_t level, TaskRunner* runner, size_t in_flight = 0,
        const CompressorSizes& sizes = start_compressor_sizes, ByteSink* sink = nullptr,
        int64_t claimed = -1, size_t segment_size = 0) {
  return run_member(input, sizes, sink, claimed,
                    [&](Compressor& c, ByteSource& source, ByteSink& out, uint32_t size,
                        CodecEvents& events) {
                      return compress_in_parallel(c, runner, source, &out, size, level, true,
                                                  &events, in_flight, segment_size);
                    });
}

void expect_same(const Member& alone, const Member& parallel) {
  EXPECT_TRUE(parallel.bytes == alone.bytes) << "sizes " << alone.bytes.size() << " and "
                                             << parallel.bytes.size();
  EXPECT_EQ(parallel.console, alone.console);
  EXPECT_EQ(parallel.result.status, alone.result.status);
  EXPECT_EQ(parallel.result.crc, alone.result.crc);
  EXPECT_EQ(parallel.result.bytes_read, alone.result.bytes_read);
  EXPECT_EQ(parallel.result.packed_count, alone.result.packed_count);
}

// Several megabytes of unlike parts, so that blocks of literals, of long matches and of
// both meet, and large members' small first block comes before them.
std::string mix() {
  std::string s = text_like(900000, 5) + random_bytes(300000, 6) + repetitive(700000, 7) +
                  unique_trigrams(60000) + corpus_file("kppkn.gtb") + corpus_file("html_x_4") +
                  text_like(400000, 8) + std::string(300000, 'a') + random_bytes(1000, 9);
  return s;
}

// Under a sanitizer every access is checked and the threads take turns: smaller inputs keep
// the same joins and orders within its time.
constexpr size_t shrink = sanitized ? 4 : 1;

// -q3, -q2, the default, -+, -++, and -+ counts where the search limit is 32768 and where it
// wraps to 0 (and is taken as 1).
const int16_t levels[] = {-3, -2, 0, 1, 2, 32, 64};

class ParallelCompressorLevels : public ::testing::TestWithParam<int16_t> {};

TEST_P(ParallelCompressorLevels, CorpusAndMixAtEveryThreadCount) {
  const int16_t level = GetParam();
  std::vector<std::string> inputs;
  if (level != 32 && !sanitized) {
    for (const std::string& path : corpus_paths())
      inputs.push_back(corpus_file(path.substr(path.find_last_of('/') + 1)));
    inputs.push_back(mix());
  } else if (level != 32) {
    for (const char* name : {"alice29.txt", "fireworks.jpeg", "html", "kppkn.gtb"})
      inputs.push_back(corpus_file(name));
    inputs.push_back(mix().substr(0, 600000));
  } else {
    // The widest search is slow: one file and a slice of the mix.
    inputs.push_back(corpus_file("alice29.txt"));
    inputs.push_back(mix().substr(800000, 600000));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const Member alone = compress_member(inputs[i], level, nullptr);
    for (int threads : {1, 2, 3, 16}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      TestRunner runner(threads);
      expect_same(alone, compress_member(inputs[i], level, &runner));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ParallelCompressorLevels, ::testing::ValuesIn(levels));

// One or two blocks in flight, no thread that takes a task, and the buffer sizes the memory
// retries leave (a haf_buffer of 2048 bytes closes a block every few hundred tokens).
TEST(ParallelCompressor, FewBlocksInFlightAndReducedBuffers) {
  const std::string input = mix().substr(0, 1500000 / shrink);
  const CompressorSizes reduced[] = {start_compressor_sizes,
                                     {16365, 4096, 15360},
                                     {2045, 512, 2048}};
  for (const CompressorSizes& sizes : reduced) {
    for (int16_t level : {int16_t{0}, int16_t{2}}) {
      SCOPED_TRACE("haf " + std::to_string(sizes.haf_size) + " level " + std::to_string(level));
      const Member alone = compress_member(input, level, nullptr, 0, sizes);
      for (int threads : {0, 3}) {
        for (size_t in_flight : {1, 2, 7}) {
          SCOPED_TRACE("threads " + std::to_string(threads) + " in flight " +
                       std::to_string(in_flight));
          TestRunner runner(threads);
          expect_same(alone, compress_member(input, level, &runner, in_flight, sizes));
        }
      }
    }
  }
}

// A source shorter than the size claimed, and members empty or shorter than a block.
TEST(ParallelCompressor, ShortSourcesAndSmallMembers) {
  const std::string text = text_like(300000, 11);
  struct Case {
    std::string input;
    int64_t claimed;
  };
  const Case cases[] = {{text, 1000000}, {text.substr(0, 100000), 100001}, {"", -1},
                        {"a", -1},       {text.substr(0, 23999), -1},     {text.substr(0, 24000), -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE("size " + std::to_string(k.input.size()));
    const Member alone = compress_member(k.input, 0, nullptr, 0, start_compressor_sizes, nullptr, k.claimed);
    TestRunner runner(3);
    expect_same(alone,
                compress_member(k.input, 0, &runner, 2, start_compressor_sizes, nullptr, k.claimed));
  }
}

// A sink that refuses bytes part way through the member: the same bytes taken, status, CRC,
// counts and progress as the one thread, which stops at the block where the write failed;
// a sink that forgives short writes of full buffers goes on to the member's end.
TEST(ParallelCompressor, FailingWritesEndAsTheOneThreadEnds) {
  const std::string input = mix().substr(0, 2000000 / shrink);
  for (bool forgiving : {false, true}) {
    for (size_t budget : {size_t{0}, size_t{100}, size_t{16384}, size_t{16385}, size_t{200000},
                          size_t{700001}}) {
      SCOPED_TRACE("budget " + std::to_string(budget) + (forgiving ? " forgiving" : ""));
      LimitedSink one(budget, forgiving);
      const Member alone = compress_member(input, 0, nullptr, 0, start_compressor_sizes, &one);
      for (size_t in_flight : {1, 8}) {
        TestRunner runner(3);
        LimitedSink many(budget, forgiving);
        const Member parallel = compress_member(input, 0, &runner, in_flight, start_compressor_sizes, &many);
        expect_same(alone, parallel);
        EXPECT_TRUE(many.taken == one.taken);
      }
    }
  }
}

// Runs every task at once on the thread that hands it over: every segment's searches are
// there before the parse reaches it. It tells the searches the thread count given, which
// decides how many alternatives a segment's parse follows.
class InlineRunner final : public TaskRunner {
 public:
  explicit InlineRunner(int threads) : threads_(threads) {}
  void run(std::function<void()> task) override { task(); }
  int threads() const override { return threads_; }

 private:
  int threads_;
};

// The one-thread compressor with the searches found ahead in segments of `segment_size`
// bytes, as for `threads` threads; `taken` receives how many of its searches and selections it
// took from them, and `missed` (when given) how many searches it asked for and made itself.
Member compress_with_searches_ahead(const std::string& input, int16_t level, size_t segment_size,
                                    uint64_t& taken, int64_t claimed = -1,
                                    const CompressorSizes& sizes = start_compressor_sizes,
                                    uint64_t* missed = nullptr, int threads = 1,
                                    uint64_t* replayed = nullptr) {
  return run_member(input, sizes, nullptr, claimed,
                    [&](Compressor& c, ByteSource& source, ByteSink& out, uint32_t size,
                        CodecEvents& events) {
                      InlineRunner runner(threads);
                      SearchAhead ahead(c.sizes(), level, source, runner, size, segment_size, 3);
                      state_of(c).searched_ahead = &ahead;
                      const CompressResult r = compress(c, ahead, &out, size, level, true, &events);
                      state_of(c).searched_ahead = nullptr;
                      taken = ahead.taken() + ahead.replayed();
                      if (missed != nullptr) *missed = ahead.missed();
                      if (replayed != nullptr) *replayed = ahead.replayed();
                      return r;
                    });
}

// Long runs of one text repeated with a byte changed here and there after a window of noise:
// the two-ahead search's matches reach the longest length, where its last compared byte is the
// window's byte of a window earlier, not yet overwritten, and candidates part on it.
std::string stale_byte_meeting() {
  std::string s = random_bytes(40000, 21);
  const std::string unit = random_bytes(300, 22);
  std::string noise = random_bytes(4000, 23);
  for (int i = 0; i < 400; ++i) {
    std::string u = unit;
    u[static_cast<size_t>(i * 37) % u.size()] = noise[static_cast<size_t>(i)];
    s += u;
    if (i % 50 == 49) s += noise.substr(static_cast<size_t>(i), 300);
  }
  return s + s.substr(0, 40000);
}

// The searches found ahead stand for the match finder's own: with every segment's searches at
// hand the parse takes many of them and writes the one-thread stream, for segments small
// enough that most searches lie near a segment's start, and across the window's end.
TEST_P(ParallelCompressorLevels, SearchesFoundAheadGiveTheOneThreadStream) {
  const int16_t level = GetParam();
  std::vector<std::string> inputs = {stale_byte_meeting(), corpus_file("alice29.txt")};
  if (level != 32) {
    inputs.push_back(mix().substr(0, 1200000 / shrink));
    inputs.push_back(corpus_file("kppkn.gtb"));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Member alone = compress_member(inputs[i], level, nullptr);
    for (size_t segment : {size_t{700}, size_t{4096}, size_t{33000}, size_t{100000}}) {
      SCOPED_TRACE("input " + std::to_string(i) + " segment " + std::to_string(segment));
      uint64_t taken = 0;
      expect_same(alone, compress_with_searches_ahead(inputs[i], level, segment, taken));
      EXPECT_GT(taken, inputs[i].size() / 500);
    }
  }
}

// The same through the runner's threads, with segments crossed every few thousand bytes.
TEST_P(ParallelCompressorLevels, SearchesFoundAheadOnThreads) {
  const int16_t level = GetParam();
  const std::string input = level != 32 ? mix().substr(0, 900000 / shrink) : stale_byte_meeting();
  const Member alone = compress_member(input, level, nullptr);
  for (int threads : {1, 2, 3, 16}) {
    for (size_t segment : {size_t{5000}, size_t{65536}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " segment " + std::to_string(segment));
      TestRunner runner(threads);
      expect_same(alone, compress_member(input, level, &runner, 0, start_compressor_sizes,
                                         nullptr, -1, segment));
    }
  }
}

// The reduced buffers of the memory retries (a smaller window and fewer buckets), a source
// shorter than the size claimed, and one that ends inside the first segment.
TEST(ParallelCompressor, SearchesFoundAheadWithReducedBuffersAndShortSources) {
  const std::string input = mix().substr(0, 600000 / shrink);
  const CompressorSizes reduced[] = {{16365, 4096, 15360}, {2045, 512, 2048}};
  for (const CompressorSizes& sizes : reduced) {
    for (int16_t level : {int16_t{0}, int16_t{2}}) {
      SCOPED_TRACE("window " + std::to_string(sizes.window_size) + " level " +
                   std::to_string(level));
      const Member alone = compress_member(input, level, nullptr, 0, sizes);
      uint64_t taken = 0;
      expect_same(alone, compress_with_searches_ahead(input, level, 3000, taken, -1, sizes));
      EXPECT_GT(taken, 0u);
    }
  }
  for (int64_t claimed : {int64_t{1000000}, int64_t{599999}, int64_t{700}}) {
    SCOPED_TRACE("claimed " + std::to_string(claimed));
    const Member alone = compress_member(input, 0, nullptr, 0, start_compressor_sizes, nullptr, claimed);
    uint64_t taken = 0;
    expect_same(alone, compress_with_searches_ahead(input, 0, 5000, taken, claimed));
  }
}

// The searches found ahead with some left out: every search at the positions `burst` bytes
// long that start every `period` bytes is answered by the member's own match finder, which
// the parse has not kept since its last such search.
class RecordsWithGaps final : public SearchRecords {
 public:
  RecordsWithGaps(SearchRecords& found, uint32_t period, uint32_t burst)
      : found_(found), period_(period), burst_(burst) {}
  [[nodiscard]] uint64_t left_out() const { return left_out_; }

 protected:
  bool take_elsewhere(uint32_t at, unsigned kind, int& length, unsigned& offset) override {
    if (at % period_ < burst_) {
      ++left_out_;
      return false;
    }
    return found_.take(at, kind, length, offset);
  }

 private:
  SearchRecords& found_;
  uint32_t period_;
  uint32_t burst_;
  uint64_t left_out_ = 0;
};

// The match finder brought up to date where a search was not found ahead: caught up over the
// positions since it last stood somewhere when they are still live, rebuilt from the window
// when they lie further back, and then taken as it is for every search at the same position.
// The stream is the one thread's, also where the two-ahead search meets the stale byte.
TEST(ParallelCompressor, SearchesNotFoundAheadAreMadeOnTheMatchFinderBroughtUpToDate) {
  struct Case {
    const char* name;
    int input;  // 0: the mix, 1: the stale byte's meeting
    int16_t level;
    CompressorSizes sizes;
    uint32_t period;
    uint32_t burst;
  };
  const CompressorSizes small = {2045, 512, 2048};
  const Case cases[] = {
      {"close gaps: caught up", 0, 0, start_compressor_sizes, 97, 1},
      {"bursts: caught up, then taken as it is", 0, 2, start_compressor_sizes, 5000, 300},
      {"gaps beyond the live window: rebuilt", 0, 0, start_compressor_sizes, 70001, 20},
      {"small window: both", 0, 2, small, 1500, 3},
      {"small window, every search left out", 0, 0, small, 1, 1},
      {"stale byte, caught up", 1, 2, start_compressor_sizes, 131, 2},
      {"stale byte, rebuilt", 1, 1, start_compressor_sizes, 40000, 5000},
  };
  const std::string inputs[] = {mix().substr(0, 700000 / shrink), stale_byte_meeting()};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string& input = inputs[k.input];
    const Member alone = compress_member(input, k.level, nullptr, 0, k.sizes);
    uint64_t left_out = 0;
    const Member gaps = run_member(
        input, k.sizes, nullptr, -1,
        [&](Compressor& c, ByteSource& source, ByteSink& out, uint32_t size, CodecEvents& events) {
          InlineRunner runner(1);
          SearchAhead ahead(c.sizes(), k.level, source, runner, size, 4096, 3);
          RecordsWithGaps records(ahead, k.period, k.burst);
          state_of(c).searched_ahead = &records;
          const CompressResult r = compress(c, ahead, &out, size, k.level, true, &events);
          state_of(c).searched_ahead = nullptr;
          left_out = records.left_out();
          return r;
        });
    expect_same(alone, gaps);
    EXPECT_GT(left_out, 0u);
  }
}

// Where the parse's decisions part from those of a segment's own parse (which guesses the
// block statistics its length-3 and length-4 tests read), it stands at positions the
// segment's parse stepped over: searched there too, or made on the member's match finder.
TEST_P(ParallelCompressorLevels, DecisionsThatPartFromTheSegmentsParse) {
  const int16_t level = GetParam();
  // Short matches among literals whose counts swing from one part to the next: the block
  // statistics a segment's parse starts from are far from the member's.
  std::string input;
  for (int part = 0; part < (level == 32 ? 3 : 12); ++part)
    input += part % 2 == 0 ? text_like(30000, 40 + part) : unique_trigrams(20000) + random_bytes(3000, 60 + part);
  const Member alone = compress_member(input, level, nullptr);
  for (size_t segment : {size_t{700}, size_t{10000}}) {
    SCOPED_TRACE("segment " + std::to_string(segment));
    uint64_t taken = 0;
    expect_same(alone, compress_with_searches_ahead(input, level, segment, taken));
    EXPECT_GT(taken, input.size() / 50);
  }
}

// The member's parse takes a segment's selections as they stand wherever it stands as that
// parse stood with nothing pending, as long as their weighings come out alike on its own
// block statistics, and makes the first that does not itself: on statistics that swing from
// part to part, most selections are taken and many weighings still come out otherwise.
TEST_P(ParallelCompressorLevels, SelectionsWorkedOutAheadAreTakenWhileTheirWeighingsHold) {
  const int16_t level = GetParam();
  std::string input;
  for (int part = 0; part < 6; ++part)
    input += part % 2 == 0 ? text_like(30000, 70 + part) : unique_trigrams(20000) + random_bytes(3000, 80 + part);
  const Member alone = compress_member(input, level, nullptr);
  uint64_t taken = 0, missed = 0, replayed = 0;
  expect_same(alone, compress_with_searches_ahead(input, level, 10000, taken, -1,
                                                  start_compressor_sizes, &missed, 1, &replayed));
  EXPECT_GT(replayed, input.size() / 20);
  EXPECT_GT(taken - replayed, input.size() / 2000) << "searches the member's parse took";
}

// Where the member's parse decides otherwise than the segment's (its literal counts are not
// the segment's guess, so a short match wins or loses against its literals elsewhere), it
// still finds nearly every search it asks for, the look-ahead's included: with many threads
// the segment's task follows the parse each weighing turned round would lead to, and each
// search missed costs the member's thread the catching up of its match finder.
TEST(ParallelCompressor, FewSearchesMissedWhereTheDecisionsPart) {
  const std::string input = corpus_file("lcet10.txt");
  struct Case {
    int16_t level;
    uint64_t taken_per_miss;  // at least
  };
  for (const Case& c : {Case{0, 5000}, Case{1, 300}, Case{64, 300}}) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    uint64_t taken = 0, missed = 0;
    expect_same(compress_member(input, c.level, nullptr),
                compress_with_searches_ahead(input, c.level, 65536, taken, -1,
                                             start_compressor_sizes, &missed, 16));
    EXPECT_LT(missed * c.taken_per_miss, taken) << missed << " missed of " << taken;
  }
}

// A source that hands out at most `piece` bytes a read and, at its `gap`-th read, nothing
// (a read that failed), then goes on with the rest.
class UnevenSource final : public ByteSource {
 public:
  UnevenSource(const std::string& bytes, size_t piece, int gap)
      : rest_(bytes), piece_(piece), gap_(gap) {}
  size_t read(uint8_t* buffer, size_t count) override {
    if (++reads_ == gap_) return 0;
    const size_t n = std::min({count, piece_, rest_.size() - at_});
    std::memcpy(buffer, rest_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& rest_;
  size_t piece_;
  int gap_;
  int reads_ = 0;
  size_t at_ = 0;
};

// Reads that give less than asked, and a read that gives nothing in the middle of the member
// after which the source goes on: the stream takes the bytes that come after it as the one
// thread takes them, and the searches found ahead (over an input that had ended there) are
// no longer taken.
TEST(ParallelCompressor, SearchesFoundAheadOverUnevenReads) {
  const std::string input = mix().substr(0, 800000 / shrink);
  struct Case {
    size_t piece;
    int gap;
  };
  for (const Case& k : {Case{16384, 0}, Case{5000, 0}, Case{16384, 7}, Case{3001, 40}}) {
    SCOPED_TRACE("piece " + std::to_string(k.piece) + " gap " + std::to_string(k.gap));
    const auto call = [&](TaskRunner* runner) {
      return [&k, &input, runner](Compressor& c, ByteSource&, ByteSink& out, uint32_t size,
                                  CodecEvents& events) {
        UnevenSource source(input, k.piece, k.gap);
        return compress_in_parallel(c, runner, source, &out, size, 2, true, &events, 0, 4096);
      };
    };
    const Member alone = run_member(input, start_compressor_sizes, nullptr, -1, call(nullptr));
    for (int threads : {1, 3}) {
      TestRunner runner(threads);
      expect_same(alone, run_member(input, start_compressor_sizes, nullptr, -1, call(&runner)));
    }
  }
}

}  // namespace
}  // namespace ox2::test
