// The validation layer's checks of a step's collections.
#include "world/step_checks.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "engine/native_collection_checks.h"
#include "engine/native_collections.h"
#include "water/ground_water_column.h"
#include "water/water_data_handle.h"

namespace voxelwater::world {
namespace {

using ChunkStoreMap = voxelwater::ChunkStore;

std::string Describe(ChunkKey _key) {
  return "chunk (" + std::to_string(_key.x) + ", " + std::to_string(_key.z) + ")";
}

// The caller names the entry types because the field itself carries none; they must match what the
// map holds. A fault comes back with the map's name in front, and no fault comes back as an empty
// optional.
template <class Key, class Value>
std::optional<std::string> SlotFault(const EngineHashMapField& _map, const char* _name, int32_t _threadIndexCount) {
  if (auto fault = engine::MapSlotFault<Key, Value>(*_map.header, _threadIndexCount))
    return std::string(_name) + ": " + *fault;
  return std::nullopt;
}

/// Every key of the ChunkKey map _map is a chunk of the store.
template <class Value>
std::optional<std::string> KeysOutsideStore(const EngineHashMapField& _map, const char* _name,
                                            const ChunkStoreMap& _store) {
  // The walk runs to its end whatever the callback finds, so the first fault is kept and the store
  // is not searched again once there is one.
  std::optional<std::string> fault;
  EngineHashMapView<ChunkKey, Value>(_map.header).ForEachEntry([&](ChunkKey _key, const Value&) {
    if (!fault && _store.Find(_key) == nullptr) fault = Describe(_key) + " is in " + _name + " but not in the chunk store";
  });
  return fault;
}

/// The first fault _check finds in a chunk of the store, named by the chunk.
template <class Check>
std::optional<std::string> FirstChunkFault(const EngineHashMapField& _chunks, Check&& _check) {
  std::optional<std::string> fault;
  ChunkStoreMap store(_chunks.header);
  // After the first fault the remaining slots are passed over without calling _check. The slot
  // goes to _check along with the handle so that a check can look up values kept per slot, as
  // BufferFault does.
  store.ForEachSlot([&](int32_t _slot) {
    if (fault) return;
    if (auto found = _check(_slot, store.ValueAt(_slot))) fault = Describe(store.KeyAt(_slot)) + ": " + *found;
  });
  return fault;
}

/// Per slot of the store, the bound of the chunk there in _receivers; 0 elsewhere.
std::vector<int32_t> BoundsBySlot(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers) {
  // Sized by the store's capacity so that any slot can index it. The slots in _receivers were
  // looked up when the bounds were built, so they fit only while the store has not gained, lost or
  // moved a chunk since.
  std::vector<int32_t> bounds(static_cast<size_t>(_chunks.header->entryCapacity), 0);
  for (const ReceiverBound& receiver : _receivers) bounds[static_cast<size_t>(receiver.storeSlot)] = receiver.bound;
  return bounds;
}

template <class Element>
std::optional<std::string> BufferFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers,
                                       UnsafeFixedBuffer<Element> WaterDataHandle::*_buffer, const char* _name) {
  // Built once before the walk, so each chunk costs one array read instead of a search through the
  // receivers.
  std::vector<int32_t> bounds = BoundsBySlot(_chunks, _receivers);
  return FirstChunkFault(_chunks, [&](int32_t _slot, const WaterDataHandle& _chunk) -> std::optional<std::string> {
    int32_t count = BufferCount(_chunk.*_buffer), bound = bounds[static_cast<size_t>(_slot)];
    // A buffer filled exactly to its bound passes: with a bound of 12, 12 entries are fine and 13
    // are a fault. A chunk that is no receiver has bound 0, so a single entry there is a fault,
    // and so is a negative count.
    if (0 <= count && count <= bound) return std::nullopt;
    return std::string(_name) + " holds " + std::to_string(count) + " entries, beyond the bound " +
           std::to_string(bound) + " it was sized by";
  });
}

std::string DescribeVoxel(VoxelPosition _p) {
  return "voxel (" + std::to_string(_p.x) + ", " + std::to_string(_p.y) + ", " + std::to_string(_p.z) + ")";
}

/// One of a voxel's six neighbours: its chunk's key and stored handle, and its place there.
struct Neighbor {
  ChunkKey chunk;
  // Points into the store, so it holds only as long as the store's entries stay where they are.
  const WaterDataHandle* handle;
  VoxelPosition position;
};

/// Calls _visit with each neighbour of the voxel at _position of chunk _key that
/// exists: above and below within the column, beside in the chunk or the chunk beside.
template <class Visit>
void ForEachNeighbor(const ChunkStoreMap& _store, ChunkKey _key, VoxelPosition _position, Visit&& _visit) {
  // The chunk _key must be in the store: its handle is passed on without a null test, and the
  // visitors read through it. Only the chunks beside it may be absent.
  const WaterDataHandle* center = _store.Find(_key);
  // A voxel at y = 0 has no neighbour below and one at ChunkHeight - 1 none above, so those are
  // left out.
  for (int32_t dy : {1, -1})
    if (int32_t y = _position.y + dy; 0 <= y && y < ChunkHeight)
      _visit(Neighbor{_key, center, {_position.x, y, _position.z}});
  for (XZOffset offset : {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                          WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS}) {
    int32_t x = _position.x + offset.x, z = _position.z + offset.z;
    if (IsInsideChunk(x, z)) {
      _visit(Neighbor{_key, center, {x, _position.y, z}});
      continue;
    }
    // The shift gives the chunk step and the mask the place inside that chunk. From x = 0 toward
    // X_NEG, x is -1: the step is -1 and the place 15. From x = 15 toward X_POS, x is 16: the step
    // is 1 and the place 0.
    ChunkKey beside = OffsetKey(_key, x >> 4, z >> 4);
    if (const WaterDataHandle* handle = _store.Find(beside))
      _visit(Neighbor{beside, handle, {x & (ChunkSize - 1), _position.y, z & (ChunkSize - 1)}});
  }
}

bool IsActiveAt(const WaterDataHandle& _chunk, VoxelPosition _p) {
  return IsActive(_chunk.activeVoxels, VoxelIndex(_p.x, _p.y, _p.z));
}

/// "voxel (x, y, z)" in _from's own chunk, "voxel (x, y, z) of chunk (a, b)" in another.
std::string DescribeNeighbor(ChunkKey _from, const Neighbor& _neighbor) {
  std::string voxel = DescribeVoxel(_neighbor.position);
  return KeysEqual(_from, _neighbor.chunk) ? voxel : voxel + " of " + Describe(_neighbor.chunk);
}

/// Per chunk that holds queued wakes, one bit per voxel index queued.
class QueuedWakes {
 public:
  // The first question about a chunk turns its whole pendingWakes buffer into bits, and later ones
  // only test a bit. Wakes appended after that first question are not seen, so one object serves
  // one check, during which the buffers and the handles' addresses stay unchanged.
  bool Holds(const WaterDataHandle& _chunk, int32_t _voxelIndex) {
    auto [found, added] = bits_.try_emplace(&_chunk);
    std::vector<uint64_t>& bits = found->second;
    if (added) {
      bits.assign(ActiveWordsPerChunk, 0);
      const int32_t* wakes = _chunk.pendingWakes.header->elements;
      // An index outside the chunk is skipped, because setting its bit would write past the end of
      // the bits.
      for (int32_t e = 0; e < BufferCount(_chunk.pendingWakes); ++e)
        if (0 <= wakes[e] && wakes[e] < VoxelsPerChunk) SetActive(bits.data(), wakes[e]);
    }
    return IsActive(bits.data(), _voxelIndex);
  }

 private:
  std::unordered_map<const WaterDataHandle*, std::vector<uint64_t>> bits_;
};

}  // namespace

// Goes by changedChunks, so voxels recorded under a key missing from that set are not listed, nor
// are those of chunks the store lacks. A voxel recorded twice appears twice. The list is a copy
// and stays usable after the maps are emptied.
std::vector<ChangedVoxel> ChangesToCollect(const StepCollections& _c) {
  std::vector<ChangedVoxel> changes;
  ChunkStoreMap store(_c.chunks.header);
  ChangedVoxelMap voxels(_c.changedVoxels.header);
  ChunkKeySet(_c.changedChunks.header).ForEachEntry([&](ChunkKey _key, uint8_t) {
    if (store.Find(_key) == nullptr) return;
    for (int32_t slot = voxels.FindSlot(_key); slot >= 0; slot = voxels.NextSlot(_key, slot))
      changes.push_back({_key, voxels.ValueAt(slot)});
  });
  return changes;
}

// Each recorded voxel and each of its existing neighbours must be active, including neighbours in
// the chunks beside. Every change must name a chunk the store still holds, which is how
// ChangesToCollect picks them.
std::optional<std::string> AsleepAfterCollectionFault(const EngineHashMapField& _chunks,
                                                      std::span<const ChangedVoxel> _changes) {
  ChunkStoreMap store(_chunks.header);
  for (const ChangedVoxel& change : _changes) {
    // Called only once a fault is found, so voxels that pass build no text.
    auto changed = [&] {
      return Describe(change.chunk) + ": " + DescribeVoxel(change.position) + " was recorded as changed, yet ";
    };
    if (!IsActiveAt(*store.Find(change.chunk), change.position)) return changed() + "it is not active";
    std::optional<std::string> fault;
    ForEachNeighbor(store, change.chunk, change.position, [&](const Neighbor& _neighbor) {
      if (!fault && !IsActiveAt(*_neighbor.handle, _neighbor.position))
        fault = changed() + DescribeNeighbor(change.chunk, _neighbor) + " is not active";
    });
    if (fault) return fault;
  }
  return std::nullopt;
}

// Reads the entries still in each chunk's flows map, so it must run before those maps and the
// pendingWakes buffers are emptied. The voxel of an applied entry must be active itself; a
// neighbour in another chunk may instead be waiting in that chunk's pendingWakes.
std::optional<std::string> AsleepAfterApplicationFault(const EngineHashMapField& _chunks,
                                                       const EngineHashMapField& _wokenChunks) {
  ChunkStoreMap store(_chunks.header);
  ChunkKeySet woken(_wokenChunks.header);
  QueuedWakes queued;
  std::optional<std::string> fault;
  // What is wrong with the neighbour of an applied voxel, or nothing.
  auto neighborFault = [&](ChunkKey _key, const Neighbor& _neighbor) -> std::optional<std::string> {
    if (IsActiveAt(*_neighbor.handle, _neighbor.position)) return std::nullopt;
    const VoxelPosition& p = _neighbor.position;
    std::string neighbor = DescribeNeighbor(_key, _neighbor);
    // A neighbour in the entry's own chunk must already be active, so a queued wake does not
    // excuse it and the queue is not even asked.
    if (KeysEqual(_key, _neighbor.chunk) || !queued.Holds(*_neighbor.handle, VoxelIndex(p.x, p.y, p.z)))
      return neighbor + " is neither active nor queued in its chunk's pendingWakes";
    if (woken.Find(_neighbor.chunk) == nullptr)
      return neighbor + " is queued in its chunk's pendingWakes, but that chunk is not in wokenChunks";
    return std::nullopt;
  };
  store.ForEachSlot([&](int32_t _slot) {
    const ChunkKey key = store.KeyAt(_slot);
    const WaterDataHandle& chunk = store.ValueAt(_slot);
    FlowMap(chunk.flows.header).ForEachEntry([&](int32_t _voxelIndex, int32_t _change) {
      if (fault) return;
      const VoxelPosition position{VoxelX(_voxelIndex), VoxelY(_voxelIndex), VoxelZ(_voxelIndex)};
      // Outside a ground-water layer an entry of 0 requires no one to be awake; inside a layer it
      // is checked like any other entry.
      if (_change == 0 && !IsInGroundWaterLayer(chunk.groundWaterColumns[ColumnIndex(_voxelIndex)], position.y)) return;
      std::optional<std::string> found;
      // The voxel's own fault takes precedence; otherwise the first neighbour at fault is the one
      // reported.
      if (!IsActiveAt(chunk, position)) found = "it is not active";
      ForEachNeighbor(store, key, position, [&](const Neighbor& _neighbor) {
        if (!found) found = neighborFault(key, _neighbor);
      });
      if (found) fault = Describe(key) + ": " + DescribeVoxel(position) + " had its flows entry applied, yet " + *found;
    });
  });
  return fault;
}

// The order matters: each map's slots are checked before any walk or search relies on them, the
// store's first because the later checks go through it. Each check runs only if those before it
// found nothing, so the result is the earliest fault.
std::optional<std::string> CollectionFault(const StepCollections& _c) {
  ChunkStoreMap store(_c.chunks.header);
  const int32_t threads = _c.threadIndexCount;
  std::optional<std::string> fault = SlotFault<ChunkKey, WaterDataHandle>(_c.chunks, "the chunk store", threads);
  if (!fault) fault = SlotFault<ChunkKey, uint8_t>(_c.activeChunks, "activeChunks", threads);
  if (!fault) fault = SlotFault<ChunkKey, uint8_t>(_c.changedChunks, "changedChunks", threads);
  if (!fault) fault = SlotFault<ChunkKey, VoxelPosition>(_c.changedVoxels, "changedVoxels", threads);
  if (!fault) fault = SlotFault<ChunkKey, uint8_t>(_c.wokenChunks, "wokenChunks", threads);
  if (!fault)
    fault = FirstChunkFault(_c.chunks, [&](int32_t, const WaterDataHandle& _chunk) {
      return SlotFault<int32_t, int32_t>(_chunk.flows, "its flows map", threads);
    });
  if (!fault) fault = KeysOutsideStore<uint8_t>(_c.activeChunks, "activeChunks", store);
  if (!fault) fault = KeysOutsideStore<uint8_t>(_c.changedChunks, "changedChunks", store);
  if (!fault) fault = KeysOutsideStore<VoxelPosition>(_c.changedVoxels, "changedVoxels", store);
  if (!fault) fault = KeysOutsideStore<uint8_t>(_c.wokenChunks, "wokenChunks", store);
  // The length is checked before the loop below uses it to read elements; a fault here also keeps
  // that loop from starting.
  if (!fault)
    if (auto length = engine::ListLengthFault(*_c.settledChunks)) fault = "settledChunks: " + *length;
  for (int32_t i = 0; !fault && i < _c.settledChunks->length; ++i)
    if (store.Find(_c.settledChunks->elements[i]) == nullptr)
      fault = Describe(_c.settledChunks->elements[i]) + " is in settledChunks but not in the chunk store";
  return fault;
}

std::optional<std::string> FlowsNotEmptyFault(const EngineHashMapField& _chunks) {
  return FirstChunkFault(_chunks, [](int32_t, const WaterDataHandle& _chunk) -> std::optional<std::string> {
    FlowMap flows(_chunk.flows.header);
    // Both tests must say empty, so a map that passes only one of them is reported too.
    if (flows.UsedSlots() != 0 || !flows.IsEmpty())
      return "its flows map holds " + std::to_string(flows.Count()) + " entries as the calculation starts";
    if (BufferCount(_chunk.incomingFlows) != 0)
      return "its incomingFlows holds " + std::to_string(BufferCount(_chunk.incomingFlows)) +
             " entries as the calculation starts";
    return std::nullopt;
  });
}

// _receivers must be the list that sized these buffers for the flow calculation, as the bounds of
// another job would not fit the counts.
std::optional<std::string> IncomingFlowsFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers) {
  return BufferFault(_chunks, _receivers, &WaterDataHandle::incomingFlows, "its incomingFlows");
}

// Here _receivers must come from the bounds of the flow application, the job that fills
// pendingWakes.
std::optional<std::string> PendingWakesFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers) {
  return BufferFault(_chunks, _receivers, &WaterDataHandle::pendingWakes, "its pendingWakes");
}

// Does not return: the process ends here, so no later step works on the broken state.
void StopOnBrokenInvariant(const std::string& _moment, const std::string& _fault) {
  std::fprintf(stderr, "voxelwater validation: %s: %s\n", _moment.c_str(), _fault.c_str());
  // Flushed by hand because abort need not write out buffered output.
  std::fflush(stderr);
  std::abort();
}

}  // namespace voxelwater::world
