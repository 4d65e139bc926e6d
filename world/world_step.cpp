// One simulation step: the four jobs in order, and the host's work between them
// (listing chunks, sizing the buffers and collections the jobs fill, emptying
// them afterwards).
#include <algorithm>
#include <bit>
#include <chrono>
#include <new>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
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
#include "world/step_checks.h"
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
  ReplaceMap<Key, Value>(_map, RoomFor(_needed));
}

/// What a buffer may hold after a job that does not fill it.
const ReceiverBounds NoReceivers;

/// Empties a listed chunk's flows map and sizes it for the coming calculation from
/// its active voxels. A map far larger than both what its last step used and what
/// its active voxels need is replaced, so that a map sized for water that has since
/// settled does not cost every later step.
void PrepareFlows(EngineHashMapField& _flows, int32_t _activeVoxels) {
  int32_t needed = std::max(FlowMap(_flows.header).ClearUsedSlots(), ExpectedFlowEntries(_activeVoxels));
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
  StepPlan plan;
  try {
    if (RunPhases(plan, report)) {
      EmptyStepCollections(std::move(plan.applied));
      FitActiveChunks();
    }
  } catch (const std::bad_alloc& _error) {
    // The host's own work ran out of memory between jobs: the step is half done,
    // as after a job that aborts, and is reported as such a job would report it.
    report.failure = StepFailure{plan.phase, "System.OutOfMemoryException", _error.what()};
  }
  return FinishStep(plan, report);
}

bool World::RunPhases(StepPlan& _plan, StepReport& _report) {
  if (options_.determinismLog != nullptr) options_.determinismLog->BeginStep();
  _plan.phase = CollectChunksJob;
  // The collection empties the change records that its check needs.
  std::vector<ChangedVoxel> changes;
  if (options_.validate) changes = ChangesToCollect(Collections());
  if (!RunCollectChunks(_report)) return false;
  if (options_.validate) StopOnFault(CollectChunksJob, AsleepAfterCollectionFault(chunks_, changes));
  AfterJob(CollectChunksJob, NoReceivers, NoReceivers);
  _plan.phase = CalcFlowsJob;
  _plan.listed = ListedChunks();
  _plan.stats.assign(_plan.listed.size(), WaterChunkStats{});
  _plan.activity = EmptyFlowsAndCountNearBorders(_plan.listed);
  if (!_plan.listed.empty()) {
    _plan.incomingReceivers = SizeIncomingFlows(_plan.listed, _plan.activity);
    BeforeCalculation();
    if (!RunCalcFlows(_plan.listed, _plan.stats, _report)) return false;
    AfterJob(CalcFlowsJob, _plan.incomingReceivers, NoReceivers);
    _plan.phase = ApplyFlowsJob;
    _plan.applied = ChunksToApply(_plan.listed, _plan.incomingReceivers);
    _plan.stats.resize(_plan.applied.size());
    _plan.wakeReceivers = SizeApplicationCollections(_plan.applied, _plan.activity);
    if (!RunApplyFlows(_plan.applied, _plan.stats, _report)) return false;
    if (options_.validate) StopOnFault(ApplyFlowsJob, AsleepAfterApplicationFault(chunks_, wokenChunks_));
    AfterJob(ApplyFlowsJob, NoReceivers, _plan.wakeReceivers);
  }
  _plan.phase = UpdateChunksJob;
  _plan.woken = SortedKeys<uint8_t>(wokenChunks_);
  if (!RunUpdateChunks(_plan.woken, _report)) return false;
  AfterJob(UpdateChunksJob, NoReceivers, NoReceivers);
  return true;
}

void World::AfterJob(const char* _job, const ReceiverBounds& _incomingBounds,
                     const ReceiverBounds& _wakeBounds) const {
  if (options_.validate) {
    std::optional<std::string> fault = CollectionFault(Collections());
    if (!fault) fault = IncomingFlowsFault(chunks_, _incomingBounds);
    if (!fault) fault = PendingWakesFault(chunks_, _wakeBounds);
    StopOnFault(_job, fault);
  }
  if (options_.determinismLog != nullptr)
    for (ChunkKey key : ChunkKeys()) options_.determinismLog->Record(_job, key, Handle(key));
  if (options_.afterEachJob) options_.afterEachJob(_job, *this);
}

StepCollections World::Collections() const {
  return {chunks_, activeChunks_, changedChunks_, changedVoxels_, wokenChunks_, settledChunks_,
          engine_->ThreadIndexCount()};
}

void World::StopOnFault(const char* _job, const std::optional<std::string>& _fault) {
  if (_fault) StopOnBrokenInvariant(std::string("after ") + _job, *_fault);
}

void World::BeforeCalculation() const {
  if (!options_.validate) return;
  if (std::optional<std::string> fault = FlowsNotEmptyFault(chunks_))
    StopOnBrokenInvariant(std::string("as ") + CalcFlowsJob + " starts", *fault);
}

bool World::RunCollectChunks(StepReport& _report) {
  // Slots handed out since the last emptying: what this step recorded.
  int32_t changedChunkSlots = ChunkKeySet(changedChunks_.header).UsedSlots();
  int32_t changedVoxelSlots = ChangedVoxelMap(changedVoxels_.header).UsedSlots();
  // The job empties the records whole, in time proportional to their capacity: a
  // record that a burst of changes grew, and that holds nothing now, is replaced
  // before it is emptied again rather than after.
  if (changedChunkSlots == 0) FitEmptyMap<ChunkKey, uint8_t>(changedChunks_, 0);
  if (changedVoxelSlots == 0) FitEmptyMap<ChunkKey, VoxelPosition>(changedVoxels_, 0);
  WaterSimulationCollectChunks record{};
  record.activeChunks = activeChunks_;
  record.chunks = chunks_;
  record.changedChunks = changedChunks_;
  record.changedVoxels = changedVoxels_;
  if (!TimeJob(CollectChunksJob, _report.times.collectChunks, _report,
               [&] { return engine_->RunSingle(engine_->CollectChunks(), &record); }))
    return false;
  FitEmptyMap<ChunkKey, uint8_t>(changedChunks_, changedChunkSlots);
  FitEmptyMap<ChunkKey, VoxelPosition>(changedVoxels_, changedVoxelSlots);
  return true;
}

int32_t World::ParticipantsOver(int32_t _chunks) const {
  return ParticipantsFor(*engine_, options_.workerCount, Batches(_chunks));
}

std::vector<ChunkKey> World::ListedChunks() const {
  std::vector<ChunkKey> sorted = ActiveChunks();
  int32_t participants = ParticipantsOver(static_cast<int32_t>(sorted.size()));
  return dealtWorkers_.Order(ChunkStoreMap(chunks_.header), sorted, participants, options_.batchSize);
}

std::vector<BorderActivity> World::EmptyFlowsAndCountNearBorders(const std::vector<ChunkKey>& _listed) {
  // The last step's flows maps wait until now, so that emptying them and counting
  // what this step's chunks can send share one pass, on the workers unless it is a
  // few chunks; it is the step's only pass over the chunks outside the jobs. The collection that
  // ran in between does not read the maps.
  // A listed chunk's map is emptied and sized where its active voxels are counted;
  // the others of the last step (receivers that are not active) are only emptied.
  // So each map is touched at one index alone: the listed chunks are the active set.
  ChunkStoreMap store(chunks_.header);
  ChunkKeySet active(activeChunks_.header);
  size_t count = std::max(_listed.size(), simulatedChunks_.size());
  std::vector<BorderActivity> activity(_listed.size());
  ForEachLightItem(*engine_, static_cast<int32_t>(count), options_.workerCount, [&](int32_t _i) {
    auto i = static_cast<size_t>(_i);
    if (i < simulatedChunks_.size() && active.Find(simulatedChunks_[i]) == nullptr)
      if (WaterDataHandle* chunk = store.Find(simulatedChunks_[i])) FlowMap(chunk->flows.header).ClearUsedSlots();
    if (i < _listed.size())
      if (WaterDataHandle* chunk = store.Find(_listed[i])) {
        activity[i] = ActiveVoxelsNearBorders(*chunk);
        PrepareFlows(chunk->flows, activity[i].inChunk);
      }
  });
  simulatedChunks_.clear();
  return activity;
}

ReceiverBounds World::SizeIncomingFlows(const std::vector<ChunkKey>& _listed,
                                        const std::vector<BorderActivity>& _activity) {
  std::vector<BorderCounts> counts(_listed.size());
  std::transform(_activity.begin(), _activity.end(), counts.begin(), SendBounds);
  ReceiverBounds receivers;
  CreditNeighbours(ChunkStoreMap(chunks_.header), _listed, counts, receiverPlaces_, receivers);
  ReserveForBounds(receivers, &WaterDataHandle::incomingFlows, options_.bufferCapacityCap);
  return receivers;
}

bool World::RunCalcFlows(const std::vector<ChunkKey>& _listed, std::vector<WaterChunkStats>& _stats,
                         StepReport& _report) {
  WaterSimulationCalcFlows record{};
  record.chunkKeys = _listed.data();
  record.hostData0 = _listed.size();
  record.chunkStats = _stats.data();
  record.hostData1 = _stats.size();
  record.chunks = chunks_;
  return TimeJob(CalcFlowsJob, _report.times.calcFlows, _report, [&] {
    auto count = static_cast<int32_t>(_listed.size());
    return engine_->RunParallelFor(engine_->CalcFlows(), &record, sizeof(record), -1, count, options_.batchSize,
                                   ParticipantsOver(count));
  });
}

std::vector<ChunkKey> World::ChunksToApply(const std::vector<ChunkKey>& _listed,
                                           const ReceiverBounds& _incomingReceivers) {
  // Water sent across a border waits in the receiver's incomingFlows until the
  // receiver's own flow application merges it. A receiver outside the active set
  // is applied in this step too: left waiting, its water would be missing from the
  // masses, the digest and a save until something woke the chunk.
  // Only a chunk credited by the calculation's bound can have received any. The
  // listed chunks are the active set, and each receiver comes once. The receivers
  // follow in the world's order, so the order of the appends that a chunk receives
  // does not depend on how the receivers were found.
  std::vector<ChunkKey> applied = _listed;
  ChunkKeySet active(activeChunks_.header);
  for (const ReceiverBound& receiver : _incomingReceivers)
    if (BufferCount(receiver.chunk->incomingFlows) > 0 && active.Find(receiver.key) == nullptr)
      applied.push_back(receiver.key);
  std::sort(applied.begin() + static_cast<std::ptrdiff_t>(_listed.size()), applied.end(), KeyLess);
  return applied;
}

ReceiverBounds World::SizeApplicationCollections(const std::vector<ChunkKey>& _applied,
                                                 const std::vector<BorderActivity>& _activity) {
  // The receivers listed after the collection's chunks have no flows entries of
  // their own, only what they received. Between two emptyings a flows map is only
  // added to, so its entries are its used slots.
  // The workers have just written every chunk's flows map header and incomingFlows
  // count, so each is a line in another core's cache: asking for all of them
  // before reading any lets their transfers overlap.
  // Finding the chunks also notes the worker each is dealt to, for the next step's list.
  ChunkStoreMap store(chunks_.header);
  auto count = static_cast<int32_t>(_applied.size());
  int32_t participants = ParticipantsOver(count);
  std::vector<const WaterDataHandle*> handles(_applied.size());
  for (int32_t i = 0; i < count; ++i) {
    int32_t slot = store.FindSlot(_applied[static_cast<size_t>(i)]);
    if (slot < 0) continue;
    const WaterDataHandle* chunk = handles[static_cast<size_t>(i)] = &store.ValueAt(slot);
    __builtin_prefetch(chunk->flows.header);
    __builtin_prefetch(chunk->incomingFlows.header);
    dealtWorkers_.Note(slot, DealtWorker(i, participants, options_.batchSize));
  }
  std::vector<BorderCounts> counts(_applied.size());
  for (size_t i = 0; i < _applied.size(); ++i) {
    const WaterDataHandle* chunk = handles[i];
    if (chunk == nullptr) continue;
    counts[i] = WakeBounds(i < _activity.size() ? _activity[i] : BorderActivity{},
                           FlowMap(chunk->flows.header).UsedSlots(), BufferCount(chunk->incomingFlows));
  }
  return ReserveForWakes(_applied, counts);
}

ReceiverBounds World::ReserveForWakes(const std::vector<ChunkKey>& _applied, const std::vector<BorderCounts>& _counts) {
  ChunkStoreMap store(chunks_.header);
  ReceiverBounds receivers;
  CreditNeighbours(store, _applied, _counts, receiverPlaces_, receivers);
  ReserveForBounds(receivers, &WaterDataHandle::pendingWakes, options_.bufferCapacityCap);

  // Every key the application adds to wokenChunks is a listed chunk (its own key)
  // or a chunk beside one (a wake sent there), and its concurrent add never grows
  // the set: it gets a slot for each of those keys, exactly, as a game's host
  // sizes it, so that every step runs the add at the size it promises to work in.
  int32_t woken = static_cast<int32_t>(_applied.size());
  ChunkKeySet active(activeChunks_.header);
  for (const ReceiverBound& receiver : receivers) woken += active.Find(receiver.key) == nullptr;
  if (wokenChunks_.header->entryCapacity != woken) ReplaceMap<ChunkKey, uint8_t>(wokenChunks_, woken);

  // The append to settledChunks does not check its capacity: one key per index.
  if (settledChunks_->capacity < static_cast<int32_t>(_applied.size())) {
    NativeListHeader<ChunkKey>* fresh =
        CreateKeyList(static_cast<int32_t>(std::bit_ceil(_applied.size())), WorldAllocator);
    DisposeKeyList(settledChunks_, WorldAllocator);
    settledChunks_ = fresh;
  }
  return receivers;
}

void World::SizeForFirstStep() {
  // A loaded world's maps and buffers hold nothing, so its first step would size
  // every one of them from nothing, allocating on the step's time. They are sized
  // here instead, by the step's own pass and bounds over the active set as loaded;
  // what a step will need beyond that it still reserves itself. The application's
  // bounds take the entries the calculation is expected to leave, and the room
  // each chunk's incomingFlows was given.
  std::vector<ChunkKey> listed = SortedKeys<uint8_t>(activeChunks_);
  if (listed.empty()) return;
  std::vector<BorderActivity> activity = EmptyFlowsAndCountNearBorders(listed);
  ReceiverBounds incoming = SizeIncomingFlows(listed, activity);
  std::vector<int32_t> incomingRoom(listed.size());
  for (const ReceiverBound& receiver : incoming) {
    auto at = std::lower_bound(listed.begin(), listed.end(), receiver.key, KeyLess);
    if (at != listed.end() && KeysEqual(*at, receiver.key))
      incomingRoom[static_cast<size_t>(at - listed.begin())] = receiver.bound;
  }
  std::vector<BorderCounts> counts(listed.size());
  for (size_t i = 0; i < listed.size(); ++i)
    counts[i] = WakeBounds(activity[i], ExpectedFlowEntries(activity[i].inChunk), incomingRoom[i]);
  ReserveForWakes(listed, counts);
}

bool World::RunApplyFlows(const std::vector<ChunkKey>& _applied, std::vector<WaterChunkStats>& _stats,
                          StepReport& _report) {
  WaterSimulationApplyFlows record{};
  record.chunkKeys = _applied.data();
  record.hostData0 = _applied.size();
  record.settledChunks = settledChunks_;
  record.wokenChunks = wokenChunks_.header;
  record.chunks = chunks_;
  record.chunkStats = _stats.data();
  record.hostData1 = _stats.size();
  return TimeJob(ApplyFlowsJob, _report.times.applyFlows, _report, [&] {
    auto count = static_cast<int32_t>(_applied.size());
    return engine_->RunParallelFor(engine_->ApplyFlows(), &record, sizeof(record),
                                   offsetof(WaterSimulationApplyFlows, wokenChunksThreadIndex), count,
                                   options_.batchSize, ParticipantsOver(count));
  });
}

bool World::RunUpdateChunks(const std::vector<ChunkKey>& _woken, StepReport& _report) {
  WaterSimulationUpdateChunks record{};
  record.wokenChunkKeys = _woken.data();
  record.wokenChunkKeysLength = static_cast<int32_t>(_woken.size());
  record.settledChunks = settledChunks_;
  record.activeChunks = activeChunks_;
  record.chunks = chunks_;
  return TimeJob(UpdateChunksJob, _report.times.updateChunks, _report,
                 [&] { return engine_->RunSingle(engine_->UpdateChunks(), &record); });
}

void World::EmptyStepCollections(std::vector<ChunkKey> _applied) {
  // Only the applied chunks gained flows entries, and the maps saw no removal and
  // no concurrent add; the next step empties them.
  bool simulated = !_applied.empty();
  simulatedChunks_ = std::move(_applied);
  settledChunks_->length = 0;
  if (simulated) ChunkKeySet(wokenChunks_.header).Clear();
}

void World::FitActiveChunks() {
  int32_t count = ChunkKeySet(activeChunks_.header).Count();
  if (!IsOversized(activeChunks_, count)) return;
  // Added in the world's key order, so the new set's layout depends on its keys alone.
  std::vector<ChunkKey> keys = ActiveChunks();
  ReplaceMap<ChunkKey, uint8_t>(activeChunks_, RoomFor(count));
  for (ChunkKey key : keys) ChunkKeySet(activeChunks_.header).TryAdd(key, 0, activeChunks_.allocator);
}

StepReport World::FinishStep(const StepPlan& _plan, StepReport& _report) {
  engine_->EndFrame();
  for (const WaterChunkStats& stats : _plan.stats) _report.stats.Add(stats);
  _report.simulatedChunks = static_cast<int64_t>(_plan.stats.size());
  _report.activeChunks = ChunkKeySet(activeChunks_.header).Count();
  failure_ = _report.failure;
  return _report;
}

}  // namespace voxelwater::world
