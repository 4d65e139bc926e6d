// The world's data: chunks and their memory, voxel access in world coordinates,
// and the change records.
#include "world/world.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/native_collections.h"
#include "world/chunk_contents.h"
#include "world/chunk_memory.h"
#include "world/key_order.h"

namespace voxelwater::world {
namespace {

using ChunkStoreMap = voxelwater::ChunkStoreWriter;

std::string Describe(ChunkKey _key) { return "(" + std::to_string(_key.x) + ", " + std::to_string(_key.z) + ")"; }

std::string Describe(WorldPosition _position) {
  return "(" + std::to_string(_position.x) + ", " + std::to_string(_position.y) + ", " + std::to_string(_position.z) +
         ")";
}

bool IsValidY(int32_t _y) { return 0 <= _y && _y < ChunkHeight; }

void RequireSection(ChunkKey _key, int32_t _section) {
  if (_section < 0 || _section >= SectionsPerChunk)
    throw std::out_of_range("section " + std::to_string(_section) + " of chunk " + Describe(_key) +
                            " does not exist: sections are 0.." + std::to_string(SectionsPerChunk - 1));
}

// Returns its argument so that the constructor can check the options in its initializer list,
// before any collection exists that would have to be freed.
const WorldOptions& CheckedOptions(const engine::Engine& _engine, const WorldOptions& _options) {
  if (_options.workerCount < 0 || _options.workerCount > _engine.WorkerCount())
    throw std::invalid_argument("workerCount " + std::to_string(_options.workerCount) + " is not 0 (all) or 1.." +
                                std::to_string(_engine.WorkerCount()) + ", the engine's workers");
  if (_options.batchSize < 1)
    throw std::invalid_argument("batchSize " + std::to_string(_options.batchSize) + " is below 1");
  if (_options.bufferCapacityCap < -1)
    throw std::invalid_argument("bufferCapacityCap " + std::to_string(_options.bufferCapacityCap) +
                                " is neither -1 (no cap) nor a capacity");
  return _options;
}

}  // namespace

World::World(engine::Engine& _engine, const WorldOptions& _options)
    : engine_(&_engine), options_(CheckedOptions(_engine, _options)) {
  // The destructor does not run for an object whose constructor throws, so the collections made so
  // far are freed here. Those not yet made still hold their empty initial values, which
  // FreeCollections accepts.
  try {
    chunks_ = CreateMap<ChunkKey, WaterDataHandle>(0, WorldAllocator);
    activeChunks_ = CreateMap<ChunkKey, uint8_t>(0, WorldAllocator);
    changedChunks_ = CreateMap<ChunkKey, uint8_t>(0, WorldAllocator);
    changedVoxels_ = CreateMap<ChunkKey, VoxelPosition>(0, WorldAllocator);
    wokenChunks_ = CreateMap<ChunkKey, uint8_t>(0, WorldAllocator);
    settledChunks_ = CreateKeyList(0, WorldAllocator);
  } catch (...) {
    FreeCollections();
    throw;
  }
}

void World::SetWorkerCount(int32_t _workerCount) {
  // Works on a copy, so a count that fails the check leaves the current options as they were.
  WorldOptions options = options_;
  options.workerCount = _workerCount;
  options_ = CheckedOptions(*engine_, options);
}

World::~World() { FreeCollections(); }

void World::FreeCollections() {
  // The chunks' memory goes before the map, because the handles that lead to it lie in the map's
  // slots. The header is null when the constructor failed early or the world was moved from.
  if (chunks_.header != nullptr) {
    ChunkStoreMap store(chunks_.header);
    store.ForEachSlot([&](int32_t _slot) { DisposeChunkData(store.ValueAt(_slot)); });
  }
  DisposeMap<ChunkKey, WaterDataHandle>(chunks_);
  DisposeMap<ChunkKey, uint8_t>(activeChunks_);
  DisposeMap<ChunkKey, uint8_t>(changedChunks_);
  DisposeMap<ChunkKey, VoxelPosition>(changedVoxels_);
  DisposeMap<ChunkKey, uint8_t>(wokenChunks_);
  DisposeKeyList(settledChunks_, WorldAllocator);
}

// The collections start empty and are then exchanged, so _other is left with empty ones and its
// destructor frees nothing of this world's.
World::World(World&& _other) noexcept : engine_(_other.engine_), options_(_other.options_) { Swap(_other); }

World& World::operator=(World&& _other) noexcept {
  Swap(_other);
  return *this;
}

// Exchanges every field of the class. A new field must be added here as well, or a moved world
// would keep its old value beside the other world's collections.
void World::Swap(World& _other) noexcept {
  std::swap(engine_, _other.engine_);
  std::swap(options_, _other.options_);
  std::swap(chunks_, _other.chunks_);
  std::swap(activeChunks_, _other.activeChunks_);
  std::swap(changedChunks_, _other.changedChunks_);
  std::swap(changedVoxels_, _other.changedVoxels_);
  std::swap(wokenChunks_, _other.wokenChunks_);
  std::swap(settledChunks_, _other.settledChunks_);
  simulatedChunks_.swap(_other.simulatedChunks_);
  receiverPlaces_.swap(_other.receiverPlaces_);
  std::swap(dealtWorkers_, _other.dealtWorkers_);
  failure_.swap(_other.failure_);
  runState_.swap(_other.runState_);
}

void World::AddChunk(ChunkKey _key) {
  if (std::optional<std::string> outside = ChunkOutsideWorld(_key)) throw std::out_of_range(*outside);
  if (HasChunk(_key)) throw WorldError("chunk " + Describe(_key) + " already exists");
  // Until TryAdd succeeds no map owns this memory, so a failure to insert must free it here. Both
  // checks come first, so a refused key allocates nothing.
  WaterDataHandle chunk = CreateChunkData();
  try {
    ChunkStoreMap(chunks_.header).TryAdd(_key, chunk, chunks_.allocator);
  } catch (...) {
    DisposeChunkData(chunk);
    throw;
  }
}

void World::RemoveChunk(ChunkKey _key) {
  // StoredChunk throws for an unknown key before anything has changed. The memory is freed while
  // the slot still holds the handle; removing the key first would lose it.
  DisposeChunkData(StoredChunk(_key));
  ChunkStoreMap(chunks_.header).Remove(_key);
  // The chunk-set update keeps keys the store no longer holds, and the collection
  // would pull the chunk's neighbours back in on every step.
  ChunkKeySet(activeChunks_.header).Remove(_key);
  ForgetChanges(_key);
}

void World::ForgetChanges(ChunkKey _key) {
  ChunkKeySet(changedChunks_.header).Remove(_key);
  ChangedVoxelMap voxels(changedVoxels_.header);
  // A chunk has one entry per recorded voxel, so removal repeats until no entry with the key is
  // left.
  while (voxels.Remove(_key)) {
  }
}

bool World::HasChunk(ChunkKey _key) const { return ChunkStoreMap(chunks_.header).Find(_key) != nullptr; }

std::vector<ChunkKey> World::ChunkKeys() const { return SortedKeys<WaterDataHandle>(chunks_); }

// Returns a writable reference from a const method, since the handle lies in the store's memory
// and not in this object. It points into a slot, so it must not be kept across AddChunk or
// RemoveChunk.
WaterDataHandle& World::StoredChunk(ChunkKey _key) const {
  WaterDataHandle* chunk = ChunkStoreMap(chunks_.header).Find(_key);
  if (chunk == nullptr) throw std::out_of_range("chunk " + Describe(_key) + " does not exist");
  return *chunk;
}

const WaterDataHandle& World::Handle(ChunkKey _key) const { return StoredChunk(_key); }

// Every access to a single voxel or column goes through here, which gives them the same bounds and
// messages. y is checked on its own because a chunk key holds only x and z: a y of 256 would still
// find a chunk and then index past its voxels.
World::VoxelRef World::Locate(WorldPosition _position) const {
  if (!IsValidY(_position.y))
    throw std::out_of_range("position " + Describe(_position) + " lies outside the world: y must be 0..255");
  WaterDataHandle* chunk = ChunkStoreMap(chunks_.header).Find(ChunkOf(_position));
  if (chunk == nullptr)
    throw std::out_of_range("position " + Describe(_position) + " lies outside the world: no chunk " +
                            Describe(ChunkOf(_position)));
  VoxelPosition local = LocalOf(_position);
  return {chunk, VoxelIndex(local.x, local.y, local.z)};
}

GroundWaterColumn& World::ColumnAt(int32_t _worldX, int32_t _worldZ) const {
  // y 0 is valid in every chunk, so only a missing chunk can make this throw.
  VoxelRef voxel = Locate({_worldX, 0, _worldZ});
  return voxel.chunk->groundWaterColumns[ColumnIndex(voxel.voxelIndex)];
}

void World::SetState(WorldPosition _position, WaterVoxelState _state) {
  VoxelRef voxel = Locate(_position);
  StateLayer(*voxel.chunk).Write(voxel.voxelIndex, _state);
}

WaterVoxelState World::State(WorldPosition _position) const {
  VoxelRef voxel = Locate(_position);
  return StateLayer(*voxel.chunk).Read(voxel.voxelIndex);
}

void World::SetMass(WorldPosition _position, int32_t _mass) {
  VoxelRef voxel = Locate(_position);
  MassLayer(*voxel.chunk).Write(voxel.voxelIndex, _mass);
}

int32_t World::Mass(WorldPosition _position) const {
  VoxelRef voxel = Locate(_position);
  return MassLayer(*voxel.chunk).Read(voxel.voxelIndex);
}

void World::SetGroundWater(int32_t _worldX, int32_t _worldZ, int32_t _bottom, int32_t _top) {
  // Checked before the casts below, where 256 would wrap to 0 as a uint8_t.
  if (!IsValidY(_bottom) || !IsValidY(_top) || _bottom > _top)
    throw std::out_of_range("ground-water layer " + std::to_string(_bottom) + ".." + std::to_string(_top) +
                            " of column (" + std::to_string(_worldX) + ", " + std::to_string(_worldZ) +
                            ") is not a range within 0..255");
  // The fields take top before bottom, the reverse of this method's parameters.
  ColumnAt(_worldX, _worldZ) = {1, static_cast<uint8_t>(_top), static_cast<uint8_t>(_bottom)};
}

void World::ClearGroundWater(int32_t _worldX, int32_t _worldZ) { ColumnAt(_worldX, _worldZ) = {}; }

bool World::IsInGroundWaterLayer(WorldPosition _position) const {
  VoxelRef voxel = Locate(_position);
  // The namespace is spelled out because the plain name would find this member function instead of
  // the free one.
  return voxelwater::IsInGroundWaterLayer(voxel.chunk->groundWaterColumns[ColumnIndex(voxel.voxelIndex)], _position.y);
}

void World::SetActive(WorldPosition _position, bool _active) {
  VoxelRef voxel = Locate(_position);
  if (_active)
    voxelwater::SetActive(voxel.chunk->activeVoxels, voxel.voxelIndex);
  else
    ClearActive(voxel.chunk->activeVoxels, voxel.voxelIndex);
}

bool World::IsActive(WorldPosition _position) const {
  VoxelRef voxel = Locate(_position);
  return voxelwater::IsActive(voxel.chunk->activeVoxels, voxel.voxelIndex);
}

void World::FillSectionMass(ChunkKey _key, int32_t _section, int32_t _mass) {
  // Checked first, since the layer is given the section number as it stands.
  RequireSection(_key, _section);
  MassLayer(StoredChunk(_key)).Fill(_section, _mass);
}

void World::FillSectionState(ChunkKey _key, int32_t _section, WaterVoxelState _state) {
  RequireSection(_key, _section);
  StateLayer(StoredChunk(_key)).Fill(_section, _state);
}

void World::RecordChange(WorldPosition _position) {
  // Called only for its exception: a position without a chunk must not enter the records, whose
  // keys have to be chunks of the store.
  Locate(_position);
  ChunkKey key = ChunkOf(_position);
  // Several changes in one chunk share a single key in the set, while the multi-map below takes an
  // entry for each call.
  ChunkKeySet(changedChunks_.header).TryAdd(key, 0, changedChunks_.allocator);
  ChangedVoxelMap(changedVoxels_.header).Add(key, LocalOf(_position), changedVoxels_.allocator);
}

void World::RecordChanges(ChunkKey _key, std::span<const VoxelPosition> _positions) {
  // Comes before the test for an empty list, so a missing chunk is reported even when there is
  // nothing to record.
  StoredChunk(_key);
  // Without this return the chunk would be marked as changed with no changed voxel under it.
  if (_positions.empty()) return;
  ChunkKeySet(changedChunks_.header).TryAdd(_key, 0, changedChunks_.allocator);
  ChangedVoxelMap voxels(changedVoxels_.header);
  for (VoxelPosition position : _positions) voxels.Add(_key, position, changedVoxels_.allocator);
}

void World::ReserveChanges(int64_t _voxels, int32_t _chunks) {
  // Rounded up as growth by doubling would, so that many small edits reallocate rarely.
  auto roomFor = [](int64_t _slots) { return static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(_slots))); };
  ChunkKeySet chunks(changedChunks_.header);
  ChangedVoxelMap voxels(changedVoxels_.header);
  // The sums are made in 64 bits so that a large request cannot overflow before it reaches
  // Reserve. With 1000 slots used and 100 more asked for, 1100 is rounded up to 2048. Should the
  // second Reserve throw, the set has only gained room and its entries are the same.
  chunks.Reserve(changedChunks_.allocator, roomFor(int64_t{chunks.UsedSlots()} + _chunks));
  voxels.Reserve(changedVoxels_.allocator, roomFor(int64_t{voxels.UsedSlots()} + _voxels));
}

int32_t World::PendingChangeCount() const { return ChangedVoxelMap(changedVoxels_.header).Count(); }

std::vector<ChunkKey> World::ActiveChunks() const { return SortedKeys<uint8_t>(activeChunks_); }

}  // namespace voxelwater::world
