// Runs each job alone through the engine and the library's real entry points, on
// records filled as the host fills them, with the fields the library must not read
// poisoned.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "engine/native_collections.h"
#include "tests/water/rule_fixture.h"
#include "water/jobs/water_simulation_apply_flows.h"
#include "water/jobs/water_simulation_collect_chunks.h"
#include "water/jobs/water_simulation_update_chunks.h"

namespace voxelwater {

/// Keys compare by both components; gtest needs the operator to print mismatches.
inline bool operator==(ChunkKey _a, ChunkKey _b) { return _a.x == _b.x && _a.z == _b.z; }
// Declared in the namespace of ChunkKey so that argument-dependent lookup finds it from inside
// gtest's own printing code.
inline std::ostream& operator<<(std::ostream& _out, ChunkKey _key) {
  return _out << "(" << _key.x << ", " << _key.z << ")";
}

}  // namespace voxelwater

namespace voxelwater::testing {

// The pattern covers every byte, padding included, so a 32-bit signed field that a caller leaves
// unset reads as 0xFBFBFBFB, which is -67372037, and an unset pointer is non-null. Neither can
// pass for a plausible zero.
template <class Record>
Record PoisonedRecord() {
  Record record;
  memset(static_cast<void*>(&record), 0xFB, sizeof(record));
  return record;
}

// Holds the collections that the four jobs exchange. The active and changed maps last for the
// whole test, so each run sees what earlier runs left in them, while the settled list and the
// woken map are replaced by the runs that fill them.
class JobTest : public RuleTest {
 protected:
  void SetUp() override {
    RuleTest::SetUp();
    activeChunks_ = CreateMap<ChunkKey, uint8_t>(0);
    changedChunks_ = CreateMap<ChunkKey, uint8_t>(0);
    changedVoxels_ = CreateMap<ChunkKey, VoxelPosition>(0);
  }
  // Frees the collections before the base class takes down the world and the engine. The woken map
  // exists only once RunApplyFlows has run, hence the check on its header.
  void TearDown() override {
    DisposeMap<ChunkKey, uint8_t>(activeChunks_);
    DisposeMap<ChunkKey, uint8_t>(changedChunks_);
    DisposeMap<ChunkKey, VoxelPosition>(changedVoxels_);
    DisposeKeyList(settledChunks_);
    if (wokenChunks_.header != nullptr) DisposeMap<ChunkKey, uint8_t>(wokenChunks_);
    RuleTest::TearDown();
  }

  /// Runs the flow calculation over _keys; _stats (one per key) receive the counters.
  engine::JobReport RunCalcFlows(const std::vector<ChunkKey>& _keys, std::vector<WaterChunkStats>& _stats,
                                 int32_t _workers = 0) {
    // Resizing comes before data() is taken because it may move the elements. Counters already in
    // the vector are kept, and only added elements start out value-initialised.
    _stats.resize(_keys.size());
    auto record = PoisonedRecord<WaterSimulationCalcFlows>();
    record.chunkKeys = _keys.data();
    record.chunkStats = _stats.data();
    record.chunks = World().ChunkStore();
    // The -1 stands where RunApplyFlows passes the offset of its thread index field.
    return Engine().RunParallelFor(Engine().CalcFlows(), &record, sizeof(record), -1,
                                   static_cast<int32_t>(_keys.size()), 1, _workers);
  }

  /// The keys the application over _keys can add to wokenChunks: the listed
  /// chunks and the stored chunks beside them, each once.
  int32_t WokenKeysBound(const std::vector<ChunkKey>& _keys) {
    // Chunks reached twice must count once. With (0, 0) and (1, 0) listed and no other chunk
    // stored, each is inserted as a listed key and again as a neighbour, and the result is 2, not
    // 4.
    std::set<std::pair<int32_t, int32_t>> keys;
    for (ChunkKey key : _keys) {
      keys.insert({key.x, key.z});
      for (ChunkKey beside : {ChunkKey{key.x - 1, key.z}, {key.x + 1, key.z}, {key.x, key.z - 1}, {key.x, key.z + 1}})
        if (World().HasChunk(beside)) keys.insert({beside.x, beside.z});
    }
    return static_cast<int32_t>(keys.size());
  }

  /// Runs the flow application over _keys into fresh settled and woken collections,
  /// wokenChunks with _wokenCapacity slots, by default one for each key it can get.
  engine::JobReport RunApplyFlows(const std::vector<ChunkKey>& _keys, std::vector<WaterChunkStats>& _stats,
                                  int32_t _workers = 0, int32_t _wokenCapacity = -1) {
    _stats.resize(_keys.size());
    DisposeKeyList(settledChunks_);
    settledChunks_ = CreateKeyList(static_cast<int32_t>(_keys.size()));
    if (wokenChunks_.header != nullptr) DisposeMap<ChunkKey, uint8_t>(wokenChunks_);
    // A negative capacity selects the computed bound, so a test can still ask for 0 slots. The
    // record below gets only the map's header, not the field that carries the allocator, so the
    // room has to be chosen here.
    wokenChunks_ = CreateMap<ChunkKey, uint8_t>(_wokenCapacity >= 0 ? _wokenCapacity : WokenKeysBound(_keys));
    auto record = PoisonedRecord<WaterSimulationApplyFlows>();
    record.chunkKeys = _keys.data();
    record.settledChunks = settledChunks_;
    record.wokenChunks = wokenChunks_.header;
    record.chunks = World().ChunkStore();
    record.chunkStats = _stats.data();
    // Only the offset of wokenChunksThreadIndex is handed over; the field itself is still poisoned
    // at this point.
    return Engine().RunParallelFor(Engine().ApplyFlows(), &record, sizeof(record),
                                   offsetof(WaterSimulationApplyFlows, wokenChunksThreadIndex),
                                   static_cast<int32_t>(_keys.size()), 1, _workers);
  }

  // Works on the changes noted with RecordChanged; ActiveChunks and ChangeRecordsEmpty show the
  // outcome. Passing _store substitutes another chunk store for the world's.
  engine::JobReport RunCollectChunks(const EngineHashMapField* _store = nullptr) {
    auto record = PoisonedRecord<WaterSimulationCollectChunks>();
    record.activeChunks = activeChunks_;
    record.chunks = _store != nullptr ? *_store : World().ChunkStore();
    record.changedChunks = changedChunks_;
    record.changedVoxels = changedVoxels_;
    return Engine().RunSingle(Engine().CollectChunks(), &record);
  }

  // Replaces the settled list that RunApplyFlows left. Passing Settled() as _settled still works,
  // because it returns a copy made before the old list is disposed. activeChunks_ is used as it
  // stands, so its keys must be put there first.
  engine::JobReport RunUpdateChunks(const std::vector<ChunkKey>& _woken, const std::vector<ChunkKey>& _settled,
                                    const EngineHashMapField* _store = nullptr) {
    DisposeKeyList(settledChunks_);
    settledChunks_ = CreateKeyList(static_cast<int32_t>(_settled.size()));
    // Writes straight into the list, whose capacity equals the number of keys, so the last key
    // takes the last slot.
    for (ChunkKey key : _settled) settledChunks_->elements[settledChunks_->length++] = key;
    auto record = PoisonedRecord<WaterSimulationUpdateChunks>();
    record.wokenChunkKeys = _woken.data();
    record.wokenChunkKeysLength = static_cast<int32_t>(_woken.size());
    record.settledChunks = settledChunks_;
    record.activeChunks = activeChunks_;
    record.chunks = _store != nullptr ? *_store : World().ChunkStore();
    return Engine().RunSingle(Engine().UpdateChunks(), &record);
  }

  // Recording two positions of one chunk offers the same key to the set twice but adds each
  // position under that key.
  void RecordChanged(ChunkKey _key, VoxelPosition _position) {
    ChunkKeySet(changedChunks_.header).TryAdd(_key, 0, PersistentAllocator);
    ChangedVoxelMap(changedVoxels_.header).Add(_key, _position, PersistentAllocator);
  }

  // Copies the keys, so the result outlives the next run that replaces the list. A run that
  // creates the list must come first.
  std::vector<ChunkKey> Settled() const {
    return {settledChunks_->elements, settledChunks_->elements + settledChunks_->length};
  }
  // Meaningful only after RunApplyFlows, since the woken map has no header before that.
  bool IsWoken(ChunkKey _key) const { return ChunkKeySet(wokenChunks_.header).Find(_key) != nullptr; }
  bool IsActiveChunk(ChunkKey _key) const { return ChunkKeySet(activeChunks_.header).Find(_key) != nullptr; }
  ChunkKeySet ActiveChunks() const { return ChunkKeySet(activeChunks_.header); }
  bool ChangeRecordsEmpty() const {
    return ChunkKeySet(changedChunks_.header).IsEmpty() && ChangedVoxelMap(changedVoxels_.header).IsEmpty();
  }

  /// Sets the pending changes of a chunk directly, as the calculation would have.
  void SetFlow(ChunkKey _key, int32_t _voxelIndex, int32_t _change) {
    // Uses the allocator stored with the map, so any memory the insertion needs comes from the
    // same source as the rest of it.
    const EngineHashMapField& flows = World().Handle(_key).flows;
    FlowMap(flows.header).TryAdd(_voxelIndex, _change, flows.allocator);
  }
  void AddIncoming(ChunkKey _key, int32_t _voxelIndex, int32_t _amount) {
    // Guarantees room for 16 entries in total, not 16 more per call, and the append below does not
    // check. The buffer is looked up afterwards because reserving may replace its storage.
    ReserveBuffers(_key, 16, 0);
    const auto& buffer = World().Handle(_key).incomingFlows;
    buffer.header->elements[buffer.header->count++] = {_voxelIndex, _amount};
  }
  std::vector<int32_t> PendingWakes(ChunkKey _key) {
    const auto& buffer = World().Handle(_key).pendingWakes;
    return {buffer.header->elements, buffer.header->elements + buffer.header->count};
  }

  EngineHashMapField activeChunks_{};
  EngineHashMapField changedChunks_{};
  EngineHashMapField changedVoxels_{};
  EngineHashMapField wokenChunks_{};
  // Output of the flow application and input of the chunk update; the fixture owns it and disposes
  // the old list before creating another.
  NativeListHeader<ChunkKey>* settledChunks_ = nullptr;
};

}  // namespace voxelwater::testing
