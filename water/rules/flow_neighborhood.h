// What the flow rules see of one visited voxel and its neighbours: the sections
// that hold it, read once per visit; the chunks beside its chunk, looked up once
// per chunk; and where the rules record their changes (the chunk's flows entries,
// the incomingFlows of the chunks beside). The calculation job builds one for every
// visit and the rule tests build the same, so the rules have one implementation.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/build_namespace.h"
#include "water/ground_water_column.h"
#include "water/rules/flow_arithmetic.h"
#include "water/unsafe_fixed_buffer.h"
#include "water/voxel_index.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

VOXELWATER_BEGIN

/// The chunk's flows entries, each change added at once, with the slots of recent
/// keys remembered: nothing is removed while the job runs and growth keeps every
/// slot, so a remembered slot stays its key's. A key's first change still goes
/// through the map, which adds it then, in the same order as without the cache.
///
/// The voxels are visited ascending and each touches only keys within a layer of
/// itself, so a key pushed out of its line (by one at least four layers above it)
/// is never touched again. A key missing from the lines is then new to the visit,
/// and when the map started the visit empty it is new to the map too: it is added
/// without walking its chain, inline while no growth is due. One object per chunk
/// visit: a second one on the same map would not see the first one's keys.
class CachedFlowEntries {
 public:
  explicit CachedFlowEntries(const EngineHashMapField& _flows)
      : flows_(_flows), startedEmpty_(_flows.header->firstUnusedSlot <= 0) {
    memset(keys_, 0xFF, sizeof(keys_));
  }
  CachedFlowEntries(const CachedFlowEntries&) = delete;
  CachedFlowEntries& operator=(const CachedFlowEntries&) = delete;

  void Add(int32_t _voxelIndex, int32_t _amount) {
    int32_t line = _voxelIndex & (Lines - 1);
    if (keys_[line] != _voxelIndex) Remember(line, _voxelIndex);
    int32_t& value = Map().ValueAt(slots_[line]);
    value = WrappingAdd(value, _amount);
  }

 private:
  /// A key new to the line: its slot, added when the map lacks the key. Out of
  /// line, so that the visit inlines the common case, a key it touched before.
  [[gnu::noinline]] void Remember(int32_t _line, int32_t _voxelIndex) {
    keys_[_line] = _voxelIndex;
    slots_[_line] = startedEmpty_ ? Map().AddInline(_voxelIndex, 0, flows_.allocator)
                                  : Map().FindOrAddSlot(_voxelIndex, 0, flows_.allocator);
  }

  /// Four layers: more than the two layers of keys that one voxel touches.
  static constexpr int32_t Lines = 1024;
  static_assert(Lines > 2 * VoxelsPerLayer);

  FlowMap Map() const { return FlowMap(flows_.header); }

  EngineHashMapField flows_;
  bool startedEmpty_;
  int32_t keys_[Lines];
  int32_t slots_[Lines];
};

/// The section (masses or states) that holds the visited voxel, which also holds
/// its side neighbours inside the chunk.
template <class Value>
struct SectionView {
  const Value* values;  ///< null: every voxel holds *fill
  const Value* fill;

  SectionView(Value* const* _sections, const Value* _defaults, int32_t _voxelIndex)
      : values(_sections[SectionOf(_voxelIndex)]), fill(&_defaults[SectionOf(_voxelIndex)]) {}
  Value At(int32_t _voxelIndex) const { return values != nullptr ? values[OffsetInSection(_voxelIndex)] : *fill; }
};

struct MassSection : SectionView<int32_t> {
  MassSection(const WaterDataHandle& _chunk, int32_t _voxelIndex)
      : SectionView(_chunk.massSections, _chunk.massSectionDefaults, _voxelIndex) {}
};

struct StateSection : SectionView<WaterVoxelState> {
  StateSection(const WaterDataHandle& _chunk, int32_t _voxelIndex)
      : SectionView(_chunk.stateSections, _chunk.stateSectionDefaults, _voxelIndex) {}
};

/// A horizontal neighbour of the visited voxel: its chunk's data (null where the
/// store has no chunk), its index there and its mass as read.
struct SideVoxel {
  const WaterDataHandle* chunk;
  int32_t index;
  bool inCenter;  ///< in the visited chunk, whose sections the visit holds
  int32_t mass;
};

/// The chunk being visited: a copy of its handle, the chunks beside it, and its
/// flows entries. Built once per chunk visit; the rules write through it only.
class ChunkNeighborhood {
 public:
  /// _beside as WaterNeighborCacheNative::LookUpBeside gives it for this chunk.
  ChunkNeighborhood(const WaterDataHandle& _chunk, const BesideChunks& _beside)
      : chunk_(_chunk), beside_(_beside), entries_(_chunk.flows) {}

  const WaterDataHandle& Chunk() const { return chunk_; }
  /// The chunk beside on side _side (SideIndex order), null where the store has none.
  const WaterDataHandle* Beside(int32_t _side) const { return beside_.handles[_side]; }

  /// The flows the rules recorded in this visit; the job adds them to its stats
  /// once per chunk, which keeps the count out of memory during the visit.
  int32_t FlowCount() const { return flowCount_; }
  void CountFlow() { ++flowCount_; }

  /// Adds _amount to the visited chunk's flows entry of _voxelIndex.
  void AddToEntry(int32_t _voxelIndex, int32_t _amount) { entries_.Add(_voxelIndex, _amount); }
  /// The receiving half of a side flow: the visited chunk's own entry, or the
  /// incomingFlows of the chunk beside, which another worker may be visiting.
  void Send(const SideVoxel& _neighbor, int32_t _amount) {
    if (_neighbor.inCenter)
      entries_.Add(_neighbor.index, _amount);
    else
      AddThreadSafe(_neighbor.chunk->incomingFlows, IncomingFlow{_neighbor.index, _amount});
  }

 private:
  // Copies: the visit reads them without going through a reference.
  const WaterDataHandle chunk_;
  const BesideChunks beside_;
  CachedFlowEntries entries_;
  int32_t flowCount_ = 0;
};

/// One visited voxel: its place, its column's ground water, its state, and the
/// sections that hold it and its side neighbours inside the chunk.
class VoxelNeighborhood {
 public:
  /// _masses: the mass section of _voxelIndex, which the visit has read already.
  VoxelNeighborhood(ChunkNeighborhood& _chunk, int32_t _voxelIndex, const MassSection& _masses)
      : chunk_(_chunk),
        masses_(_masses),
        states_(_chunk.Chunk(), _voxelIndex),
        index_(_voxelIndex),
        column_(_chunk.Chunk().groundWaterColumns[ColumnIndex(_voxelIndex)]),
        state_(states_.At(_voxelIndex)) {}
  VoxelNeighborhood(ChunkNeighborhood& _chunk, int32_t _voxelIndex)
      : VoxelNeighborhood(_chunk, _voxelIndex, MassSection(_chunk.Chunk(), _voxelIndex)) {}

  ChunkNeighborhood& Chunk() const { return chunk_; }
  int32_t Index() const { return index_; }
  int32_t Y() const { return VoxelY(index_); }
  WaterVoxelState State() const { return state_; }
  /// Whether y lies in the ground-water layer of the voxel's column.
  bool IsInColumnsLayer(int32_t _y) const { return IsInGroundWaterLayer(column_, _y); }
  /// The state and mass of a voxel of the visited chunk (the one above or below).
  WaterVoxelState StateInChunk(int32_t _voxelIndex) const { return ReadState(chunk_.Chunk(), _voxelIndex); }
  int32_t MassInChunk(int32_t _voxelIndex) const { return ReadMass(chunk_.Chunk(), _voxelIndex); }

  /// Closed below: at the bottom of the world, or by its bottom face or the top
  /// face of the voxel under it. The fall finds it on every path and notes it here,
  /// so that in a visit, where the fall comes first, it is never read twice.
  bool IsClosedBelow() {
    if (!knowsClosedBelow_)
      NoteClosedBelow(Y() == 0 || IsFaceClosed(state_, BlockedDown) ||
                      IsFaceClosed(StateInChunk(index_ - VoxelsPerLayer), BlockedUp));
    return closedBelow_;
  }
  void NoteClosedBelow(bool _closed) {
    closedBelow_ = _closed;
    knowsClosedBelow_ = true;
  }

  /// The neighbour toward _offset, one of the four unit offsets; one inside the
  /// chunk shares the voxel's sections.
  SideVoxel Beside(XZOffset _offset) const {
    int32_t nx = VoxelX(index_) + _offset.x;
    int32_t nz = VoxelZ(index_) + _offset.z;
    if (IsInsideChunk(nx, nz)) {
      int32_t index = index_ + _offset.x + _offset.z * ChunkSize;
      return {&chunk_.Chunk(), index, true, masses_.At(index)};
    }
    const WaterDataHandle* chunk = chunk_.Beside(SideIndex(_offset.x, _offset.z));
    int32_t index = VoxelIndex(nx & 15, Y(), nz & 15);
    if (chunk == nullptr) return {nullptr, index, false, 0};
    return {chunk, index, false, ReadMass(*chunk, index)};
  }
  WaterVoxelState StateOf(const SideVoxel& _neighbor) const {
    return _neighbor.inCenter ? states_.At(_neighbor.index) : ReadState(*_neighbor.chunk, _neighbor.index);
  }

 private:
  ChunkNeighborhood& chunk_;
  const MassSection masses_;
  const StateSection states_;
  int32_t index_;
  GroundWaterColumn column_;
  WaterVoxelState state_;
  bool closedBelow_ = false;
  bool knowsClosedBelow_ = false;
};

VOXELWATER_END
