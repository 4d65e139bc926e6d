/*
 * Moves whole chunks between a world, the caller's arrays and a framed byte format, and tells the
 * world which voxels to wake. Array contents pass through the section layers, so a section of
 * equal values ends up without an array. Loading goes over the payload twice: first into scratch
 * chunks to find faults, then into the world. Chunks being added are held by a guard that removes
 * them again unless the call reaches its end, and their water, with the neighbours' water facing
 * them, is recorded last. Changes are counted and room for them is taken before they are recorded.
 */
#include "world/chunk_transfer.h"

#include <algorithm>
#include <bitset>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "world/chunk_contents.h"
#include "world/chunk_memory.h"
#include "world/edit_room.h"
#include "world/key_order.h"
#include "world/world_file_format.h"

namespace voxelwater::world {
namespace {

constexpr FileKind ChunkFile = {{'V', 'X', 'C', 'H', 'U', 'N', 'K', '\0'}, 1, "a file of voxelwater chunks"};

using KeySet = std::set<ChunkKey, decltype(&KeyLess)>;

/// One bit per voxel of a chunk, at its voxel index.
using VoxelSet = std::bitset<VoxelsPerChunk>;

// Index 805 gives "[805] (voxel 5, 3, 2)", since 805 = 3 * 256 + 2 * 16 + 5.
std::string VoxelAt(int32_t _index) {
  // Appended piece by piece, as DescribeChunk is.
  std::string text = "[";
  text += std::to_string(_index);
  text += "] (voxel " + std::to_string(VoxelX(_index)) + ", " + std::to_string(VoxelY(_index)) + ", " +
          std::to_string(VoxelZ(_index)) + ")";
  return text;
}

// An empty span passes, since it means the layer is left out. A length that passes lets the later
// loops index the span by voxel or column.
template <class Span>
std::optional<std::string> WrongLength(const Span& _values, size_t _length, const char* _name) {
  if (_values.empty() || _values.size() == _length) return std::nullopt;
  return std::string(_name) + " holds " + std::to_string(_values.size()) + " values; a chunk has " +
         std::to_string(_length);
}

/// The voxels of _voxels as positions in the chunk, in index order.
std::vector<VoxelPosition> PositionsOf(const VoxelSet& _voxels) {
  std::vector<VoxelPosition> positions;
  positions.reserve(_voxels.count());
  for (int32_t index = 0; index < VoxelsPerChunk; ++index)
    if (_voxels[index]) positions.push_back({VoxelX(index), VoxelY(index), VoxelZ(index)});
  return positions;
}

// Both ends are included: column 5 with a band from 10 to 12 marks indices 2565, 2821 and 3077.
// Without ground water, top and bottom are not looked at.
void MarkBand(VoxelSet& _voxels, int32_t _column, const GroundWaterColumn& _band) {
  if (_band.hasGroundWater == 0) return;
  for (int32_t y = _band.groundWaterBottom; y <= _band.groundWaterTop; ++y)
    _voxels.set(static_cast<size_t>(_column + y * VoxelsPerLayer));
}

/// The voxels whose mass or state _arrays change in _chunk, and those of the bands it
/// changes, old and new.
std::unique_ptr<VoxelSet> ChangedBy(const WaterDataHandle& _chunk, const ConstChunkArrays& _arrays) {
  auto changed = std::make_unique<VoxelSet>();
  SectionedLayer<int32_t> masses = MassLayer(_chunk);
  SectionedLayer<WaterVoxelState> states = StateLayer(_chunk);
  for (int32_t index = 0; index < VoxelsPerChunk; ++index) {
    // The emptiness test comes first, so a layer left out is never indexed and counts as
    // unchanged.
    bool differs = (!_arrays.masses.empty() && masses.Read(index) != _arrays.masses[index]) ||
                   (!_arrays.states.empty() && states.Read(index) != _arrays.states[index]);
    if (differs) changed->set(static_cast<size_t>(index));
  }
  if (_arrays.groundWater.empty()) return changed;
  for (int32_t column = 0; column < VoxelsPerLayer; ++column) {
    const GroundWaterColumn& old = _chunk.groundWaterColumns[column];
    const GroundWaterColumn& given = _arrays.groundWater[column];
    if (old.hasGroundWater == given.hasGroundWater && old.groundWaterTop == given.groundWaterTop &&
        old.groundWaterBottom == given.groundWaterBottom)
      continue;
    // Voxels common to both bands are marked too: 8..10 becoming 8..12 marks 8 to 12. A band that
    // vanishes still has its old voxels marked.
    MarkBand(*changed, column, old);
    MarkBand(*changed, column, given);
  }
  return changed;
}

/// The voxels of _chunk that hold water or lie in a band: what a chunk brought into
/// a world must wake. Closed faces without water beside them move nothing.
std::unique_ptr<VoxelSet> WaterOf(const WaterDataHandle& _chunk) {
  auto water = std::make_unique<VoxelSet>();
  SectionedLayer<int32_t> masses = MassLayer(_chunk);
  for (int32_t section = 0; section < SectionsPerChunk; ++section) {
    // No array and a default of 0 mean 1024 dry voxels, so air is passed over a section at a time.
    if (masses.Section(section) == nullptr && masses.Default(section) == 0) continue;
    for (int32_t index = section * VoxelsPerSection; index < (section + 1) * VoxelsPerSection; ++index)
      if (masses.Read(index) != 0) water->set(static_cast<size_t>(index));
  }
  // Band voxels count even where their mass is 0.
  for (int32_t column = 0; column < VoxelsPerLayer; ++column)
    MarkBand(*water, column, _chunk.groundWaterColumns[column]);
  return water;
}

/// Marks the water of _neighbour along the border it shares with the chunk at
/// _offset from it: that water met a missing chunk there, which stops water as a
/// closed face does, and may have settled against it.
void MarkWaterFacing(const World& _world, ChunkKey _neighbour, int32_t _dx, int32_t _dz, VoxelSet& _marked) {
  SectionedLayer<int32_t> masses = MassLayer(_world.Handle(_neighbour));
  for (int32_t i = 0; i < ChunkSize; ++i)
    for (int32_t y = 0; y < ChunkHeight; ++y) {
      // One of _dx and _dz is 0, and i runs along that axis. For a neighbour that has the chunk at
      // +1 in x, this walks the plane x = 15.
      int32_t x = _dx == 0 ? i : (_dx > 0 ? 15 : 0), z = _dz == 0 ? i : (_dz > 0 ? 15 : 0);
      int32_t index = VoxelIndex(x, y, z);
      if (masses.Read(index) != 0) _marked.set(static_cast<size_t>(index));
    }
}

/// Records what chunks brought into the world must wake: their own water, and the
/// water of the chunks beside them that faces them (but for chunks among _arrived).
/// Everything is listed and room taken before the first record.
void RecordArrivals(World& _world, const std::vector<ChunkKey>& _arrived) {
  std::vector<std::pair<ChunkKey, std::vector<VoxelPosition>>> records;
  // Arrivals are left out as neighbours because all their water is listed under their own key.
  KeySet arrived(_arrived.begin(), _arrived.end(), &KeyLess);
  VoxelSet facing;
  for (ChunkKey key : _arrived) {
    records.emplace_back(key, PositionsOf(*WaterOf(_world.Handle(key))));
    const std::pair<int32_t, int32_t> offsets[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (auto [dx, dz] : offsets) {
      ChunkKey neighbour{key.x + dx, key.z + dz};
      if (!IsWorldChunk(neighbour) || !_world.HasChunk(neighbour) || arrived.contains(neighbour)) continue;
      // The set is reused, so marks from the previous neighbour have to go first.
      facing.reset();
      MarkWaterFacing(_world, neighbour, -dx, -dz, facing);
      // A neighbour bordering two arrivals gets two entries, one for each border, so the size
      // below counts records rather than chunks.
      records.emplace_back(neighbour, PositionsOf(facing));
    }
  }
  int64_t count = 0;
  for (const auto& [key, positions] : records) count += static_cast<int64_t>(positions.size());
  // A failure up to here has recorded nothing, not even for the old neighbours, so AddedChunks has
  // only chunks to take back.
  _world.ReserveChanges(count, static_cast<int32_t>(records.size()));
  for (const auto& [key, positions] : records) _world.RecordChanges(key, positions);
}

// Needs all 65536 values: section 3 reads those from 3072 to 4095. Sections that have become
// uniform lose their arrays on the way.
template <class Value>
void Assign(SectionedLayer<Value> _layer, std::span<const Value> _values) {
  if (_values.empty()) return;
  for (int32_t section = 0; section < SectionsPerChunk; ++section)
    _layer.Assign(section, _values.data() + section * VoxelsPerSection);
}

template <class Value>
void Copy(const SectionedLayer<Value>& _layer, std::span<Value> _into) {
  if (_into.empty()) return;
  for (int32_t section = 0; section < SectionsPerChunk; ++section) {
    Value* target = _into.data() + section * VoxelsPerSection;
    if (const Value* values = _layer.Section(section))
      std::copy_n(values, VoxelsPerSection, target);
    else
      std::fill_n(target, VoxelsPerSection, _layer.Default(section));
  }
}

// Records nothing; the callers do that. Section arrays may be allocated on the way unless room for
// them was taken before.
void Write(const WaterDataHandle& _chunk, const ConstChunkArrays& _arrays) {
  Assign(MassLayer(_chunk), _arrays.masses);
  Assign(StateLayer(_chunk), _arrays.states);
  if (!_arrays.groundWater.empty()) std::copy_n(_arrays.groundWater.data(), VoxelsPerLayer, _chunk.groundWaterColumns);
}

/// Removes the chunks added so far unless dismissed, so that a call that fails on
/// the way leaves the world as it found it.
class AddedChunks {
 public:
  explicit AddedChunks(World& _world) : world_(_world) {}
  ~AddedChunks() {
    // Also runs when an exception leaves the caller's scope. After Keep the list is empty and
    // nothing is removed.
    for (ChunkKey key : keys_) world_.RemoveChunk(key);
  }
  AddedChunks(const AddedChunks&) = delete;
  AddedChunks& operator=(const AddedChunks&) = delete;
  void Add(ChunkKey _key) {
    // The key is noted only after the add succeeds, so a chunk that was there before is not
    // removed when AddChunk refuses it.
    world_.AddChunk(_key);
    keys_.push_back(_key);
  }
  std::vector<ChunkKey> Keep() { return std::exchange(keys_, {}); }

 private:
  World& world_;
  std::vector<ChunkKey> keys_;
};


/// The keys of a chunk file's payload, each checked against what a world may hold;
/// FormatFault for the first fault.
std::vector<ChunkKey> CheckedChunks(std::span<const uint8_t> _payload) {
  ByteReader reader(_payload);
  std::vector<ChunkKey> keys;
  KeySet seen(&KeyLess);
  for (auto count = reader.Take<uint32_t>(); count > 0; --count) {
    auto key = reader.Take<ChunkKey>();
    if (std::optional<std::string> outside = ChunkOutsideWorld(key)) throw FormatFault(*outside);
    if (!seen.insert(key).second) throw FormatFault("chunk " + DescribeChunk(key) + " is listed twice");
    // The contents are decoded into a chunk that belongs to no world, since they can only be
    // judged once read.
    WaterDataHandle scratch = CreateChunkData();
    std::optional<std::string> fault;
    // The scratch chunk has to be disposed of on each way out: here when decoding throws, below
    // before a fault that was found is thrown.
    try {
      TakeChunkContents(reader, key, scratch);
      fault = ImpossibleContent(key, scratch);
    } catch (...) {
      DisposeChunkData(scratch);
      throw;
    }
    DisposeChunkData(scratch);
    if (fault) throw FormatFault(*fault);
    keys.push_back(key);
  }
  if (reader.Remaining() != 0)
    throw FormatFault("it is damaged: " + std::to_string(reader.Remaining()) + " bytes follow the last chunk");
  return keys;
}

}  // namespace

std::optional<std::string> RefusedContent(ChunkKey _key, const ConstChunkArrays& _arrays) {
  // Lengths come before values, and masses before states before bands, so the first fault in that
  // order is the one reported.
  if (auto wrong = WrongLength(_arrays.masses, VoxelsPerChunk, "masses")) return wrong;
  if (auto wrong = WrongLength(_arrays.states, VoxelsPerChunk, "states")) return wrong;
  if (auto wrong = WrongLength(_arrays.groundWater, VoxelsPerLayer, "ground_water")) return wrong;
  for (size_t i = 0; i < _arrays.masses.size(); ++i)
    if (_arrays.masses[i] < 0 || _arrays.masses[i] > MaxCompressedMass)
      return "masses" + VoxelAt(static_cast<int32_t>(i)) + " is " + std::to_string(_arrays.masses[i]) +
             ", outside 0.." + std::to_string(MaxCompressedMass);
  for (size_t i = 0; i < _arrays.states.size(); ++i)
    if ((_arrays.states[i] & ~Solid) != 0)
      return "states" + VoxelAt(static_cast<int32_t>(i)) + " is " + std::to_string(_arrays.states[i]) +
             ", outside 0.." + std::to_string(Solid);
  for (size_t i = 0; i < _arrays.groundWater.size(); ++i)
    if (auto fault = ImpossibleColumn(_key, _arrays.groundWater[i], static_cast<int32_t>(i)))
      return "ground_water[" + std::to_string(i) + "]: " + *fault;
  return std::nullopt;
}

void ReadChunkContents(const World& _world, ChunkKey _key, const ChunkArrays& _into) {
  const WaterDataHandle& chunk = _world.Handle(_key);
  Copy(MassLayer(chunk), _into.masses);
  Copy(StateLayer(chunk), _into.states);
  if (!_into.groundWater.empty()) std::copy_n(chunk.groundWaterColumns, VoxelsPerLayer, _into.groundWater.data());
}

void WriteChunkContents(World& _world, ChunkKey _key, const ConstChunkArrays& _arrays) {
  const WaterDataHandle& chunk = _world.Handle(_key);
  // The comparison needs the old contents, so it comes before Write; afterwards nothing would
  // differ.
  std::vector<VoxelPosition> changed = PositionsOf(*ChangedBy(chunk, _arrays));
  EditRoom room(_world);
  room.Changes(static_cast<int64_t>(changed.size()), 1);
  // Array room is asked for only where Write will need it: a section with masses all 0 and mixed
  // states asks for StatesLayer alone.
  for (int32_t section = 0; section < SectionsPerChunk; ++section) {
    uint8_t layers = 0;
    if (!_arrays.masses.empty() && !IsUniform(_arrays.masses.data() + section * VoxelsPerSection)) layers |= MassesLayer;
    if (!_arrays.states.empty() && !IsUniform(_arrays.states.data() + section * VoxelsPerSection)) layers |= StatesLayer;
    if (layers != 0) room.Sections(_key, section, section, layers);
  }
  Write(chunk, _arrays);
  _world.RecordChanges(_key, changed);
  room.Keep();
}

void AddChunkWithContents(World& _world, ChunkKey _key, const ConstChunkArrays& _arrays) {
  AddedChunks added(_world);
  added.Add(_key);
  Write(_world.Handle(_key), _arrays);
  RecordArrivals(_world, {_key});
  // The returned keys are not needed, but without this call the new chunk would be removed on
  // return.
  added.Keep();
}

// Reading comes first, so a read that throws leaves the chunk in the world.
void TakeChunk(World& _world, ChunkKey _key, const ChunkArrays& _into) {
  ReadChunkContents(_world, _key, _into);
  _world.RemoveChunk(_key);
}

// All keys are checked before the first byte is written. The content check is the one loading
// applies, so a chunk that it would refuse there is reported here.
std::vector<uint8_t> SaveChunks(const World& _world, std::span<const ChunkKey> _keys) {
  KeySet seen(&KeyLess);
  for (ChunkKey key : _keys) {
    if (!_world.HasChunk(key)) throw std::invalid_argument("chunk " + DescribeChunk(key) + " is not in the world");
    if (!seen.insert(key).second) throw std::invalid_argument("chunk " + DescribeChunk(key) + " is named twice");
    if (std::optional<std::string> fault = ImpossibleContent(key, _world.Handle(key)))
      throw WorldError("chunk " + DescribeChunk(key) + " cannot be saved, since no chunk file may hold it: " + *fault);
  }
  ByteWriter payload;
  // Room for the count and the keys at once: g++ 12 warns falsely (-Wstringop-overflow)
  // of the first append to an empty array here.
  payload.Bytes().reserve(sizeof(uint32_t) + _keys.size() * sizeof(ChunkKey));
  payload.Put(static_cast<uint32_t>(_keys.size()));
  for (ChunkKey key : _keys) PutChunk(payload, key, _world.Handle(key));
  return Framed(ChunkFile, payload.Bytes());
}

std::vector<ChunkKey> LoadChunks(World& _world, std::span<const uint8_t> _bytes, const std::string& _source) {
  std::span<const uint8_t> payload;
  std::vector<ChunkKey> keys;
  try {
    payload = CheckedPayload(_bytes, ChunkFile).payload;
    keys = CheckedChunks(payload);
  } catch (const FormatFault& _fault) {
    throw WorldFileError("cannot load chunks from " + _source + ": " + _fault.what());
  }
  for (ChunkKey key : keys)
    if (_world.HasChunk(key)) throw WorldError("chunk " + DescribeChunk(key) + " is in the world already");
  AddedChunks added(_world);
  // A second reader starts again at the front. The count and each key are taken only to move past
  // them, since keys already lists them in the same order.
  ByteReader reader(payload);
  reader.Take<uint32_t>();
  for (ChunkKey key : keys) {
    reader.Take<ChunkKey>();
    added.Add(key);
    TakeChunkContents(reader, key, _world.Handle(key));
  }
  // Waits until all chunks are in and filled, so each arrival can be looked up and chunks loaded
  // side by side are not treated as old neighbours.
  RecordArrivals(_world, keys);
  return added.Keep();
}

}  // namespace voxelwater::world
