// The four jobs written plainly, behind the library's boundary: the same job
// records, chunk records, maps and buffers, and the same results, with nothing
// done for speed. Every voxel read goes through the section scheme, every map
// update looks its key up and then adds it, every neighbour across a border is
// looked up in the chunk store, and the active bits of a non-zero word are
// tested one at a time.
// The benchmarks load it in place of the library to measure what the library's
// work buys.
#include <cstdint>

#include "host/engine_hash_map_concurrent.h"
#include "host/engine_hash_map_writer.h"
#include "tests/oracle/plain_rules.h"
#include "host/engine_services.h"
#include "water/jobs/job_entries.h"
#include "water/jobs/water_simulation_apply_flows.h"
#include "water/jobs/water_simulation_calc_flows.h"
#include "water/jobs/water_simulation_collect_chunks.h"
#include "water/jobs/water_simulation_update_chunks.h"

// A voxel change passes through four entry points. RunCollectChunks sets active bits around
// changed voxels and widens the active chunk set. RunCalcFlows visits active voxels and records
// mass changes in a chunk's flows, or in a neighbour's incomingFlows across a border.
// RunApplyFlows merges the two, writes masses and wakes neighbours, leaving cross-border wakes in
// pendingWakes, which RunUpdateChunks turns into active bits. Each buffer is filled by one job and
// emptied by a later one, so the calculation must end before the application starts, and the
// application before the update.
VOXELWATER_BEGIN

namespace {

using Flows = EngineHashMapWriter<int32_t, int32_t>;
using KeySet = EngineHashMapWriter<ChunkKey, uint8_t>;
using ConcurrentKeySet = EngineHashMapConcurrentAdd<ChunkKey, uint8_t>;
using ChangedVoxels = EngineHashMapWriter<ChunkKey, VoxelPosition>;

// Indexed by the direction number given to FindNeighbour and WakeSide: 0 and 1 step along x, 2 and
// 3 along z.
constexpr int32_t Directions[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
/// The order in which the collection widens the active set.
constexpr int32_t Ring[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

// A store without a header gives null just as an absent chunk does, so callers need one check for
// both.
const WaterDataHandle* Lookup(const EngineHashMapField& _chunks, ChunkKey _key) {
  if (_chunks.header == nullptr) return nullptr;
  return ChunkStore(_chunks.header).Find(_key);
}

bool BitSet(const uint64_t* _words, int32_t _voxel) { return (_words[_voxel / 64] >> (_voxel % 64) & 1) != 0; }
// A plain read and write of the whole word, not atomic. Parallel code must not use it on a chunk
// another worker may be handling, which is why WakeSide has a second path.
void SetBit(uint64_t* _words, int32_t _voxel) { _words[_voxel / 64] |= uint64_t{1} << (_voxel % 64); }

// Sums all changes to a voxel into one entry. The unsigned addition makes overflow wrap instead of
// being undefined. Changes of -300 and 300 leave an entry of 0, so a non-empty map does not mean
// that any mass moved.
void AddChange(const EngineHashMapField& _flows, int32_t _voxel, int32_t _amount) {
  Flows map(_flows.header);
  if (int32_t* value = map.Find(_voxel))
    *value = static_cast<int32_t>(static_cast<uint32_t>(*value) + static_cast<uint32_t>(_amount));
  else
    map.TryAdd(_voxel, _amount, _flows.allocator);
}

/// A horizontal neighbour: its chunk's key and record, and its index there.
struct Neighbour {
  ChunkKey key;
  const WaterDataHandle* chunk;
  int32_t x, z, index;
};

// Within the chunk, _found.chunk is the address of _center itself, which lets WakeSide recognise
// the case by pointer. False means the neighbouring chunk is not in the store; the position fields
// are then not set.
bool FindNeighbour(const EngineHashMapField& _chunks, ChunkKey _key, const WaterDataHandle& _center, int32_t _x,
                   int32_t _y, int32_t _z, int32_t _direction, Neighbour& _found) {
  int32_t nx = _x + Directions[_direction][0], nz = _z + Directions[_direction][1];
  _found.key = _key;
  _found.chunk = &_center;
  if (nx < 0 || nx > 15 || nz < 0 || nz > 15) {
    // The shift gives the chunk step and the mask the local coordinate: nx = 16 gives step 1 and x
    // = 0, nx = -1 gives step -1 and x = 15.
    _found.key = OffsetKey(_key, nx >> 4, nz >> 4);
    _found.chunk = Lookup(_chunks, _found.key);
    if (_found.chunk == nullptr) return false;
  }
  _found.x = nx & 15;
  _found.z = nz & 15;
  _found.index = _found.x + _found.z * 16 + _y * 256;
  return true;
}

/// The calculation's view of the chunk store for the plain rules.
struct BoundaryStore {
  struct Chunk {
    ChunkKey key;
    const WaterDataHandle* data;
  };
  WaterSimulationCalcFlows& job;

  int32_t Mass(const Chunk& _chunk, int32_t _v) const { return ReadMass(*_chunk.data, _v); }
  WaterVoxelState State(const Chunk& _chunk, int32_t _v) const { return ReadState(*_chunk.data, _v); }
  GroundWaterColumn Column(const Chunk& _chunk, int32_t _column) const {
    return _chunk.data->groundWaterColumns[_column];
  }
  bool Beside(const Chunk& _chunk, int32_t _dx, int32_t _dz, Chunk& _beside) const {
    _beside.key = OffsetKey(_chunk.key, _dx, _dz);
    _beside.data = Lookup(job.chunks, _beside.key);
    return _beside.data != nullptr;
  }
  void Change(const Chunk& _chunk, int32_t _v, int32_t _amount) const { AddChange(_chunk.data->flows, _v, _amount); }
  // The flows map is updated without synchronisation, so only changes within the same chunk go
  // there. Keys are compared, not record pointers, because the visited chunk is a copy of its
  // handle while Beside returns the store's record.
  void Send(const Chunk& _from, const Chunk& _to, int32_t _v, int32_t _amount) const {
    if (_to.key.x == _from.key.x && _to.key.z == _from.key.z)
      AddChange(_to.data->flows, _v, _amount);
    else
      AddThreadSafe(_to.data->incomingFlows, IncomingFlow{_v, _amount});
  }
  void CountFlow() const { job.stats.flowCount++; }
};

void Calculate(WaterSimulationCalcFlows& _job, ChunkKey _key, const WaterDataHandle& _chunk) {
  _job.stats.chunksProcessed++;
  // activeVoxelsLength counts bits, so 65536 voxels make 1024 words.
  int32_t words = _chunk.activeVoxelsLength / 64;
  bool any = false;
  for (int32_t w = 0; w < words && !any; ++w) any = _chunk.activeVoxels[w] != 0;
  if (!any) return;
  _job.stats.chunksWithActiveVoxels++;
  BoundaryStore store{_job};
  oracle::PlainRules<BoundaryStore> rules(store);
  for (int32_t w = 0; w < words; ++w) {
    if (_chunk.activeVoxels[w] == 0) continue;
    for (int32_t v = w * 64; v < w * 64 + 64; ++v) {
      if (!BitSet(_chunk.activeVoxels, v)) continue;
      _job.stats.voxelsProcessed++;
      // A false result puts the voxel to sleep: later calculations skip it until a change or a
      // wake sets its bit again.
      if (!rules.Visit({_key, &_chunk}, v)) {
        _chunk.activeVoxels[v / 64] &= ~(uint64_t{1} << (v % 64));
        _job.stats.voxelsDeactivated++;
      }
    }
  }
}

// The add is atomic because workers on different chunks may wake the same neighbour at once.
void AddWoken(WaterSimulationApplyFlows& _job, ChunkKey _key) {
  ConcurrentKeySet(_job.wokenChunks).TryAddAtomic(_key, 0, _job.wokenChunksThreadIndex);
}

/// The application of one chunk's changes.
struct Application {
  WaterSimulationApplyFlows& job;
  ChunkKey key;
  const WaterDataHandle& chunk;

  void WakeSide(int32_t _x, int32_t _y, int32_t _z, int32_t _direction) {
    Neighbour to;
    if (!FindNeighbour(job.chunks, key, chunk, _x, _y, _z, _direction, to)) return;
    if (to.chunk == &chunk) {
      SetBit(chunk.activeVoxels, to.index);
    } else {
      // Another worker may be changing the neighbour's bits, so the index is queued, and the key
      // is recorded to lead RunUpdateChunks to the queue.
      AddThreadSafe(to.chunk->pendingWakes, to.index);
      AddWoken(job, to.key);
    }
    job.stats.voxelsWoken++;
  }

  void Apply(int32_t _v, int32_t _change) {
    // Undoes x + 16 z + 256 y: voxel 4660 gives x = 4, z = 3, y = 18.
    int32_t x = _v % 16, z = _v / 16 % 16, y = _v / 256;
    int32_t mass;
    if (IsInGroundWaterLayer(chunk.groundWaterColumns[z * 16 + x], y)) {
      // Inside the layer the stored mass is not read: the change itself, capped at FullMass,
      // becomes the new mass.
      mass = _change < FullMass ? _change : FullMass;
    } else {
      // Changes that cancelled out neither write the voxel nor wake anything around it.
      if (_change == 0) return;
      mass = static_cast<int32_t>(static_cast<uint32_t>(ReadMass(chunk, _v)) + static_cast<uint32_t>(_change));
    }
    WriteMass(chunk, _v, mass);
    SetBit(chunk.activeVoxels, _v);
    WakeSide(x, y, z, 0);
    WakeSide(x, y, z, 1);
    // The top and bottom voxels have no vertical neighbour; without these checks the index would
    // leave the chunk's bits.
    if (y < 255) {
      SetBit(chunk.activeVoxels, _v + 256);
      job.stats.voxelsWoken++;
    }
    if (y > 0) {
      SetBit(chunk.activeVoxels, _v - 256);
      job.stats.voxelsWoken++;
    }
    WakeSide(x, y, z, 2);
    WakeSide(x, y, z, 3);
  }

  // Incoming flows are merged before the emptiness test, or a chunk that only received water from
  // outside would count as settled.
  void Run() {
    int32_t incoming = BufferCount(chunk.incomingFlows);
    for (int32_t j = 0; j < incoming; ++j) {
      IncomingFlow entry = chunk.incomingFlows.header->elements[j];
      AddChange(chunk.flows, entry.voxelIndex, entry.amount);
    }
    EmptyBuffer(chunk.incomingFlows);
    Flows flows(chunk.flows.header);
    if (flows.IsEmpty()) {
      // The atomic increment reserves a distinct element for each worker. The list is not grown
      // here, so it must already have room.
      int32_t at = __atomic_fetch_add(&job.settledChunks->length, 1, __ATOMIC_RELAXED);
      job.settledChunks->elements[at] = key;
      return;
    }
    flows.ForEachSlot([&](int32_t _slot) { Apply(flows.KeyAt(_slot), flows.ValueAt(_slot)); });
    AddWoken(job, key);
  }
};

// Sets bits in neighbouring chunks directly, which the parallel jobs may not do. Those chunks
// enter the active set later, through the ring in RunCollectChunks.
void ActivateAround(const EngineHashMapField& _chunks, ChunkKey _key, const WaterDataHandle& _chunk,
                    VoxelPosition _at) {
  int32_t v = _at.x + _at.z * 16 + _at.y * 256;
  SetBit(_chunk.activeVoxels, v);
  if (_at.y < 255) SetBit(_chunk.activeVoxels, v + 256);
  if (_at.y > 0) SetBit(_chunk.activeVoxels, v - 256);
  Neighbour to;
  for (int32_t direction = 0; direction < 4; ++direction)
    if (FindNeighbour(_chunks, _key, _chunk, _at.x, _at.y, _at.z, direction, to)) SetBit(to.chunk->activeVoxels, to.index);
}

}  // namespace

void RunCollectChunks(void* _jobRecord) {
  auto& job = *static_cast<WaterSimulationCollectChunks*>(_jobRecord);
  KeySet changed(job.changedChunks.header);
  ChangedVoxels voxels(job.changedVoxels.header);
  KeySet active(job.activeChunks.header);
  changed.ForEachSlot([&](int32_t _slot) {
    ChunkKey key = changed.KeyAt(_slot);
    const WaterDataHandle* chunk = Lookup(job.chunks, key);
    if (chunk == nullptr) return;
    // One key may hold many voxels; the walk ends at a negative slot.
    for (int32_t slot = voxels.FindSlot(key); slot >= 0; slot = voxels.NextSlot(key, slot))
      ActivateAround(job.chunks, key, *chunk, voxels.ValueAt(slot));
    active.TryAdd(key, 0, job.activeChunks.allocator);
  });
  changed.Clear();
  voxels.Clear();
  // The members are copied out first because adding keys while walking the set would disturb the
  // walk and could widen it by more than one ring. Chunks active from before are widened too.
  int32_t count = active.Count();
  auto* members = static_cast<ChunkKey*>(Services().mallocTracked(int64_t{count} * 8, 4, TempAllocatorLabel, 0));
  int32_t stored = 0;
  active.ForEachSlot([&](int32_t _slot) {
    if (stored < count) members[stored++] = active.KeyAt(_slot);
  });
  for (int32_t i = 0; i < stored; ++i)
    for (const int32_t* offset : Ring) {
      ChunkKey beside = OffsetKey(members[i], offset[0], offset[1]);
      if (Lookup(job.chunks, beside) != nullptr) active.TryAdd(beside, 0, job.activeChunks.allocator);
    }
}

/// The parallel-for of both flow jobs: each listed chunk in the store, with its
/// stats, given to _process with a copy of its handle.
template <class Job, class Process>
void ForEachListedChunk(Job& _job, void* _ranges, int32_t _jobIndex, Process&& _process) {
  int32_t begin = 0, end = 0;
  while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) {
      // job.stats is a working copy: loaded from the chunk's entry, counted up by _process, then
      // stored back.
      _job.stats = _job.chunkStats[i];
      if (const WaterDataHandle* chunk = Lookup(_job.chunks, _job.chunkKeys[i])) {
        const WaterDataHandle copy = *chunk;
        _process(_job.chunkKeys[i], copy);
      }
      _job.chunkStats[i] = _job.stats;
    }
  }
}

void RunCalcFlows(void* _jobRecord, void* _ranges, int32_t _jobIndex) {
  auto& job = *static_cast<WaterSimulationCalcFlows*>(_jobRecord);
  ForEachListedChunk(job, _ranges, _jobIndex,
                     [&](ChunkKey _key, const WaterDataHandle& _chunk) { Calculate(job, _key, _chunk); });
}

void RunApplyFlows(void* _jobRecord, void* _ranges, int32_t _jobIndex) {
  auto& job = *static_cast<WaterSimulationApplyFlows*>(_jobRecord);
  ForEachListedChunk(job, _ranges, _jobIndex,
                     [&](ChunkKey _key, const WaterDataHandle& _chunk) { Application{job, _key, _chunk}.Run(); });
}

void RunUpdateChunks(void* _jobRecord) {
  auto& job = *static_cast<WaterSimulationUpdateChunks*>(_jobRecord);
  if (job.chunks.header == nullptr || job.chunks.header->firstUnusedSlot <= 0) return;
  KeySet active(job.activeChunks.header);
  // Settled chunks are removed before wakes are delivered, so a chunk that settled but was woken
  // by a neighbour ends up active.
  for (int32_t i = 0; i < job.settledChunks->length; ++i)
    if (Lookup(job.chunks, job.settledChunks->elements[i]) != nullptr) active.Remove(job.settledChunks->elements[i]);
  for (int32_t i = 0; i < job.wokenChunkKeysLength; ++i) {
    const WaterDataHandle* chunk = Lookup(job.chunks, job.wokenChunkKeys[i]);
    // A chunk listed only for its own changes has no queue and is skipped, as is a repeated key
    // whose queue was already emptied.
    if (chunk == nullptr || BufferCount(chunk->pendingWakes) <= 0) continue;
    for (int32_t e = 0; e < BufferCount(chunk->pendingWakes); ++e)
      SetBit(chunk->activeVoxels, chunk->pendingWakes.header->elements[e]);
    EmptyBuffer(chunk->pendingWakes);
    active.TryAdd(job.wokenChunkKeys[i], 0, job.activeChunks.allocator);
  }
}

VOXELWATER_END
