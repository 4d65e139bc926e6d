// The next step's list puts each chunk the last step applied at an index the
// engine deals to the same worker, as far as that worker's indices go.
#include "world/dealt_workers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/native_collections.h"
#include "tests/support/engine_fixture.h"
#include "world/chunk_memory.h"

namespace voxelwater::testing {
namespace {

ChunkKey Key(char _name) { return {_name - 'A', 0}; }

std::vector<ChunkKey> Keys(const std::string& _names) {
  std::vector<ChunkKey> keys;
  for (char name : _names) keys.push_back(Key(name));
  return keys;
}

std::string Names(const std::vector<ChunkKey>& _keys) {
  std::string names;
  for (ChunkKey key : _keys) names += static_cast<char>('A' + key.x);
  return names;
}

struct OrderCase {
  const char* what;
  std::vector<std::pair<char, int32_t>> applied;  ///< chunk, the worker it was dealt to
  const char* listed;                             ///< in key order
  int32_t participants;
  int32_t batchSize;
  const char* expected;
};

void PrintTo(const OrderCase& _case, std::ostream* _out) { *_out << _case.what; }

class DealtWorkersTest : public EngineTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    store_ = CreateMap<ChunkKey, WaterDataHandle>(8, world::WorldAllocator);
    for (char name : std::string("ABCDEF")) ChunkStoreWriter(store_.header).TryAdd(Key(name), {}, world::WorldAllocator);
  }
  void TearDown() override {
    DisposeMap<ChunkKey, WaterDataHandle>(store_);
    EngineTest::TearDown();
  }
  EngineHashMapField store_{};
};

TEST_P(DealtWorkersTest, ListsEachAppliedChunkWhereItsWorkerIsDealt) {
  const OrderCase& c = GetParam();
  ChunkStore store(store_.header);
  world::DealtWorkers dealt;
  for (auto [name, worker] : c.applied) dealt.Note(store.FindSlot(Key(name)), worker);
  EXPECT_EQ(Names(dealt.Order(store, Keys(c.listed), c.participants, c.batchSize)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DealtWorkersTest,
    ::testing::Values(
        OrderCase{"nothing applied yet: key order", {}, "ABCD", 2, 1, "ABCD"},
        // Worker 0 is dealt indices 0 and 2, worker 1 indices 1 and 3; the new E takes what is left.
        OrderCase{"a chunk left and one joined", {{'A', 0}, {'B', 1}, {'C', 0}, {'D', 1}}, "BCDE", 2, 1, "CBED"},
        OrderCase{"more chunks for a worker than its indices", {{'A', 0}, {'B', 0}, {'C', 0}}, "ABC", 2, 1, "ACB"},
        // Batches of two: indices 0, 1 and 4, 5 go to worker 0, indices 2, 3 to worker 1.
        OrderCase{"batches of two", {{'A', 1}, {'B', 1}, {'C', 0}, {'D', 0}, {'E', 1}}, "ABCDEF", 2, 2, "CDABEF"},
        OrderCase{"a worker beyond the participants", {{'A', 3}, {'B', 0}}, "AB", 2, 1, "BA"},
        OrderCase{"one participant", {{'C', 0}, {'A', 0}}, "ABC", 1, 1, "ABC"}));

}  // namespace
}  // namespace voxelwater::testing
