// The ordered pipeline: slots come out in the order they went in, each with the console output
// of the producer before it and of its own job, wherever and whenever that job ran; the slots
// in flight stay within the bounds; with no workers a job runs when its slot is taken.
#include "base/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"

namespace ox2 {
namespace {

struct Slot : PipelineSlot {
  int id = -1;
  std::thread::id ran_on;
  bool ran = false;
};

struct PipelineTest : ::testing::Test {
  void SetUp() override { reset_console_state(); }
  void TearDown() override { reset_console_state(); }
};

// Every third job fails with a counted error and every job takes longer the earlier it is, so
// that with workers the later ones finish first: the console and the error count still come
// out slot by slot, the producer's lines before each slot's own.
TEST_F(PipelineTest, SlotsComeOutInOrderWithTheirConsoleAndFailuresInTheirTurn) {
  constexpr int count = 60;
  std::string expected_out, expected_err;
  for (int i = 0; i < count; ++i) {
    expected_out += "before " + std::to_string(i) + "\njob " + std::to_string(i) + "\n";
    if (i % 3 == 0) expected_err += "\ajob " + std::to_string(i) + " failed\n";
  }
  expected_out += "after all\n";
  for (int workers : {0, 1, 3, 16}) {
    SCOPED_TRACE(workers);
    reset_console_state();
    std::string err;
    const std::string out = test::capture_stdout([&] {
      err = test::capture_stderr([&] {
        WorkerPool pool(workers);
        OrderedPipeline<Slot> pipe(
            pool,
            [](Slot& s) {
              std::this_thread::sleep_for(std::chrono::microseconds(20 * (count - s.id)));
              out_text(("job " + std::to_string(s.id) + "\n").c_str());
              if (s.id % 3 == 0) note_error(("job " + std::to_string(s.id) + " failed").c_str());
            },
            PipelineBounds{.batch_jobs = 4, .batch_weight = 100});
        int errors_seen = 0;
        for (int i = 0; i < count; ++i) {
          pipe.filling().id = i;
          out_text(("before " + std::to_string(i) + "\n").c_str());
          pipe.hand_on(true, 1);
          while (pipe.over_bounds()) ADD_FAILURE() << "no bounds were set";
        }
        (void)pipe.filling();  // the producer prints into the last slot from here on
        out_text("after all\n");
        pipe.end();
        EXPECT_EQ(error_count, 0);  // nothing is counted before its turn
        for (int i = 0;; ++i) {
          std::unique_ptr<Slot> s = pipe.take();
          if (s->last) {
            EXPECT_EQ(i, count);
            break;
          }
          EXPECT_EQ(s->id, i);
          replay(s->console);
          if (i % 3 == 0) ++errors_seen;
          EXPECT_EQ(error_count, errors_seen);
        }
      });
    });
    EXPECT_EQ(out, expected_out);
    EXPECT_EQ(err, expected_err);
  }
}

// Without workers nothing runs ahead: a job runs on the taking thread when its slot is taken,
// and run_now() runs it (and the jobs gathered with it) at once.
TEST_F(PipelineTest, WithoutWorkersAJobRunsInPlaceWhenItsSlotIsTaken) {
  WorkerPool pool(0);
  std::vector<Slot*> order;
  OrderedPipeline<Slot> pipe(
      pool,
      [&](Slot& s) {
        s.ran = true;
        s.ran_on = std::this_thread::get_id();
      },
      PipelineBounds{.batch_jobs = 2, .batch_weight = 100});
  for (int i = 0; i < 5; ++i) {
    pipe.filling().id = i;
    pipe.hand_on(i != 2, 1);
  }
  pipe.end();
  Slot* fourth = nullptr;
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<Slot> s = pipe.take();
    EXPECT_EQ(s->id, i);
    EXPECT_EQ(s->ran, i != 2);
    if (s->ran) {
      EXPECT_EQ(s->ran_on, std::this_thread::get_id());
    }
    if (i == 2) {
      fourth = pipe.front();
      ASSERT_NE(fourth, nullptr);
      EXPECT_FALSE(fourth->ran);
      pipe.run_now(*fourth);
      EXPECT_TRUE(fourth->ran);
    }
  }
  EXPECT_TRUE(pipe.take()->last);
  EXPECT_TRUE(pipe.empty());
}

// Taken in turn, each slot as soon as it is handed on, nothing is held back: what the producer
// prints and what a job prints and counts reach the console as they are made, in the order
// they are made, with nothing left to replay; and over_bounds() asks for every slot in flight.
TEST_F(PipelineTest, InTurnEverythingGoesStraightToTheConsole) {
  std::string err;
  const std::string out = test::capture_stdout([&] {
    err = test::capture_stderr([&] {
      WorkerPool pool(0);
      OrderedPipeline<Slot> pipe(
          pool,
          [](Slot& s) {
            out_text(("job " + std::to_string(s.id) + "\n").c_str());
            note_error(("job " + std::to_string(s.id) + " failed").c_str());
          },
          PipelineBounds{.batch_jobs = 4, .batch_weight = 100, .in_turn = true});
      for (int i = 0; i < 3; ++i) {
        pipe.filling().id = i;
        out_text(("walk " + std::to_string(i) + "\n").c_str());
        EXPECT_EQ(console_recording(), nullptr);
        pipe.hand_on(i != 1, 1);
        EXPECT_TRUE(pipe.over_bounds());
        std::unique_ptr<Slot> s = pipe.take();
        EXPECT_EQ(s->id, i);
        EXPECT_TRUE(s->before.empty());
        EXPECT_TRUE(s->console.empty());
        EXPECT_EQ(error_count, i < 2 ? 1 : 2);  // counted in its turn, not on a replay
        EXPECT_FALSE(pipe.over_bounds());
        out_text(("took " + std::to_string(i) + "\n").c_str());
      }
      pipe.end();
      EXPECT_TRUE(pipe.take()->last);
    });
  });
  EXPECT_EQ(out, "walk 0\njob 0\ntook 0\nwalk 1\ntook 1\nwalk 2\njob 2\ntook 2\n");
  EXPECT_EQ(err, "\ajob 0 failed\n\ajob 2 failed\n");
}

// A producer on a thread of its own never has more slots in flight than the descriptors allow,
// nor more bytes than the bound: before the consumer takes slot i, at most the bound's number of
// slots after it have gone in.
TEST_F(PipelineTest, AWaitingProducerStaysWithinTheBounds) {
  struct Case {
    size_t descriptors, per_slot;
    uint64_t bytes_bound, bytes_each;
    int most_in_flight;
  };
  const Case cases[] = {
      {8, 2, UINT64_MAX, 1000, 4},  // by descriptors
      {1000, 1, 100, 40, 2},        // by bytes
      {6, 3, 50, 40, 1},            // both: a slot of 40 goes alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most_in_flight);
    WorkerPool pool(2);
    OrderedPipeline<Slot> pipe(pool, [](Slot&) {},
                               PipelineBounds{.descriptors = c.descriptors,
                                              .descriptors_per_slot = c.per_slot,
                                              .bytes = c.bytes_bound,
                                              .producer_waits = true});
    constexpr int count = 40;
    std::atomic<int> handed{0};
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) {
        Slot& s = pipe.filling();
        s.id = i;
        s.bytes = c.bytes_each;
        pipe.hand_on(i % 2 == 0, 1);
        ++handed;
      }
      pipe.end();
    });
    for (int i = 0; i < count; ++i) {
      // The producer is given time to run ahead as far as it may.
      for (int spin = 0; spin < 200 && handed < count; ++spin) std::this_thread::yield();
      EXPECT_LE(handed.load(), i + c.most_in_flight);
      EXPECT_EQ(pipe.take()->id, i);
    }
    EXPECT_TRUE(pipe.take()->last);
    producer.join();
  }
}

// On the consumer's thread the producer never waits: over_bounds() tells when to take, and a
// job that gives bytes back makes room.
TEST_F(PipelineTest, OverBoundsCountsWhatTheSlotsHoldAfterTheyAreSettled) {
  WorkerPool pool(0);
  OrderedPipeline<Slot> pipe(pool, [](Slot&) {},
                             PipelineBounds{.descriptors = 3, .bytes = 100});
  for (int i = 0; i < 3; ++i) {
    pipe.filling().bytes = 40;
    pipe.hand_on(true, 1);
  }
  EXPECT_TRUE(pipe.over_bounds());  // 120 bytes
  pipe.settle(*pipe.front(), 0);
  EXPECT_FALSE(pipe.over_bounds());  // 80 bytes, 3 slots
  pipe.filling().bytes = 0;
  pipe.hand_on(false);
  EXPECT_TRUE(pipe.over_bounds());  // 4 slots
  (void)pipe.take();
  EXPECT_FALSE(pipe.over_bounds());
}

// After a cancel nothing more goes in but the last slot, and a producer waiting for room goes
// on; what the producer printed before a dropped slot is not made.
TEST_F(PipelineTest, ACancelLetsTheProducerEndAndDropMakesNothing) {
  WorkerPool pool(1);
  OrderedPipeline<Slot> pipe(pool, [](Slot&) {},
                             PipelineBounds{.descriptors = 1, .producer_waits = true});
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      pipe.filling().id = i;
      out_text("walked\n");
      pipe.hand_on(true, 1);
    }
    pipe.end();
  });
  std::string out = test::capture_stdout([&] {
    EXPECT_EQ(pipe.take()->id, 0);
    pipe.cancel();
    for (;;) {
      std::unique_ptr<Slot> s = pipe.drop();
      if (s->last) break;
    }
    producer.join();
  });
  EXPECT_EQ(out, "walked\n");
}

}  // namespace
}  // namespace ox2
