// The fixed-capacity buffer: appends up to the capacity, the exact overflow report,
// and many workers appending at once without losing or doubling an item.
#include "water/unsafe_fixed_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <vector>

#include "engine/native_collections.h"
#include "tests/support/engine_fixture.h"

namespace voxelwater {
namespace {

using testing::EngineTest;

// A parallel-for job whose index i appends i to the buffer, one by one or, with
// inRuns, into slots that each batch of indices reserves at once.
struct AppendJob {
  // Held by value, yet appends reach the test's buffer, because the count and the elements are
  // reached through the shared header pointer.
  UnsafeFixedBuffer<int32_t> buffer;
  bool inRuns;

  static void Execute(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
    auto* job = static_cast<AppendJob*>(_record);
    int32_t begin = 0, end = 0;
    // Workers take batches until no range is left, so one call of Execute may handle several
    // batches or none.
    while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
      int32_t first = 0;
      // A refused reservation falls through to single appends. A batch too long for the remaining
      // room therefore still fills the last slots before AddThreadSafe reports the overflow.
      if (job->inRuns && TryReserveThreadSafe(job->buffer, end - begin, first)) {
        // Slots and items advance together. With begin 30, end 60 and first 90, item 30 goes to
        // slot 90 and item 59 to slot 119.
        for (int32_t i = begin; i < end; ++i) job->buffer.header->elements[first + i - begin] = i;
      } else {
        for (int32_t i = begin; i < end; ++i) AddThreadSafe(job->buffer, i);
      }
      begin = end = 0;
    }
  }
};

class UnsafeFixedBufferTest : public EngineTest {
 protected:
  engine::JobReport Append(UnsafeFixedBuffer<int32_t> _buffer, int32_t _items, int32_t _workers = 0,
                           bool _inRuns = false, int32_t _batchSize = 1) {
    AppendJob job{_buffer, _inRuns};
    return Engine().RunParallelFor(AppendJob::Execute, &job, sizeof(job), -1, _items, _batchSize, _workers);
  }
};

TEST_F(UnsafeFixedBufferTest, FillsToCapacityThenReportsTheSlotItWouldHaveTaken) {
  UnsafeFixedBuffer<int32_t> buffer = CreateFixedBuffer<int32_t>(4);
  // Presetting the count skips three slots without writing them, so only element 3 may be read
  // afterwards.
  buffer.header->count = 3;
  ASSERT_TRUE(Append(buffer, 1).succeeded);
  EXPECT_EQ(buffer.header->count, 4);
  EXPECT_EQ(buffer.header->elements[3], 0);
  engine::JobReport report = Append(buffer, 1);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.IndexOutOfRangeException");
  EXPECT_EQ(report.message, "Index 4 is outside the UnsafeFixedBuffer capacity 4");
  // The refused append must leave the count at the capacity. Were it to stay at 5, code that reads
  // up to the count would run past the elements.
  EXPECT_EQ(buffer.header->count, 4);
  buffer.header->count = 0;
  ASSERT_TRUE(Append(buffer, 1).succeeded);
  EXPECT_EQ(buffer.header->count, 1) << "after emptying, the first item goes to element 0";
  DisposeFixedBuffer(buffer);
}

TEST_F(UnsafeFixedBufferTest, ZeroAndNegativeCapacitiesRefuseEveryAppend) {
  struct Case {
    int32_t capacity;
    const char* message;
  };
  const Case cases[] = {{0, "Index 0 is outside the UnsafeFixedBuffer capacity 0"},
                        {-5, "Index 0 is outside the UnsafeFixedBuffer capacity -5"},
                        {INT_MIN, "Index 0 is outside the UnsafeFixedBuffer capacity -2147483648"}};
  for (const Case& c : cases) {
    UnsafeFixedBuffer<int32_t> buffer = CreateFixedBuffer<int32_t>(0);
    // The capacity belongs to the buffer value and not to the header, so it can be changed here
    // while the allocation keeps its zero elements. The comparison must be signed: read as
    // unsigned, -5 would be a huge capacity and the append would write out of bounds.
    buffer.capacity = c.capacity;
    engine::JobReport report = Append(buffer, 1);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(buffer.header->count, 0);
    DisposeFixedBuffer(buffer);
  }
}

TEST_F(UnsafeFixedBufferTest, ManyWorkersAppendEveryItemExactlyOnceAloneOrInRuns) {
  const int32_t items = 20000;
  for (bool inRuns : {false, true}) {
    // The capacity equals the item count, so a single slot claimed twice over would already
    // overflow and fail the job.
    UnsafeFixedBuffer<int32_t> buffer = CreateFixedBuffer<int32_t>(items);
    // Batches of 30 indices, each reserved at once.
    ASSERT_TRUE(Append(buffer, items, 0, inRuns, 30).succeeded);
    ASSERT_EQ(buffer.header->count, items);
    std::vector<int32_t> seen(items, 0);
    // Counts how often each value was stored. A matching total alone would not show one item
    // written twice while another was lost.
    for (int32_t i = 0; i < items; ++i) ++seen[static_cast<size_t>(buffer.header->elements[i])];
    for (int32_t i = 0; i < items; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "item " << i << " in runs " << inRuns;
    DisposeFixedBuffer(buffer);
  }
}

TEST_F(UnsafeFixedBufferTest, AReservationTakesAllItsSlotsOrNone) {
  struct Case {
    int32_t count;  ///< already in the buffer of capacity 10
    int32_t slots;  ///< reserved at once
    bool fits;
  };
  // The limit itself fits, 3 + 7 = 10, and one more does not, 3 + 8 = 11. A request for zero slots
  // succeeds, leaves the count at 4 and gives 4 as its first slot.
  const Case cases[] = {{3, 5, true}, {3, 7, true}, {3, 8, false}, {10, 1, false}, {4, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " + " << c.slots);
    UnsafeFixedBuffer<int32_t> buffer = CreateFixedBuffer<int32_t>(10);
    buffer.header->count = c.count;
    int32_t first = -1;
    EXPECT_EQ(TryReserveThreadSafe(buffer, c.slots, first), c.fits);
    EXPECT_EQ(buffer.header->count, c.fits ? c.count + c.slots : c.count);
    if (c.fits) {
      EXPECT_EQ(first, c.count);
    }
    DisposeFixedBuffer(buffer);
  }
}

TEST_F(UnsafeFixedBufferTest, AReservationIsGivenBackOnlyWhileNothingCameAfterIt) {
  UnsafeFixedBuffer<int32_t> buffer = CreateFixedBuffer<int32_t>(10);
  int32_t first = -1;
  ASSERT_TRUE(TryReserveThreadSafe(buffer, 4, first));
  // The reservation covers slots 0 to 3 and the count is still 4, its end, so the count can go
  // back to 0.
  EXPECT_TRUE(TryReturnReservation(buffer, first, 4));
  EXPECT_EQ(buffer.header->count, 0);
  ASSERT_TRUE(TryReserveThreadSafe(buffer, 4, first));
  ASSERT_TRUE(Append(buffer, 1).succeeded);
  // The append took slot 4 and raised the count to 5, past the end of the reservation. Going back
  // now would drop that item, so the return is refused and the four slots stay taken.
  EXPECT_FALSE(TryReturnReservation(buffer, first, 4));
  EXPECT_EQ(buffer.header->count, 5);
  EXPECT_EQ(RoomLeft(buffer), 5);
  DisposeFixedBuffer(buffer);
}

TEST_F(UnsafeFixedBufferTest, RacingForTheLastSlotStoresExactlyOne) {
  // Which worker wins can change from round to round, so the race is repeated.
  for (int round = 0; round < 50; ++round) {
    UnsafeFixedBuffer<int32_t> buffer = CreateFixedBuffer<int32_t>(1);
    // Neither item has the value -1, so a slot that was counted but never written would show up
    // below.
    buffer.header->elements[0] = -1;
    engine::JobReport report = Append(buffer, 2, 2);
    EXPECT_FALSE(report.succeeded);
    EXPECT_EQ(report.message, "Index 1 is outside the UnsafeFixedBuffer capacity 1");
    EXPECT_EQ(buffer.header->count, 1);
    // Either item may win, but the loser finds the count at 1 in both cases, which is why the
    // message can be checked exactly.
    EXPECT_TRUE(buffer.header->elements[0] == 0 || buffer.header->elements[0] == 1);
    DisposeFixedBuffer(buffer);
  }
}

TEST_F(UnsafeFixedBufferTest, CopiesOfTheValueShareOneCount) {
  UnsafeFixedBuffer<IncomingFlow> buffer = CreateFixedBuffer<IncomingFlow>(2);
  // Copies the header pointer and the capacity, not the elements. Only one of the two values may
  // be disposed.
  UnsafeFixedBuffer<IncomingFlow> copy = buffer;
  AddThreadSafe(copy, IncomingFlow{7, -3});
  EXPECT_EQ(BufferCount(buffer), 1);
  EXPECT_EQ(buffer.header->elements[0].voxelIndex, 7);
  EXPECT_EQ(buffer.header->elements[0].amount, -3);
  DisposeFixedBuffer(buffer);
}

}  // namespace
}  // namespace voxelwater
