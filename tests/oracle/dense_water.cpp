/*
 * Runs a dense reference copy of a world's water and checks the library's state against it. The
 * constructor copies every chunk out of a World and links neighbours by index. CalculateFlows then
 * lets PlainRules read that copy through DenseStore, which adds each change to pending_, and
 * ApplyFlows writes the sums into the masses and wakes voxels for the next step. Digest and
 * FirstDifference compare the result with a world, so both sides must have taken the same steps.
 */
#include "tests/oracle/dense_water.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/native_collections.h"
#include "tests/oracle/plain_rules.h"
#include "water/water_data_handle.h"
#include "world/digest.h"

namespace voxelwater::oracle {
namespace {

/// Adds one chunk as the world digest does: key, every mass, every active word.
template <class MassOf, class WordOf>
void AddChunk(world::Fnv1a64& _digest, ChunkKey _key, MassOf&& _massOf, WordOf&& _wordOf) {
  // FNV-1a depends on order, so Digest and WaterDigest both feed their chunks through here to stay
  // comparable.
  _digest.Add(_key.x);
  _digest.Add(_key.z);
  for (int32_t v = 0; v < VoxelsPerChunk; ++v) _digest.Add(_massOf(v));
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) _digest.Add(_wordOf(w));
}

// The voxel index must fit in the low 16 bits. Chunk 2, voxel 5 gives 2 * 65536 + 5 = 131077,
// which ApplyFlows splits back into 2 and 5.
uint64_t PendingKey(int32_t _chunk, int32_t _v) { return uint64_t{static_cast<uint32_t>(_chunk)} << 16 | static_cast<uint32_t>(_v); }

}  // namespace

/// The dense arrays as the plain rules see them.
class DenseStore {
 public:
  using Chunk = int32_t;

  explicit DenseStore(DenseWater& _water) : water_(_water) {}

  int32_t Mass(Chunk _chunk, int32_t _v) const { return water_.chunks_[_chunk].mass[_v]; }
  WaterVoxelState State(Chunk _chunk, int32_t _v) const { return water_.chunks_[_chunk].state[_v]; }
  GroundWaterColumn Column(Chunk _chunk, int32_t _column) const { return water_.chunks_[_chunk].columns[_column]; }
  // On false, _beside has been overwritten with -1 and must not be used as an index.
  bool Beside(Chunk _chunk, int32_t _dx, int32_t _dz, Chunk& _beside) const {
    _beside = water_.chunks_[_chunk].beside[(_dx + 1) * 3 + _dz + 1];
    return _beside >= 0;
  }
  void Change(Chunk _chunk, int32_t _v, int32_t _amount) const {
    // The first change to a voxel inserts a zero entry. The sum is taken unsigned because signed
    // overflow would be undefined.
    int32_t& pending = water_.pending_[PendingKey(_chunk, _v)];
    pending = static_cast<int32_t>(static_cast<uint32_t>(pending) + static_cast<uint32_t>(_amount));
  }
  // One map serves all chunks, so a flow across a border needs only its receiver.
  void Send(Chunk, Chunk _to, int32_t _v, int32_t _amount) const { Change(_to, _v, _amount); }
  void CountFlow() const {}

 private:
  DenseWater& water_;
};

// Works in three passes: copy all chunks, link neighbours, then activate the recorded changes,
// which needs the links because waking can cross a border. The check compares counts only, not
// which positions were given.
DenseWater::DenseWater(const world::World& _world, std::span<const world::WorldPosition> _recordedChanges) {
  if (static_cast<size_t>(_world.PendingChangeCount()) > _recordedChanges.size())
    throw std::invalid_argument("the world holds " + std::to_string(_world.PendingChangeCount()) +
                                " recorded changes, and only " + std::to_string(_recordedChanges.size()) +
                                " were given");
  std::vector<ChunkKey> keys = _world.ChunkKeys();
  for (ChunkKey key : keys) {
    const WaterDataHandle& handle = _world.Handle(key);
    Chunk chunk{key, std::vector<int32_t>(VoxelsPerChunk), std::vector<WaterVoxelState>(VoxelsPerChunk),
                std::vector<uint8_t>(VoxelsPerChunk), {}, {}};
    for (int32_t v = 0; v < VoxelsPerChunk; ++v) {
      chunk.mass[v] = ReadMass(handle, v);
      chunk.state[v] = ReadState(handle, v);
      chunk.active[v] = IsActive(handle.activeVoxels, v);
    }
    for (int32_t column = 0; column < VoxelsPerLayer; ++column) chunk.columns[column] = handle.groundWaterColumns[column];
    chunks_.push_back(std::move(chunk));
  }
  // keys and chunks_ share one order, so a position in keys is also the chunk's index. Entry 4,
  // for dx = dz = 0, is the chunk itself, and Wake relies on it for steps that stay inside.
  for (Chunk& chunk : chunks_)
    for (int32_t dx = -1; dx <= 1; ++dx)
      for (int32_t dz = -1; dz <= 1; ++dz) {
        ChunkKey beside = OffsetKey(chunk.key, dx, dz);
        int32_t found = -1;
        for (size_t i = 0; i < keys.size(); ++i)
          if (KeysEqual(keys[i], beside)) found = static_cast<int32_t>(i);
        chunk.beside[(dx + 1) * 3 + dz + 1] = found;
      }
  for (world::WorldPosition position : _recordedChanges) Activate(position);
}

// A position whose chunk was not copied matches nothing and is ignored.
void DenseWater::Activate(world::WorldPosition _position) {
  ChunkKey key = world::ChunkOf(_position);
  for (int32_t c = 0; c < static_cast<int32_t>(chunks_.size()); ++c) {
    if (!KeysEqual(chunks_[c].key, key)) continue;
    VoxelPosition local = world::LocalOf(_position);
    int32_t v = VoxelIndex(local.x, local.y, local.z);
    std::vector<uint8_t>& active = chunks_[c].active;
    active[v] = 1;
    if (local.y < ChunkHeight - 1) active[v + VoxelsPerLayer] = 1;
    if (local.y > 0) active[v - VoxelsPerLayer] = 1;
    Wake(c, local.x, local.y, local.z, -1, 0);
    Wake(c, local.x, local.y, local.z, 1, 0);
    Wake(c, local.x, local.y, local.z, 0, -1);
    Wake(c, local.x, local.y, local.z, 0, 1);
  }
}

void DenseWater::Step() {
  CalculateFlows();
  ApplyFlows();
}

// Masses stay untouched while the rules run, so the visiting order cannot change the outcome. A
// voxel that settles here can be woken again by ApplyFlows, which must run before the next
// calculation or the changes of both add up.
void DenseWater::CalculateFlows() {
  DenseStore store(*this);
  PlainRules<DenseStore> rules(store);
  voxelsProcessed_ = 0;
  for (int32_t c = 0; c < static_cast<int32_t>(chunks_.size()); ++c) {
    std::vector<uint8_t>& active = chunks_[c].active;
    for (int32_t v = 0; v < VoxelsPerChunk; ++v) {
      if (!active[v]) continue;
      ++voxelsProcessed_;
      if (!rules.Visit(c, v)) active[v] = 0;
    }
  }
}

void DenseWater::ApplyFlows() {
  // The map's order is arbitrary but harmless: each voxel has one entry, and applying it writes
  // only that voxel's mass and sets flags to 1.
  for (auto [key, change] : pending_) Apply(static_cast<int32_t>(key >> 16), static_cast<int32_t>(key & 0xFFFF), change);
  pending_.clear();
}

void DenseWater::Apply(int32_t _chunk, int32_t _v, int32_t _change) {
  Chunk& chunk = chunks_[_chunk];
  // Voxel 4660 gives x = 4, z = 3, y = 18, since 18 * 256 + 3 * 16 + 4 = 4660.
  int32_t x = _v % 16, z = _v / 16 % 16, y = _v / 256;
  if (IsInGroundWaterLayer(chunk.columns[z * 16 + x], y)) {
    // The change replaces the mass instead of adding to it. The rules post only FullMass to a
    // layer voxel, so one holding 40 ends at FullMass, not 40 above it.
    chunk.mass[_v] = _change < FullMass ? _change : FullMass;
  } else {
    // Flows that cancel, such as 30 in and 30 out, wake nothing and leave the flag as
    // CalculateFlows set it.
    if (_change == 0) return;
    chunk.mass[_v] = static_cast<int32_t>(static_cast<uint32_t>(chunk.mass[_v]) + static_cast<uint32_t>(_change));
  }
  chunk.active[_v] = 1;
  if (y < ChunkHeight - 1) chunk.active[_v + VoxelsPerLayer] = 1;
  if (y > 0) chunk.active[_v - VoxelsPerLayer] = 1;
  Wake(_chunk, x, y, z, -1, 0);
  Wake(_chunk, x, y, z, 1, 0);
  Wake(_chunk, x, y, z, 0, -1);
  Wake(_chunk, x, y, z, 0, 1);
}

void DenseWater::Wake(int32_t _chunk, int32_t _x, int32_t _y, int32_t _z, int32_t _dx, int32_t _dz) {
  int32_t nx = _x + _dx, nz = _z + _dz;
  // The shift picks the chunk and the mask the voxel within it: nx = -1 gives chunk offset -1 and
  // x = 15, nx = 16 gives offset 1 and x = 0. Without a chunk there, the wake is dropped.
  int32_t target = chunks_[_chunk].beside[((nx >> 4) + 1) * 3 + (nz >> 4) + 1];
  if (target >= 0) chunks_[target].active[VoxelIndex(nx & 15, _y, nz & 15)] = 1;
}

uint64_t DenseWater::Digest() const {
  world::Fnv1a64 digest;
  digest.Add(static_cast<uint32_t>(chunks_.size()));
  for (const Chunk& chunk : chunks_) {
    AddChunk(digest, chunk.key, [&](int32_t _v) { return chunk.mass[_v]; }, [&](int32_t _w) {
      uint64_t word = 0;
      // Voxel 130 lands in word 2, bit 2. Flags must be 0 or 1, as a larger byte would spill into
      // other voxels' bits.
      for (int32_t bit = 0; bit < 64; ++bit) word |= uint64_t{chunk.active[_w * 64 + bit]} << bit;
      return word;
    });
  }
  return digest.Value();
}

/// Whether the chunk's masses and active words are _chunk's, a section and a word
/// at a time: the fuzzer asks after every step, mostly of chunks that agree.
bool DenseWater::Matches(const Chunk& _chunk, const WaterDataHandle& _handle, const uint64_t* _activeWords) {
  for (int32_t section = 0; section < SectionsPerChunk; ++section) {
    const int32_t* dense = _chunk.mass.data() + section * VoxelsPerSection;
    // A null section pointer means that all its voxels hold the section's default mass.
    if (const int32_t* masses = _handle.massSections[section]) {
      if (memcmp(masses, dense, VoxelsPerSection * sizeof(int32_t)) != 0) return false;
    } else {
      int32_t fill = _handle.massSectionDefaults[section];
      for (int32_t offset = 0; offset < VoxelsPerSection; ++offset)
        if (dense[offset] != fill) return false;
    }
  }
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) {
    uint64_t word = 0;
    for (int32_t bit = 0; bit < 64; ++bit) word |= uint64_t{_chunk.active[w * 64 + bit]} << bit;
    if (word != _activeWords[w]) return false;
  }
  return true;
}

// Matches passes over equal chunks quickly, and only a chunk that fails it is searched voxel by
// voxel. Mass is reported before activity.
std::optional<std::string> DenseWater::FirstDifference(const world::World& _world, LibraryActivity _activity) const {
  ChunkKeySet woken(_world.WokenChunks().header);
  std::vector<uint64_t> withQueued(ActiveWordsPerChunk);
  for (const Chunk& chunk : chunks_) {
    const WaterDataHandle& handle = _world.Handle(chunk.key);
    const uint64_t* words = handle.activeVoxels;
    if (_activity == LibraryActivity::BitsAndQueuedWakes && BufferCount(handle.pendingWakes) > 0 &&
        woken.Find(chunk.key) != nullptr) {
      // The queued wakes go into a copy, leaving the world's own bits alone. assign overwrites
      // whatever the previous chunk left in the buffer.
      withQueued.assign(words, words + ActiveWordsPerChunk);
      for (int32_t e = 0; e < BufferCount(handle.pendingWakes); ++e)
        SetActive(withQueued.data(), handle.pendingWakes.header->elements[e]);
      words = withQueued.data();
    }
    if (Matches(chunk, handle, words)) continue;
    for (int32_t v = 0; v < VoxelsPerChunk; ++v) {
      int32_t mass = ReadMass(handle, v);
      bool active = IsActive(words, v);
      if (mass == chunk.mass[v] && active == (chunk.active[v] != 0)) continue;
      std::string place = "voxel (" + std::to_string(VoxelX(v)) + ", " + std::to_string(VoxelY(v)) + ", " +
                          std::to_string(VoxelZ(v)) + ") of chunk (" + std::to_string(chunk.key.x) + ", " +
                          std::to_string(chunk.key.z) + ")";
      if (mass != chunk.mass[v])
        return place + " holds " + std::to_string(mass) + " in the library and " + std::to_string(chunk.mass[v]) +
               " by the plain rules";
      // The masses agree by now, so the flags must differ and the plain side is the opposite of
      // active.
      return place + " is " + (active ? "active" : "settled") + " in the library and " +
             (active ? "settled" : "active") + " by the plain rules";
    }
  }
  return std::nullopt;
}

// Reads the active words as stored, so wakes still queued in pendingWakes do not count.
uint64_t WaterDigest(const world::World& _world) {
  world::Fnv1a64 digest;
  std::vector<ChunkKey> keys = _world.ChunkKeys();
  digest.Add(static_cast<uint32_t>(keys.size()));
  for (ChunkKey key : keys) {
    const WaterDataHandle& chunk = _world.Handle(key);
    AddChunk(digest, key, [&](int32_t _v) { return ReadMass(chunk, _v); }, [&](int32_t _w) { return chunk.activeVoxels[_w]; });
  }
  return digest.Value();
}

}  // namespace voxelwater::oracle
