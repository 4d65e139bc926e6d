// Contention on purpose, for ThreadSanitizer and the plain builds alike: whole
// steps over many chunks that all send water and wakes across their borders, and
// the two lock-free adds of the jobs racing for their last free slots.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/native_collection_checks.h"
#include "engine/native_collections.h"
#include "tests/reliability/reliability_engine.h"
#include "tests/reliability/world_recipe.h"
#include "tests/reliability/world_survey.h"

namespace voxelwater::reliability {
namespace {

using world::World;

/// A 6 x 6 chunk world with a tower of water on every corner where four chunks
/// meet, so each step every chunk appends to its neighbours' buffers at once.
WorldRecipe TowersOnEveryCorner() {
  WorldRecipe recipe;
  for (int32_t x = 0; x < 6; ++x)
    for (int32_t z = 0; z < 6; ++z) recipe.chunks.push_back({x, z});
  for (int32_t x = 1; x < 6; ++x)
    for (int32_t z = 1; z < 6; ++z)
      recipe.water.push_back({{{16 * x - 2, 1, 16 * z - 2}, {16 * x + 1, 12, 16 * z + 1}}, FullMass});
  recipe.steps = 40;
  return recipe;
}

std::vector<uint64_t> Fingerprints(engine::Engine& _engine, const WorldRecipe& _recipe, int32_t _workers) {
  World world(_engine, {.workerCount = _workers});
  BuildWorld(_recipe, world);
  const int64_t startMass = Survey(world).totalMass;
  std::vector<uint64_t> fingerprints;
  for (int32_t step = 0; step < _recipe.steps; ++step) {
    world::StepReport report = world.Step();
    EXPECT_TRUE(report.Succeeded()) << "step " << step << ": " << report.failure->message;
    WorldSurvey survey = Survey(world);
    EXPECT_EQ(survey.totalMass, startMass) << "step " << step;
    fingerprints.push_back(survey.fingerprint);
  }
  return fingerprints;
}

using ManyChunksTest = ReliabilityTest;

TEST_F(ManyChunksTest, StepAlikeOnOneWorkerOnTwoAndOnMoreWorkersThanCores) {
  const WorldRecipe recipe = TowersOnEveryCorner();
  const std::vector<uint64_t> expected = Fingerprints(Engine(), recipe, 1);
  for (int32_t workers : WorkerCounts({2, OversubscribedWorkers()}))
    EXPECT_EQ(Fingerprints(Engine(), recipe, workers), expected) << workers << " workers";
}

/// Closed worlds of 6 to 9 chunks, each border between two of them crossed by
/// water for many steps: a rectangle of 2 x 3, an L of 7, a ring of 8 around a hole
/// and a square of 9, each with a tall column of water in one corner chunk and a
/// wall it spills over.
std::vector<WorldRecipe> ClosedWorlds() {
  auto world = [](std::vector<ChunkKey> _chunks) {
    WorldRecipe recipe;
    recipe.chunks = std::move(_chunks);
    recipe.water.push_back({{{2, 0, 2}, {13, 120, 13}}, FullMass});
    recipe.states.push_back({{{20, 0, 0}, {20, 6, 47}}, Solid});
    return recipe;
  };
  return {world({{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}),
          world({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}}),
          world({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}),
          world({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}})};
}

/// Long enough for the water to cross every border many times; the sanitizers and
/// the perturbed schedule, which slow each step tenfold or more, run the start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VOXELWATER_PERTURBED_SCHEDULE)
constexpr int32_t ClosedWorldSteps = 150;
#else
constexpr int32_t ClosedWorldSteps = 2000;
#endif

// The host sizes wokenChunks for exactly the keys a step can add, as a game's host
// does: no step may find it full, and every step ends as on one worker.
TEST_F(ManyChunksTest, ClosedWorldsWithTheWokenSetSizedForItsKeysStepAlikeOnAnyWorkerCount) {
  for (WorldRecipe recipe : ClosedWorlds()) {
    recipe.steps = ClosedWorldSteps;
    SCOPED_TRACE(std::to_string(recipe.chunks.size()) + " chunks");
    const std::vector<uint64_t> expected = Fingerprints(Engine(), recipe, 1);
    for (int32_t workers : WorkerCounts({2, 4, 15}))
      EXPECT_EQ(Fingerprints(Engine(), recipe, workers), expected) << workers << " workers";
  }
}

/// Index i of a parallel-for appends i to the buffer.
struct AppendJob {
  UnsafeFixedBuffer<int32_t> buffer;

  static void Execute(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
    auto* job = static_cast<AppendJob*>(_record);
    int32_t begin = 0, end = 0;
    while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end))
      for (int32_t i = begin; i < end; ++i) AddThreadSafe(job->buffer, i);
  }
};

/// Index i of a parallel-for adds key i % keyCount to the set; with many more
/// indices than keys, every worker adds every key.
struct AddSameKeysJob {
  EngineHashMapHeader* set;
  int32_t threadIndex;
  int32_t keyCount;

  static void Execute(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
    auto* job = static_cast<AddSameKeysJob*>(_record);
    int32_t begin = 0, end = 0;
    while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end))
      for (int32_t i = begin; i < end; ++i)
        ConcurrentChunkKeySet(job->set).TryAddAtomic({i % job->keyCount, -(i % job->keyCount)}, 0, job->threadIndex);
  }
};

using LastSlotsTest = ReliabilityTest;

TEST_F(LastSlotsTest, AppendsRacingForTheLastSlotsFillEachOnceAndReportTheCapacity) {
  for (int32_t capacity : {1, 2, 3, 17, 500}) {
    for (int32_t round = 0; round < 20; ++round) {
      UnsafeFixedBuffer<int32_t> buffer = CreateFixedBuffer<int32_t>(capacity);
      const int32_t items = capacity + Engine().WorkerCount();
      AppendJob job{buffer};
      engine::JobReport report = Engine().RunParallelFor(AppendJob::Execute, &job, sizeof(job), -1, items, 1);
      ASSERT_FALSE(report.succeeded);
      ASSERT_EQ(report.message, "Index " + std::to_string(capacity) + " is outside the UnsafeFixedBuffer capacity " +
                                    std::to_string(capacity));
      ASSERT_EQ(BufferCount(buffer), capacity);
      std::vector<bool> stored(static_cast<size_t>(items), false);
      for (int32_t slot = 0; slot < capacity; ++slot) {
        int32_t item = buffer.header->elements[slot];
        ASSERT_TRUE(0 <= item && item < items) << "slot " << slot << " holds " << item;
        ASSERT_FALSE(stored[static_cast<size_t>(item)]) << "item " << item << " stored twice";
        stored[static_cast<size_t>(item)] = true;
      }
      DisposeFixedBuffer(buffer);
    }
  }
}

TEST_F(LastSlotsTest, SetAddsRacingForTheLastSlotsLandEachKeyOnceInItsOwnSlot) {
  for (int32_t keyCount : {1, 3, 16, 17, 300}) {
    for (int32_t round = 0; round < 20; ++round) {
      EngineHashMapField field = CreateMap<ChunkKey, uint8_t>(keyCount);
      AddSameKeysJob job{field.header, 0, keyCount};
      engine::JobReport report =
          Engine().RunParallelFor(AddSameKeysJob::Execute, &job, sizeof(job), offsetof(AddSameKeysJob, threadIndex),
                                  keyCount * Engine().WorkerCount(), 1);
      ASSERT_TRUE(report.succeeded) << report.exceptionType << ": " << report.message;
      ChunkKeySet set(field.header);
      ASSERT_EQ(set.Count(), keyCount);
      std::optional<std::string> fault =
          engine::MapSlotFault<ChunkKey, uint8_t>(*field.header, Engine().ThreadIndexCount());
      ASSERT_FALSE(fault) << *fault;
      for (int32_t key = 0; key < keyCount; ++key) ASSERT_NE(set.Find({key, -key}), nullptr) << "key " << key;
      DisposeMap<ChunkKey, uint8_t>(field);
    }
  }
}

}  // namespace
}  // namespace voxelwater::reliability
