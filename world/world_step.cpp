// One simulation step: the four jobs in order, and the host's work between them
// (listing chunks, sizing the buffers and collections the jobs fill, emptying
// them afterwards).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <vector>

#include "engine/engine.h"
#include "engine/native_collections.h"
#include "water/jobs/water_simulation_apply_flows.h"
#include "water/jobs/water_simulation_calc_flows.h"
#include "water/jobs/water_simulation_collect_chunks.h"
#include "water/jobs/water_simulation_update_chunks.h"
#include "world/chunk_memory.h"
#include "world/host_jobs.h"
#include "world/key_order.h"
#include "world/step_bounds.h"
#include "world/world.h"

namespace voxelwater::world {
namespace {

using ChunkStoreMap = voxelwater::ChunkStore;

/// Times one job and turns an abort into the report's failure; true on success.
template <class RunJob>
bool TimeJob(const char* _job, std::chrono::nanoseconds& _time, StepReport& _report, RunJob&& _run) {
  auto start = std::chrono::steady_clock::now();
  engine::JobReport result = _run();
  _time = std::chrono::steady_clock::now() - start;
  if (!result.succeeded) _report.failure = StepFailure{_job, result.exceptionType, result.message};
  return result.succeeded;
}

/// Room for _needed entries, rounded up so that a growing region reallocates
/// rarely, and never above the test cap.
int32_t BufferCapacity(int32_t _needed, int32_t _cap) {
  int32_t rounded = static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(_needed)));
  return _cap < 0 ? rounded : std::min(rounded, _cap);
}

/// Every buffer is empty before the job that fills it: the flow application drains
/// the incomingFlows of every chunk that received any, and the chunk-set update
/// the pendingWakes of every chunk woken. So the bound alone is the room needed,
/// and the count, which a worker wrote last, is not read: each read would cost a
/// cache miss on the host's thread.
template <class Element>
void ReserveForBounds(const ReceiverBounds& _bounds, UnsafeFixedBuffer<Element> WaterDataHandle::*_buffer,
                      int32_t _cap) {
  for (const ReceiverBound& receiver : _bounds)
    ReserveBuffer(receiver.chunk->*_buffer, BufferCapacity(receiver.bound, _cap));
}

/// Emptying a map, and walking its buckets and free lists, costs in proportion to
/// its capacity, which only ever grows; a map far larger than what a step needed is
/// replaced, so that a world that has settled stops paying for its busiest step.
constexpr int32_t OversizeFactor = 4;
constexpr int32_t SmallMapCapacity = 16;

bool IsOversized(const EngineHashMapField& _map, int32_t _needed) {
  return _map.header->entryCapacity > OversizeFactor * std::max(_needed, SmallMapCapacity);
}

int32_t RoomFor(int32_t _entries) {
  return _entries > 0 ? static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(_entries))) : 0;
}

/// An empty map replaced by a fresh one with room for _needed entries, when oversized.
template <class Key, class Value>
void FitEmptyMap(EngineHashMapField& _map, int32_t _needed) {
  if (!IsOversized(_map, _needed)) return;
  DisposeMap<Key, Value>(_map);
  _map = CreateMap<Key, Value>(RoomFor(_needed), WorldAllocator);
}

/// A flows map's bucket array is swept whole once the map holds at least one entry
/// per this many buckets (a cache line of them): the sweep then writes no more
/// lines than resetting each entry's bucket, and writes them in order.
constexpr int32_t BucketsPerEntryForASweep = 16;

/// Empties a flows map that was only added to since it was last emptied, leaving
/// the memory a full clear leaves: its chains run through the used slots alone,
/// and every other bucket and link is already -1. A voxel index is its own hash.
/// Returns the entries it held.
int32_t EmptyFlows(EngineHashMapHeader& _flows) {
  int32_t used = FlowMap(&_flows).UsedSlots();
  if (used > 0) {
    int32_t buckets = _flows.bucketMask + 1;
    if (used * BucketsPerEntryForASweep >= buckets) {
      std::fill_n(_flows.buckets, buckets, -1);
    } else {
      const int32_t* keys = static_cast<const int32_t*>(_flows.keys);
      for (int32_t slot = 0; slot < used; ++slot) _flows.buckets[keys[slot] & _flows.bucketMask] = -1;
    }
    std::fill_n(_flows.next, used, -1);
  }
  _flows.firstUnusedSlot = 0;
  return used;
}

/// Empties a listed chunk's flows map and sizes it for the coming calculation from
/// its active voxels. A map far larger than both what its last step used and what
/// its active voxels need is replaced, so that a map sized for water that has since
/// settled does not cost every later step.
void PrepareFlows(EngineHashMapField& _flows, int32_t _activeVoxels) {
  int32_t needed = std::max(EmptyFlows(*_flows.header), ExpectedFlowEntries(_activeVoxels));
  SizeNeverUsedFlows(_flows, needed);
  FitEmptyMap<int32_t, int32_t>(_flows, needed);
}

}  // namespace

void World::RefuseAfterFailure(const char* _operation) const {
  if (failure_)
    throw WorldError(std::string("the world cannot ") + _operation + ": a step failed in " + failure_->job + " with " +
                     failure_->exceptionType + " (" + failure_->message +
                     ") and may be half-applied; reload it from a save");
}

StepReport World::Step() {
  RefuseAfterFailure("step");
  StepReport report;
  chunkKeys_.clear();
  chunkStats_.clear();
  if (RunCollectChunks(report)) {
    ListActiveChunks();
    EmptyFlowsAndCountNearBorders();
    bool simulated = chunkKeys_.empty() || (RunCalcFlows(report) && RunApplyFlows(report));
    if (simulated && RunUpdateChunks(report)) {
      EmptyStepCollections();
      FitActiveChunks();
    }
  }
  return FinishStep(report);
}

bool World::RunCollectChunks(StepReport& _report) {
  WaterSimulationCollectChunks record{};
  record.activeChunks = activeChunks_;
  record.chunks = chunks_;
  record.changedChunks = changedChunks_;
  record.changedVoxels = changedVoxels_;
  // Slots handed out since the last emptying: what this step recorded.
  int32_t changedChunkSlots = ChunkKeySet(changedChunks_.header).UsedSlots();
  int32_t changedVoxelSlots = ChangedVoxelMap(changedVoxels_.header).UsedSlots();
  if (!TimeJob("collect chunks", _report.times.collectChunks, _report,
               [&] { return engine_->RunSingle(engine_->CollectChunks(), &record); }))
    return false;
  FitEmptyMap<ChunkKey, uint8_t>(changedChunks_, changedChunkSlots);
  FitEmptyMap<ChunkKey, VoxelPosition>(changedVoxels_, changedVoxelSlots);
  return true;
}

void World::ListActiveChunks() {
  ListSortedKeys<uint8_t>(activeChunks_, chunkKeys_);
  chunkStats_.assign(chunkKeys_.size(), WaterChunkStats{});
}

void World::EmptyFlowsAndCountNearBorders() {
  // The last step's flows maps wait until now, so that emptying them and counting
  // what this step's chunks can send share one pass, and one launch, on the workers;
  // it is the step's only pass over the chunks outside the jobs. The collection that
  // ran in between does not read the maps.
  // A listed chunk's map is emptied and sized where its active voxels are counted;
  // the others of the last step (receivers that are not active) are only emptied.
  // So each map is touched at one index alone: the listed chunks are the active set.
  ChunkStoreMap store(chunks_.header);
  ChunkKeySet active(activeChunks_.header);
  size_t count = std::max(chunkKeys_.size(), flowsToEmpty_.size());
  borderActivity_.assign(chunkKeys_.size(), BorderActivity{});
  ForEachOnWorkers(*engine_, static_cast<int32_t>(count), options_.workerCount, [&](int32_t _i) {
    auto i = static_cast<size_t>(_i);
    if (i < flowsToEmpty_.size() && active.Find(flowsToEmpty_[i]) == nullptr)
      if (WaterDataHandle* chunk = store.Find(flowsToEmpty_[i])) EmptyFlows(*chunk->flows.header);
    if (i < chunkKeys_.size())
      if (WaterDataHandle* chunk = store.Find(chunkKeys_[i])) {
        borderActivity_[i] = ActiveVoxelsNearBorders(*chunk);
        PrepareFlows(chunk->flows, borderActivity_[i].inChunk);
      }
  });
  flowsToEmpty_.clear();
}

bool World::RunCalcFlows(StepReport& _report) {
  SizeIncomingFlows();
  WaterSimulationCalcFlows record{};
  record.chunkKeys = chunkKeys_.data();
  record.hostData0 = chunkKeys_.size();
  record.chunkStats = chunkStats_.data();
  record.hostData1 = chunkStats_.size();
  record.chunks = chunks_;
  return TimeJob("calc flows", _report.times.calcFlows, _report, [&] {
    return engine_->RunParallelFor(engine_->CalcFlows(), &record, sizeof(record), -1,
                                   static_cast<int32_t>(chunkKeys_.size()), options_.batchSize, options_.workerCount);
  });
}

void World::SizeIncomingFlows() {
  borderCounts_.resize(chunkKeys_.size());
  std::transform(borderActivity_.begin(), borderActivity_.end(), borderCounts_.begin(), SendBounds);
  CreditNeighbours(ChunkStoreMap(chunks_.header), chunkKeys_, borderCounts_, receiverPlaces_, incomingReceivers_);
  ReserveForBounds(incomingReceivers_, &WaterDataHandle::incomingFlows, options_.bufferCapacityCap);
}

bool World::RunApplyFlows(StepReport& _report) {
  ListChunksWithIncomingFlows();
  SizeApplicationCollections();
  WaterSimulationApplyFlows record{};
  record.chunkKeys = chunkKeys_.data();
  record.hostData0 = chunkKeys_.size();
  record.settledChunks = settledChunks_;
  record.wokenChunks = wokenChunks_.header;
  record.chunks = chunks_;
  record.chunkStats = chunkStats_.data();
  record.hostData1 = chunkStats_.size();
  return TimeJob("apply flows", _report.times.applyFlows, _report, [&] {
    return engine_->RunParallelFor(engine_->ApplyFlows(), &record, sizeof(record),
                                   offsetof(WaterSimulationApplyFlows, wokenChunksThreadIndex),
                                   static_cast<int32_t>(chunkKeys_.size()), options_.batchSize, options_.workerCount);
  });
}

void World::ListChunksWithIncomingFlows() {
  // Water sent across a border waits in the receiver's incomingFlows until the
  // receiver's own flow application merges it. A receiver outside the active set
  // is applied in this step too: left waiting, its water would be missing from the
  // masses, the digest and a save until something woke the chunk.
  // Only a chunk credited by the calculation's bound can have received any. The
  // listed chunks are the active set, and each receiver comes once. They follow in
  // the world's order, like the active set, so the order of the appends that a
  // chunk receives does not depend on how the receivers were found.
  ChunkKeySet active(activeChunks_.header);
  auto firstReceiver = static_cast<std::ptrdiff_t>(chunkKeys_.size());
  for (const ReceiverBound& receiver : incomingReceivers_)
    if (BufferCount(receiver.chunk->incomingFlows) > 0 && active.Find(receiver.key) == nullptr)
      chunkKeys_.push_back(receiver.key);
  std::sort(chunkKeys_.begin() + firstReceiver, chunkKeys_.end(), KeyLess);
  chunkStats_.resize(chunkKeys_.size());
}

void World::SizeApplicationCollections() {
  // The receivers listed after the collection's chunks have no flows entries of
  // their own, only what they received. Between two emptyings a flows map is only
  // added to, so its entries are its used slots.
  ChunkStoreMap store(chunks_.header);
  borderCounts_.assign(chunkKeys_.size(), BorderCounts{});
  for (size_t i = 0; i < chunkKeys_.size(); ++i) {
    const WaterDataHandle* chunk = store.Find(chunkKeys_[i]);
    if (chunk == nullptr) continue;
    borderCounts_[i] = WakeBounds(i < borderActivity_.size() ? borderActivity_[i] : BorderActivity{},
                                  FlowMap(chunk->flows.header).UsedSlots(), BufferCount(chunk->incomingFlows));
  }
  CreditNeighbours(store, chunkKeys_, borderCounts_, receiverPlaces_, wakeReceivers_);
  ReserveForBounds(wakeReceivers_, &WaterDataHandle::pendingWakes, options_.bufferCapacityCap);

  // Every key the application adds to wokenChunks is a listed chunk (its own key)
  // or a chunk beside one (a wake sent there), and its concurrent add never grows
  // the set. Sized for those keys by the map's own rule, and emptied by Clear after
  // each step, the set has a slot for each of them however the workers are scheduled.
  int32_t receivers = static_cast<int32_t>(chunkKeys_.size());
  ChunkKeySet active(activeChunks_.header);
  for (const ReceiverBound& receiver : wakeReceivers_) receivers += active.Find(receiver.key) == nullptr;
  int64_t wokenCapacity = ChunkKeySet::CapacityForConcurrentAdds(receivers, engine_->ThreadIndexCount());
  if (wokenChunks_.header->entryCapacity < wokenCapacity) {
    DisposeMap<ChunkKey, uint8_t>(wokenChunks_);
    wokenChunks_ = CreateMap<ChunkKey, uint8_t>(
        static_cast<int32_t>(std::bit_ceil(static_cast<uint64_t>(wokenCapacity))), WorldAllocator);
  }

  // The append to settledChunks does not check its capacity: one key per index.
  if (settledChunks_->capacity < static_cast<int32_t>(chunkKeys_.size())) {
    DisposeKeyList(settledChunks_, WorldAllocator);
    settledChunks_ = CreateKeyList(static_cast<int32_t>(std::bit_ceil(chunkKeys_.size())), WorldAllocator);
  }
}

bool World::RunUpdateChunks(StepReport& _report) {
  ListWokenChunks();
  WaterSimulationUpdateChunks record{};
  record.wokenChunkKeys = wokenChunkKeys_.data();
  record.wokenChunkKeysLength = static_cast<int32_t>(wokenChunkKeys_.size());
  record.settledChunks = settledChunks_;
  record.activeChunks = activeChunks_;
  record.chunks = chunks_;
  return TimeJob("update chunks", _report.times.updateChunks, _report,
                 [&] { return engine_->RunSingle(engine_->UpdateChunks(), &record); });
}

void World::ListWokenChunks() { ListSortedKeys<uint8_t>(wokenChunks_, wokenChunkKeys_); }

void World::EmptyStepCollections() {
  // Only the listed chunks gained flows entries, and the maps saw no removal and
  // no concurrent add; the next step empties them.
  flowsToEmpty_.assign(chunkKeys_.begin(), chunkKeys_.end());
  settledChunks_->length = 0;
  if (!chunkKeys_.empty()) ChunkKeySet(wokenChunks_.header).Clear();
}

void World::FitActiveChunks() {
  int32_t count = ChunkKeySet(activeChunks_.header).Count();
  if (!IsOversized(activeChunks_, count)) return;
  // Added in the world's key order, so the new set's layout depends on its keys alone.
  std::vector<ChunkKey> keys = ActiveChunks();
  DisposeMap<ChunkKey, uint8_t>(activeChunks_);
  activeChunks_ = CreateMap<ChunkKey, uint8_t>(RoomFor(count), WorldAllocator);
  for (ChunkKey key : keys) ChunkKeySet(activeChunks_.header).TryAdd(key, 0, activeChunks_.allocator);
}

StepReport World::FinishStep(StepReport& _report) {
  engine_->EndFrame();
  for (const WaterChunkStats& stats : chunkStats_) _report.stats.Add(stats);
  _report.simulatedChunks = static_cast<int64_t>(chunkKeys_.size());
  _report.activeChunks = ChunkKeySet(activeChunks_.header).Count();
  failure_ = _report.failure;
  return _report;
}

}  // namespace voxelwater::world
