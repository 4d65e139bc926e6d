// The validation layer's checks of the native collections: each kind of broken
// slot bookkeeping is found and named, and a sound map passes.
#include "engine/native_collection_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/native_collections.h"
#include "tests/support/engine_fixture.h"

namespace voxelwater {
namespace {

using testing::EngineTest;
using NativeCollectionChecksTest = EngineTest;

// Damages the slot bookkeeping of small, valid collections by hand and compares the fault text
// returned by the checks with the expected one, where no fault reads as an empty string. The map
// cases write directly into the header's buckets, next links and free lists. The free list heads
// lie behind the header, one per thread index and a fixed stride apart, which is how this helper
// finds them.
int32_t* FreeListOf(EngineHashMapHeader* _header, int32_t _thread) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(_header) + sizeof(EngineHashMapHeader) +
                                    EngineHashMapFreeListStride * _thread);
}

TEST_F(NativeCollectionChecksTest, EachBrokenSlotBookkeepingIsNamed) {
  struct Case {
    const char* name;
    std::function<void(FlowMap&)> corrupt;
    std::string fault;  ///< empty: none
  };
  // Keys 0..5 in a map of 8 slots and 16 buckets: key k in slot k, bucket k, alone.
  const Case cases[] = {
      {"sound, with a removed key on a free list", [](FlowMap& _map) { _map.Remove(3); }, ""},
      {"a chained slot also on a free list",
       [](FlowMap& _map) { *FreeListOf(_map.Header(), 1) = 2; },
       "slot 2 is held twice, the second time by the free list of thread index 1"},
      {"a chain reaching a slot never handed out", [](FlowMap& _map) { _map.Header()->buckets[9] = 7; },
       "bucket 9 holds slot 7, which was never handed out (6 were)"},
      {"a slot unlinked and not freed", [](FlowMap& _map) { _map.Header()->buckets[4] = -1; },
       "slot 4 was handed out and is held by no chain and no free list"},
      {"a slot chained in another key's bucket",
       [](FlowMap& _map) {
         // Both writes are needed: slot 5 leaves its own bucket and is hung behind slot 1, so it
         // is still held exactly once and only the bucket is wrong.
         _map.Header()->buckets[5] = -1;
         _map.Header()->next[1] = 5;
       },
       "slot 5 is chained in bucket 1, not in its key's bucket"},
      {"a free list in a loop",
       [](FlowMap& _map) {
         _map.Remove(3);
         // Remove has just put slot 3 on the free list, so linking it to itself makes the walk
         // meet it again.
         _map.Header()->next[3] = 3;
       },
       "slot 3 is held twice, the second time by the free list of thread index 0"},
  };
  for (const Case& each : cases) {
    EngineHashMapField field = CreateMap<int32_t, int32_t>(8);
    FlowMap map(field.header);
    // Six keys leave slots 6 and 7 never handed out, which the case with bucket 9 relies on.
    for (int32_t key = 0; key < 6; ++key) map.Add(key, key, field.allocator);
    each.corrupt(map);
    std::optional<std::string> fault = engine::MapSlotFault<int32_t, int32_t>(*field.header, Engine().ThreadIndexCount());
    EXPECT_EQ(fault.value_or(""), each.fault) << each.name;
    DisposeMap<int32_t, int32_t>(field);
  }
}

TEST_F(NativeCollectionChecksTest, AListBeyondItsCapacityIsNamed) {
  NativeListHeader<ChunkKey>* list = CreateKeyList(2);
  EXPECT_FALSE(engine::ListLengthFault(*list));
  list->length = 3;
  EXPECT_EQ(engine::ListLengthFault(*list).value_or(""), "length 3 lies outside its capacity 2");
  DisposeKeyList(list);
}

}  // namespace
}  // namespace voxelwater
