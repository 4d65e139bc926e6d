// The active-chunk collection job: turns the host's changed voxels into active
// voxels, empties the change records, and widens the active set by one ring of
// existing neighbour chunks.
#include "water/jobs/water_simulation_collect_chunks.h"

#include "host/allocator.h"
#include "host/engine_hash_map_writer.h"
#include "host/engine_services.h"
#include "water/jobs/job_entries.h"
#include "water/water_data_handle.h"

VOXELWATER_BEGIN

namespace {
using ChunkKeySet = EngineHashMapWriter<ChunkKey, uint8_t>;
/// The change records: the values of changedChunks are never read.
using ChangedChunkMap = EngineHashMapWriter<ChunkKey, uint8_t>;
using ChangedVoxelMap = EngineHashMapWriter<ChunkKey, VoxelPosition>;

/// A word of active bits holds four rows of 16 voxels along x, at one y: bit
/// x + 16 (z % 4) of word z / 4 + 4 y.
constexpr int32_t WordsPerLayer = VoxelsPerLayer / 64;
constexpr uint64_t FirstColumn = 0x0001000100010001ull;  ///< x = 0 of each row
constexpr uint64_t LastColumn = FirstColumn << (ChunkSize - 1);
constexpr int32_t RowBits = ChunkSize;
constexpr int32_t LastRowShift = 64 - RowBits;

void OrInto(const WaterDataHandle* _chunk, int32_t _word, uint64_t _bits) {
  if (_chunk != nullptr && _bits != 0) _chunk->activeVoxels[_word] |= _bits;
}

/// Wakes the changed voxels of one word and their six neighbours: along x and z
/// inside the word by shifts, into the words beside for the rows and layers
/// beyond, and into the chunks beside across a border.
void WakeWord(uint64_t* _center, const BesideChunks& _beside, int32_t _word, uint64_t _changed) {
  _center[_word] |= _changed | (_changed << 1 & ~FirstColumn) | (_changed >> 1 & ~LastColumn) |
                    _changed << RowBits | _changed >> RowBits;
  OrInto(_beside.handles[0], _word, (_changed & FirstColumn) << (ChunkSize - 1));
  OrInto(_beside.handles[1], _word, (_changed & LastColumn) >> (ChunkSize - 1));
  int32_t rowGroup = _word % WordsPerLayer;
  if (rowGroup > 0)
    _center[_word - 1] |= _changed << LastRowShift;
  else
    OrInto(_beside.handles[2], _word + WordsPerLayer - 1, _changed << LastRowShift);
  if (rowGroup < WordsPerLayer - 1)
    _center[_word + 1] |= _changed >> LastRowShift;
  else
    OrInto(_beside.handles[3], _word - (WordsPerLayer - 1), _changed >> LastRowShift);
  if (_word >= WordsPerLayer) _center[_word - WordsPerLayer] |= _changed;
  if (_word < ActiveWordsPerChunk - WordsPerLayer) _center[_word + WordsPerLayer] |= _changed;
}

}  // namespace

/// One chunk's changed voxels as active bits, and the words that hold any: waking
/// them and their neighbours a word at a time sets the bits that waking each
/// voxel's six one by one would, since bits set are the same in any order. On the
/// job's stack; every word is 0 between chunks.
struct ChangedBits {
  uint64_t words[ActiveWordsPerChunk];
  uint16_t used[ActiveWordsPerChunk];
  int32_t usedCount;

  void Add(int32_t _voxelIndex) {
    uint64_t& word = words[_voxelIndex >> 6];
    if (word == 0) used[usedCount++] = static_cast<uint16_t>(_voxelIndex >> 6);
    word |= uint64_t{1} << (_voxelIndex & 63);
  }
};

void RunCollectChunks(void* _jobRecord) { static_cast<WaterSimulationCollectChunks*>(_jobRecord)->Execute(); }

void WaterSimulationCollectChunks::Execute() {
  neighborCache.Construct(chunks);
  ChangedBits changed{};
  ChangedChunkMap(changedChunks.header).ForEachSlot([&](int32_t _slot) {
    ChunkKey key = ChangedChunkMap(changedChunks.header).KeyAt(_slot);
    if (const WaterDataHandle* stored = neighborCache.StoredHandle(key)) ActivateChangedVoxels(key, *stored, changed);
  });
  ChangedChunkMap(changedChunks.header).Clear();
  ChangedVoxelMap(changedVoxels.header).Clear();
  WidenByOneRing();
}

void WaterSimulationCollectChunks::ActivateChangedVoxels(ChunkKey _key, const WaterDataHandle& _chunk,
                                                         ChangedBits& _changed) {
  neighborCache.SetCenter(_key);
  ChangedVoxelMap voxels(changedVoxels.header);
  for (int32_t slot = voxels.FindSlot(_key); slot >= 0; slot = voxels.NextSlot(_key, slot)) {
    VoxelPosition position = voxels.ValueAt(slot);
    _changed.Add(VoxelIndex(position.x, position.y, position.z));
    neighborCache.voxelPosition = position;
  }
  const BesideChunks beside = neighborCache.LookUpBeside();
  for (int32_t i = 0; i < _changed.usedCount; ++i) {
    int32_t word = _changed.used[i];
    WakeWord(_chunk.activeVoxels, beside, word, _changed.words[word]);
    _changed.words[word] = 0;
  }
  _changed.usedCount = 0;
  ChunkKeySet(activeChunks.header).TryAdd(_key, 0, activeChunks.allocator);
}

void WaterSimulationCollectChunks::WidenByOneRing() {
  ChunkKeySet active(activeChunks.header);
  int32_t count = active.Count();
  // A snapshot, so that the keys added below are not widened in the same run. It
  // lives until the engine's end of frame.
  int64_t bytes = int64_t{count} * sizeof(ChunkKey);
  auto* snapshot = static_cast<ChunkKey*>(Services().mallocTracked(bytes, 4, TempAllocatorLabel, 0));
  if (snapshot == nullptr) ReportOutOfMemory(bytes);
  int32_t stored = 0;
  active.ForEachSlot([&](int32_t _slot) {
    if (stored < count) snapshot[stored++] = active.KeyAt(_slot);
  });
  for (int32_t i = 0; i < stored; ++i) {
    ChunkKey key = snapshot[i];
    const ChunkKey ring[4] = {OffsetKey(key, 1, 0), OffsetKey(key, -1, 0), OffsetKey(key, 0, 1), OffsetKey(key, 0, -1)};
    // Most neighbours of an active chunk are active already: asking the set first
    // spares them the store lookup, and the adds are the same.
    for (ChunkKey neighbor : ring)
      if (active.Find(neighbor) == nullptr && neighborCache.StoredHandle(neighbor) != nullptr)
        active.TryAdd(neighbor, 0, activeChunks.allocator);
  }
}

VOXELWATER_END
