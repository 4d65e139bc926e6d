// The job system as a library sees it: ranges handed out exactly once, a record
// copy and a thread index per worker, poisoned ignored pointers, and aborts that
// reach the scheduler, cancel the job and leave the engine working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/schedule_perturbation.h"
#include "tests/engine/engine_test.h"

namespace voxelwater::engine {
namespace {

// Runs small job functions on the engine's workers and checks, once the job has returned, what
// each of them saw. A job function gets its record as a raw pointer. Parallel-for jobs run on
// copies of that record, so their results leave through pointers in it to logs and atomics that
// the test owns. Range tests loop on getRange until it refuses, while abort tests leave the
// function through abortJob and read the outcome from the JobReport. The parameterised tests
// repeat this for several worker counts, and the plain EngineTest ones cover cancellation, single
// jobs and refused arguments.
const auto getRange = BoundService<GetWorkStealingRangeFn>(ServiceName::GetWorkStealingRange);
const auto abortJob = BoundService<AbortWithExceptionFn>(ServiceName::AbortWithException);
void* const Poison = reinterpret_cast<void*>(PoisonPattern);

// Every index: how often it was handed out; every range: whether it was well formed.
struct CoverageLog {
  // The full size is set here because atomics can be neither copied nor moved, so the vector could
  // not grow later. The counters start at zero.
  explicit CoverageLog(int32_t _length) : timesHandedOut(static_cast<size_t>(_length)) {}
  // Counts skipped indices (0) as well as repeated ones (2 or more). An empty log gives 0, which
  // is what a job of length 0 must show.
  int32_t IndicesNotHandedOutOnce() const {
    return static_cast<int32_t>(std::count_if(timesHandedOut.begin(), timesHandedOut.end(),
                                              [](const std::atomic<int32_t>& _n) { return _n != 1; }));
  }
  std::vector<std::atomic<int32_t>> timesHandedOut;
  std::atomic<int32_t> malformedRanges{0};
};

// The copies made for the workers share one log through the pointer, while threadIndex is the
// field whose offset RunCoverage passes to the engine.
struct CoverageRecord {
  CoverageLog* log;
  int32_t batchSize;
  int32_t idleJobIndex;  ///< this job index asks for no range at all
  int32_t threadIndex;
  uint64_t ignored;
};

void CoverIndices(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
  auto& record = *static_cast<CoverageRecord*>(_record);
  // Returning before the first getRange leaves this index's share untouched, so full coverage then
  // depends on the other workers taking it.
  if (_jobIndex == record.idleJobIndex) return;
  auto length = static_cast<int32_t>(record.log->timesHandedOut.size());
  int32_t begin = 0, end = 0;
  while (getRange(_ranges, _jobIndex, &begin, &end)) {
    // Tested before the counters are indexed, so a bad range is counted and not written outside
    // the vector. A short range is fine because the last batch may be smaller: length 1000 in
    // batches of 7 gives 142 full ones and a last one of 6.
    if (begin < 0 || begin >= end || end > length || end - begin > record.batchSize) {
      ++record.log->malformedRanges;
    } else {
      // The increment is atomic because an index wrongly handed to two workers may be counted by
      // both at the same moment, and neither count may be lost.
      for (int32_t i = begin; i < end; ++i) record.log->timesHandedOut[static_cast<size_t>(i)].fetch_add(1);
    }
    // Reset so that a call returning true without writing the bounds shows up as the empty range 0
    // to 0, which counts as malformed, and not as a repeat of the previous range.
    begin = end = 0;
  }
}

// The job length is taken from the log, so the two cannot disagree. The default idle index of -1
// matches no job index, which makes every participant ask for ranges.
JobReport RunCoverage(Engine& _engine, CoverageLog& _log, int32_t _batchSize, int32_t _workers = 0,
                      int32_t _idleJobIndex = -1) {
  CoverageRecord record{&_log, _batchSize, _idleJobIndex, -1, PoisonPattern};
  return _engine.RunParallelFor(&CoverIndices, &record, sizeof record, offsetof(CoverageRecord, threadIndex),
                                static_cast<int32_t>(_log.timesHandedOut.size()), _batchSize, _workers);
}

// What each job index saw when it was called.
struct WorkerCall {
  // Stays 0 for a job index that never ran, which is how a test tells an index that was not asked
  // for from one that ran.
  int32_t calls = 0;
  int32_t threadIndex = 0;
  const void* record = nullptr;
  void* unused0 = nullptr;
  void* unused1 = nullptr;
  std::thread::id thread;
};

struct WorkerRecord {
  std::vector<WorkerCall>* calls;
  uint64_t ignored;
  int32_t threadIndex;
};

void NoteWorker(void* _record, void* _unused0, void* _unused1, void*, int32_t _jobIndex) {
  auto& record = *static_cast<WorkerRecord*>(_record);
  // Each job index writes only its own element, so no lock is needed as long as an index runs
  // once. An index beyond the vector makes at() throw instead of writing past the end.
  WorkerCall& call = record.calls->at(static_cast<size_t>(_jobIndex));
  // The right side is built from the old count before the assignment, so a second run of the same
  // index leaves calls at 2 and does not hide behind the overwrite.
  call = {call.calls + 1, record.threadIndex, _record, _unused0, _unused1, std::this_thread::get_id()};
}

class JobSystemTest : public WorkerSweepTest {};

TEST_P(JobSystemTest, HandsOutEveryIndexExactlyOnceInBatches) {
  struct Case {
    int32_t length;
    int32_t batchSize;
    int32_t workers;
  };
  // Covers a job with nothing to hand out, a batch larger than the whole length, uneven last
  // batches (100003 is 1562 batches of 64 and one of 35), and a job limited to one worker.
  for (Case c : {Case{0, 1, 0}, {1, 1, 0}, {5, 64, 0}, {1000, 1, 0}, {1000, 7, 0}, {100003, 64, 0}, {1000, 3, 1}}) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << ", batch " << c.batchSize << ", workers "
                                      << c.workers);
    CoverageLog log(c.length);
    JobReport report = RunCoverage(engine, log, c.batchSize, c.workers);
    EXPECT_TRUE(report.succeeded);
    EXPECT_EQ(log.malformedRanges, 0);
    EXPECT_EQ(log.IndicesNotHandedOutOnce(), 0);
  }
}

TEST_P(JobSystemTest, TheShareOfAWorkerThatTakesNothingIsStolenByTheOthers) {
  if (GetParam() < 2) GTEST_SKIP() << "stealing needs a second worker";
  CoverageLog log(1000);
  // The last job index sits idle, so with two workers job index 0 alone has to reach all 1000
  // indices.
  EXPECT_TRUE(RunCoverage(engine, log, 5, 0, GetParam() - 1).succeeded);
  EXPECT_EQ(log.IndicesNotHandedOutOnce(), 0);
}

struct FirstRangeRecord {
  std::atomic<int32_t>* tookFirst;
  std::vector<std::pair<int32_t, int32_t>>* firstRanges;
  uint64_t ignored;
};

// No participant asks for a second range before all have their first, so none
// can have been stolen yet.
void NoteFirstRange(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
  auto& record = *static_cast<FirstRangeRecord*>(_record);
  int32_t begin = 0, end = 0;
  // A refused participant leaves its entry at -1, -1, which fails the comparison in the test. It
  // still counts itself below, otherwise the others would wait for it forever.
  if (getRange(_ranges, _jobIndex, &begin, &end)) (*record.firstRanges)[static_cast<size_t>(_jobIndex)] = {begin, end};
  // The counter acts as a barrier and needs every job index on a thread of its own at the same
  // time. A thread waiting here cannot go on to run another index, so a job with fewer
  // participants than firstRanges has entries would never end.
  record.tookFirst->fetch_add(1);
  while (record.tookFirst->load() < static_cast<int32_t>(record.firstRanges->size())) std::this_thread::yield();
  while (getRange(_ranges, _jobIndex, &begin, &end)) {
  }
}

TEST_P(JobSystemTest, BatchesAreDealtToTheWorkersInTurnAndAgainInTheNextJob) {
  constexpr int32_t BatchSize = 3;
  // The second job must start dealing at index 0 again, whatever the first one left behind.
  for (int32_t job = 0; job < 2; ++job) {
    std::atomic<int32_t> tookFirst{0};
    std::vector<std::pair<int32_t, int32_t>> firstRanges(static_cast<size_t>(engine.WorkerCount()), {-1, -1});
    FirstRangeRecord record{&tookFirst, &firstRanges, PoisonPattern};
    // Gives 100 batches per worker, so there is a first range for everyone. With 4 workers the
    // length is 1200, and worker 2 must start with indices 6 to 8, the range from 6 to 9 with its
    // end excluded.
    ASSERT_TRUE(engine.RunParallelFor(&NoteFirstRange, &record, sizeof record, -1, 100 * BatchSize * GetParam(),
                                      BatchSize).succeeded);
    for (int32_t w = 0; w < GetParam(); ++w)
      EXPECT_EQ(firstRanges[static_cast<size_t>(w)], std::make_pair(w * BatchSize, (w + 1) * BatchSize))
          << "job " << job << ", worker " << w;
  }
}

TEST_P(JobSystemTest, EachJobIndexRunsOnceOnAWorkerOnItsOwnCopyWithAThreadIndexAboveIt) {
  auto threadIndexCount = BoundService<GetThreadIndexCountFn>(ServiceName::GetThreadIndexCount);
  // One more than the workers, because thread index 0 belongs to none of them: job index 0 sees 1,
  // job index 1 sees 2, and so on.
  EXPECT_EQ(threadIndexCount(), GetParam() + 1);
  // The set drops the repeat when the engine has a single worker, so that case runs once.
  for (int32_t workers : std::set<int32_t>{1, engine.WorkerCount()}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    std::vector<WorkerCall> calls(static_cast<size_t>(engine.WorkerCount()));
    WorkerRecord record{&calls, PoisonPattern, -1};
    // The length is 0, so this also shows that the function is called once per job index even when
    // there are no indices to hand out.
    ASSERT_TRUE(engine
                    .RunParallelFor(&NoteWorker, &record, sizeof record, offsetof(WorkerRecord, threadIndex), 0, 1,
                                    workers)
                    .succeeded);
    EXPECT_EQ(record.threadIndex, -1) << "the caller's record is never written";
    std::set<const void*> records;
    std::set<std::thread::id> threads;
    for (int32_t jobIndex = 0; jobIndex < engine.WorkerCount(); ++jobIndex) {
      const WorkerCall& call = calls[static_cast<size_t>(jobIndex)];
      // The log has an entry for each of the engine's workers and not just for those requested, so
      // a call to an index beyond the request is seen here.
      if (jobIndex >= workers) {
        EXPECT_EQ(call.calls, 0) << "job index " << jobIndex << " was not asked for";
        continue;
      }
      EXPECT_EQ(call.calls, 1) << "job index " << jobIndex;
      EXPECT_EQ(call.threadIndex, jobIndex + 1);
      EXPECT_LT(call.threadIndex, threadIndexCount());
      EXPECT_EQ(call.unused0, Poison);
      EXPECT_EQ(call.unused1, Poison);
      EXPECT_NE(call.record, &record);
      EXPECT_NE(call.thread, std::this_thread::get_id());
      records.insert(call.record);
      threads.insert(call.thread);
    }
    EXPECT_EQ(records.size(), static_cast<size_t>(workers)) << "one record copy per job index";
    EXPECT_LE(threads.size(), static_cast<size_t>(workers)) << "a worker done with its own index may run another";
  }
}

TEST_P(JobSystemTest, WithoutAThreadIndexFieldEveryCopyKeepsTheCallersBytes) {
  std::vector<WorkerCall> calls(static_cast<size_t>(engine.WorkerCount()));
  // An offset of -1 means that there is no thread index field, so this value has to arrive
  // unchanged in each copy.
  WorkerRecord record{&calls, PoisonPattern, 12345};
  ASSERT_TRUE(engine.RunParallelFor(&NoteWorker, &record, sizeof record, -1, 0, 1).succeeded);
  for (const WorkerCall& call : calls) EXPECT_EQ(call.threadIndex, 12345);
}

struct AbortRecord {
  std::atomic<int32_t>* returnedFromAbort;
  uint64_t ignored;
};

void AbortOnEveryWorker(void* _record, void*, void*, void*, int32_t _jobIndex) {
  char message[32];
  // The longest possible text fits: 7 characters, up to 11 for the number and 9 more make 27, plus
  // the terminator.
  std::snprintf(message, sizeof message, "worker %d gives up", _jobIndex);
  abortJob("System.InvalidOperationException", message);
  // Adds to the shared atomic, not to the pointer, and is reached only if abortJob returns. The
  // test expects the counter to stay 0.
  ++*static_cast<AbortRecord*>(_record)->returnedFromAbort;
}

TEST_P(JobSystemTest, EveryAbortIsCountedTheFirstCarriedAndTheEngineKeepsWorking) {
  std::atomic<int32_t> returnedFromAbort{0};
  AbortRecord record{&returnedFromAbort, PoisonPattern};
  JobReport report = engine.RunParallelFor(&AbortOnEveryWorker, &record, sizeof record, -1, 100, 1);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.InvalidOperationException");
  // Which worker aborts first is a matter of timing, so the pattern accepts any number.
  EXPECT_THAT(report.message, ::testing::MatchesRegex("worker [0-9]+ gives up"));
  // No worker takes a range before it aborts, so each job index contributes exactly one report,
  // although only the first one's type and message are kept.
  EXPECT_EQ(report.reportCount, engine.WorkerCount());
  EXPECT_EQ(returnedFromAbort, 0);

  CoverageLog log(1000);
  EXPECT_TRUE(RunCoverage(engine, log, 8).succeeded) << "an aborted job leaves no trace on the next";
  EXPECT_EQ(log.IndicesNotHandedOutOnce(), 0);
}

// Workers stalled as they arrive (the perturbation's long sleeps) must not hold up a
// job: the others run the stalled ones' indices, each index still exactly once.
TEST_P(JobSystemTest, AJobEndsWithoutWaitingForAWorkerThatComesLate) {
  if (GetParam() < 2) GTEST_SKIP() << "another worker must be there to run a late one's index";
  constexpr int32_t Jobs = 200;
  int32_t jobsWithAnIndexRunForItsWorker = 0;
  StartSchedulePerturbation(7);
  for (int32_t job = 0; job < Jobs; ++job) {
    std::vector<WorkerCall> calls(static_cast<size_t>(engine.WorkerCount()));
    WorkerRecord record{&calls, PoisonPattern, -1};
    ASSERT_TRUE(engine.RunParallelFor(&NoteWorker, &record, sizeof record, offsetof(WorkerRecord, threadIndex), 0, 1)
                    .succeeded);
    std::set<std::thread::id> threads;
    for (const WorkerCall& call : calls) {
      EXPECT_EQ(call.calls, 1);
      threads.insert(call.thread);
    }
    // Fewer distinct threads than job indices means that at least one thread ran two of them, for
    // example 15 threads for 16 indices.
    if (threads.size() < calls.size()) ++jobsWithAnIndexRunForItsWorker;
  }
  StopSchedulePerturbation();
  // Timing decides which jobs meet a late worker, so a single one among all the jobs is enough.
  EXPECT_GT(jobsWithAnIndexRunForItsWorker, 0) << "in " << Jobs << " jobs no late worker's index was run by another";
}

// The one-worker run is the edge case in which nothing can be stolen, and the tests that need a
// second worker skip it.
INSTANTIATE_TEST_SUITE_P(Workers, JobSystemTest, ::testing::Values(1, 2, 4, 16),
                         [](const ::testing::TestParamInfo<int32_t>& _info) {
                           return std::to_string(_info.param) + "Workers";
                         });

struct DrainRecord {
  // 64 bits wide, so the sum cannot wrap even if ranges near the 32-bit length were handed out
  // more than once.
  std::atomic<int64_t>* handedOut;
  std::atomic<int32_t>* rangesAfterRefusal;
  uint64_t ignored;
};

// Job index 0 aborts at once; the others take single indices until refused, and
// must stay refused.
void AbortFirstWorkerWhileOthersDrain(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
  auto& record = *static_cast<DrainRecord*>(_record);
  // Does not return, so job index 0 never reaches the loop and adds nothing to handedOut.
  if (_jobIndex == 0) abortJob("System.Exception", "stop everyone");
  int32_t begin = 0, end = 0;
  while (getRange(_ranges, _jobIndex, &begin, &end)) *record.handedOut += end - begin;
  // Asks once more after the refusal that ended the loop, because a cancelled job must not start
  // handing out ranges again.
  if (getRange(_ranges, _jobIndex, &begin, &end)) ++*record.rangesAfterRefusal;
}

TEST_F(EngineTest, AnAbortCancelsTheRangesOfEveryOtherWorker) {
  std::atomic<int64_t> handedOut{0};
  std::atomic<int32_t> rangesAfterRefusal{0};
  DrainRecord record{&handedOut, &rangesAfterRefusal, PoisonPattern};
  // Draining this many one-index batches would take minutes; only cancellation ends the job early.
  constexpr int32_t Length = std::numeric_limits<int32_t>::max();
  JobReport report = engine.RunParallelFor(&AbortFirstWorkerWhileOthersDrain, &record, sizeof record, -1, Length, 1);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.Exception");
  EXPECT_EQ(report.message, "stop everyone");
  // Workers that merely run out of ranges through the cancellation are not counted as reports.
  EXPECT_EQ(report.reportCount, 1);
  EXPECT_LT(handedOut, Length);
  EXPECT_EQ(rangesAfterRefusal, 0);
}

struct SingleRecord {
  std::thread::id runner;
  const void* record;
  void* unused0;
  void* unused1;
  uint64_t ignored;
  bool abort;
};

// Writes its findings straight into the record, which works because a single job gets the caller's
// record and not a copy. The abort comes last so that the fields are filled in either way.
void RunOnce(void* _record, void* _unused0, void* _unused1, void*, int32_t) {
  auto& record = *static_cast<SingleRecord*>(_record);
  record.runner = std::this_thread::get_id();
  record.record = _record;
  record.unused0 = _unused0;
  record.unused1 = _unused1;
  if (record.abort) abortJob("System.ArgumentException", "single job gives up");
}

TEST_F(EngineTest, ASingleJobRunsOnAWorkerWithTheCallersRecord) {
  SingleRecord record{{}, nullptr, nullptr, nullptr, PoisonPattern, false};
  JobReport report = engine.RunSingle(&RunOnce, &record);
  EXPECT_TRUE(report.succeeded);
  EXPECT_EQ(report.reportCount, 0);
  // A default id stands for no thread, so this shows that the function ran at all before the next
  // line rules out the calling thread.
  EXPECT_NE(record.runner, std::thread::id{});
  EXPECT_NE(record.runner, std::this_thread::get_id());
  EXPECT_EQ(record.record, &record);
  EXPECT_EQ(record.unused0, Poison);
  EXPECT_EQ(record.unused1, Poison);
}

TEST_F(EngineTest, AnAbortedSingleJobIsReportedAndTheNextOneRuns) {
  SingleRecord record{{}, nullptr, nullptr, nullptr, PoisonPattern, true};
  JobReport report = engine.RunSingle(&RunOnce, &record);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.ArgumentException");
  EXPECT_EQ(report.message, "single job gives up");
  EXPECT_EQ(report.reportCount, 1);

  // The same record is used again with only the flag cleared, so the abort is the one difference
  // between the two runs.
  record.abort = false;
  EXPECT_TRUE(engine.RunSingle(&RunOnce, &record).succeeded);
}

TEST_F(EngineTest, ParallelForRefusesArgumentsNoJobCouldRunWith) {
  struct Case {
    const char* what;
    JobEntryFn entry;
    bool record;
    int32_t threadIndexOffset;
    int32_t length;
    int32_t batchSize;
    int32_t workers;
  };
  uint64_t record[2] = {PoisonPattern, PoisonPattern};
  // Each row breaks one argument and keeps the others valid. The record is 16 bytes, so a 4-byte
  // thread index fits at offset 12 at the latest, and 13 would end at byte 17. Offset -1 is the
  // valid way to ask for none, which is why the negative case uses -2.
  const Case cases[] = {
      {"no entry", nullptr, true, -1, 10, 1, 0},
      {"no record", &CoverIndices, false, -1, 10, 1, 0},
      {"negative length", &CoverIndices, true, -1, -1, 1, 0},
      {"batch size 0", &CoverIndices, true, -1, 10, 0, 0},
      {"more workers than the engine has", &CoverIndices, true, -1, 10, 1, 5},
      {"negative workers", &CoverIndices, true, -1, 10, 1, -1},
      {"thread index past the record end", &CoverIndices, true, 13, 10, 1, 0},
      {"negative thread index offset", &CoverIndices, true, -2, 10, 1, 0},
  };
  for (const Case& c : cases) {
    // Refusal is an exception in the calling thread and not a failed report. CoverIndices must
    // never start here, since the 16-byte record is no CoverageRecord.
    EXPECT_THROW(engine.RunParallelFor(c.entry, c.record ? record : nullptr, sizeof record, c.threadIndexOffset,
                                       c.length, c.batchSize, c.workers),
                 std::invalid_argument)
        << c.what;
  }
}

}  // namespace
}  // namespace voxelwater::engine
