// The validation layer's checks of a step's collections.
#include "world/step_checks.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/native_collection_checks.h"
#include "engine/native_collections.h"
#include "water/water_data_handle.h"

namespace voxelwater::world {
namespace {

using ChunkStoreMap = voxelwater::ChunkStore;

std::string Describe(ChunkKey _key) {
  return "chunk (" + std::to_string(_key.x) + ", " + std::to_string(_key.z) + ")";
}

// Puts the collection's name in front of the fault that MapSlotFault reports, so the message tells
// which map is broken. An intact map gives nullopt.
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
  std::optional<std::string> fault;
  EngineHashMapView<ChunkKey, Value>(_map.header).ForEachEntry([&](ChunkKey _key, const Value&) {
    // The first fault is kept: once it is set, the remaining entries are passed over without a
    // lookup, and the message is not overwritten.
    if (!fault && _store.Find(_key) == nullptr) fault = Describe(_key) + " is in " + _name + " but not in the chunk store";
  });
  return fault;
}

/// The first fault _check finds in a chunk of the store, named by the chunk.
template <class Check>
std::optional<std::string> FirstChunkFault(const EngineHashMapField& _chunks, Check&& _check) {
  std::optional<std::string> fault;
  ChunkStoreMap store(_chunks.header);
  store.ForEachSlot([&](int32_t _slot) {
    // Later chunks are not checked after a fault, so _check may rely on the chunks before it
    // having passed.
    if (fault) return;
    if (auto found = _check(_slot, store.ValueAt(_slot))) fault = Describe(store.KeyAt(_slot)) + ": " + *found;
  });
  return fault;
}

/// Per slot of the store, the bound of the chunk there in _receivers; 0 elsewhere.
std::vector<int32_t> BoundsBySlot(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers) {
  // Sized by the store's slot capacity, not by its number of chunks, because storeSlot is a slot
  // index and occupied slots need not be contiguous.
  std::vector<int32_t> bounds(static_cast<size_t>(_chunks.header->entryCapacity), 0);
  for (const ReceiverBound& receiver : _receivers) bounds[static_cast<size_t>(receiver.storeSlot)] = receiver.bound;
  return bounds;
}

// The buffer is passed as a member pointer, so incomingFlows and pendingWakes share one check
// despite their different element types. The slots in _receivers must still belong to the same
// chunks, so the store must not have been rearranged since the bounds were built.
template <class Element>
std::optional<std::string> BufferFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers,
                                       UnsafeFixedBuffer<Element> WaterDataHandle::*_buffer, const char* _name) {
  std::vector<int32_t> bounds = BoundsBySlot(_chunks, _receivers);
  return FirstChunkFault(_chunks, [&](int32_t _slot, const WaterDataHandle& _chunk) -> std::optional<std::string> {
    int32_t count = BufferCount(_chunk.*_buffer), bound = bounds[static_cast<size_t>(_slot)];
    // With bound 5, counts 0 to 5 pass, while 6 and -1 are faults. A chunk absent from _receivers
    // has bound 0, so a single entry there is a fault.
    if (0 <= count && count <= bound) return std::nullopt;
    return std::string(_name) + " holds " + std::to_string(count) + " entries, beyond the bound " +
           std::to_string(bound) + " it was sized by";
  });
}

}  // namespace

// Returns the first fault only, and the order of the checks matters. Each map's slots are verified
// before its entries are walked or its keys looked up, since a damaged slot structure could
// mislead those walks. The chunk store goes first because the later checks iterate it or search
// it.
std::optional<std::string> CollectionFault(const StepCollections& _c) {
  ChunkStoreMap store(_c.chunks.header);
  const int32_t threads = _c.threadIndexCount;
  std::optional<std::string> fault = SlotFault<ChunkKey, WaterDataHandle>(_c.chunks, "the chunk store", threads);
  if (!fault) fault = SlotFault<ChunkKey, uint8_t>(_c.activeChunks, "activeChunks", threads);
  if (!fault) fault = SlotFault<ChunkKey, uint8_t>(_c.changedChunks, "changedChunks", threads);
  if (!fault) fault = SlotFault<ChunkKey, VoxelPosition>(_c.changedVoxels, "changedVoxels", threads);
  if (!fault) fault = SlotFault<ChunkKey, uint8_t>(_c.wokenChunks, "wokenChunks", threads);
  // Reaches the flows map of each chunk through the store, whose own slots have passed by now.
  if (!fault)
    fault = FirstChunkFault(_c.chunks, [&](int32_t, const WaterDataHandle& _chunk) {
      return SlotFault<int32_t, int32_t>(_chunk.flows, "its flows map", threads);
    });
  if (!fault) fault = KeysOutsideStore<uint8_t>(_c.activeChunks, "activeChunks", store);
  if (!fault) fault = KeysOutsideStore<uint8_t>(_c.changedChunks, "changedChunks", store);
  if (!fault) fault = KeysOutsideStore<VoxelPosition>(_c.changedVoxels, "changedVoxels", store);
  if (!fault) fault = KeysOutsideStore<uint8_t>(_c.wokenChunks, "wokenChunks", store);
  // The length is checked against the list before the loop below uses it as its limit, so a bad
  // length cannot send the loop past the elements.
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
    // Being empty is not enough: the map must have no used slots either.
    if (flows.UsedSlots() != 0 || !flows.IsEmpty())
      return "its flows map holds " + std::to_string(flows.Count()) + " entries as the calculation starts";
    // The buffer is sized for the coming entries alone, so leftovers would take their room: with
    // bound 20 and 3 entries left over, only 17 would fit.
    if (BufferCount(_chunk.incomingFlows) != 0)
      return "its incomingFlows holds " + std::to_string(BufferCount(_chunk.incomingFlows)) +
             " entries as the calculation starts";
    return std::nullopt;
  });
}

// An empty _receivers makes each bound 0, which turns this into a check that the buffers are
// empty.
std::optional<std::string> IncomingFlowsFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers) {
  return BufferFault(_chunks, _receivers, &WaterDataHandle::incomingFlows, "its incomingFlows");
}

std::optional<std::string> PendingWakesFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers) {
  return BufferFault(_chunks, _receivers, &WaterDataHandle::pendingWakes, "its pendingWakes");
}

void StopOnBrokenInvariant(const std::string& _moment, const std::string& _fault) {
  std::fprintf(stderr, "voxelwater validation: %s: %s\n", _moment.c_str(), _fault.c_str());
  // Flushed explicitly because abort need not flush open streams, and the message would be lost if
  // stderr were buffered. No destructors run after this point.
  std::fflush(stderr);
  std::abort();
}

}  // namespace voxelwater::world
