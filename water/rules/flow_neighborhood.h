// What the flow rules see of one visited voxel and its neighbours: the sections
// that hold it, read once per visit; the chunks beside its chunk, looked up once
// per chunk; and where the rules record their changes (the chunk's flows entries,
// summed in the worker's scratch until the chunk's end, the incomingFlows of the
// chunks beside). The calculation job builds one for every
// visit and the rule tests build the same, so the rules have one implementation.
#pragma once

#include <cstdint>
#include <utility>

#include "host/build_namespace.h"
#include "water/ground_water_column.h"
#include "water/rules/flow_arithmetic.h"
#include "water/unsafe_fixed_buffer.h"
#include "water/voxel_index.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

namespace voxelwater {

/// A worker's sums of one chunk's flows changes, by voxel index, and the keys in
/// the order of their first change. A sum's low half adds the changes modulo 2^32
/// and its high half counts them (and the carries): zero only while untouched, so
/// one load tells both. Shared by both builds' code, as a thread runs one build's
/// jobs at a time; every sum is zero between chunks.
struct DenseFlowScratch {
  uint64_t sums[VoxelsPerChunk];
  uint16_t keys[VoxelsPerChunk];
  int32_t keyCount;

  /// The key and sum of _voxelIndex, whose sum is zeroed.
  std::pair<int32_t, int32_t> TakeSum(int32_t _voxelIndex) {
    auto sum = static_cast<int32_t>(static_cast<uint32_t>(sums[_voxelIndex]));
    sums[_voxelIndex] = 0;
    return {_voxelIndex, sum};
  }
};
static_assert(VoxelsPerChunk <= 65536, "a key is a voxel index in 16 bits");

/// One per worker thread, reached once per chunk visit: the job record is the
/// engine's fixed layout and has no room for it.
inline thread_local DenseFlowScratch denseFlowScratch;

}  // namespace voxelwater

VOXELWATER_BEGIN

/// The chunk's flows entries, summed densely in the thread's scratch while the
/// visit runs and written into the map once at its end, each key in the order of
/// its first change: the same Adds in the same order as adding every change at
/// once, so the map's slots, links and buckets come out the same, and a map that
/// held entries already gains the sums on them; a visit that fails writes them
/// before it ends the job. One object per thread at a time.
class DenseFlowEntries {
 public:
  explicit DenseFlowEntries(const EngineHashMapField& _flows) : flows_(_flows), scratch_(&denseFlowScratch) {
    ForgetKeys();
  }
  DenseFlowEntries(const DenseFlowEntries&) = delete;
  DenseFlowEntries& operator=(const DenseFlowEntries&) = delete;

  void Add(int32_t _voxelIndex, int32_t _amount) {
    uint64_t& sum = scratch_->sums[_voxelIndex];
    if (sum == 0) {
      scratch_->keys[scratch_->keyCount++] = static_cast<uint16_t>(_voxelIndex);
      sum = uint64_t{1} << 32;
    }
    sum += static_cast<uint32_t>(_amount);
  }

  /// Writes the sums into the map and forgets them. A map that was empty gets its
  /// keys without a chain walk.
  void WriteToMap() {
    FlowMap map(flows_.header);
    DenseFlowScratch& scratch = *scratch_;
    if (map.Header()->firstUnusedSlot <= 0) {
      map.AddAbsentKeys(scratch.keyCount, [&scratch](int32_t _k) { return scratch.TakeSum(scratch.keys[_k]); },
                        flows_.allocator);
    } else {
      for (int32_t k = 0; k < scratch.keyCount; ++k) {
        auto [key, sum] = scratch.TakeSum(scratch.keys[k]);
        int32_t& value = map.FindOrAdd(key, 0, flows_.allocator);
        value = WrappingAdd(value, sum);
      }
    }
    scratch.keyCount = 0;
  }

 private:
  /// Zeroes the sums a job ended midway left (an allocation that failed while the
  /// sums were written); after a visit that wrote its sums there are none.
  void ForgetKeys() {
    for (int32_t k = 0; k < scratch_->keyCount; ++k) scratch_->sums[scratch_->keys[k]] = 0;
    scratch_->keyCount = 0;
  }

  EngineHashMapField flows_;
  DenseFlowScratch* scratch_;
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

  /// Writes the visit's changes into the chunk's flows map; the job does so at the
  /// end of the chunk.
  void WriteFlows() { entries_.WriteToMap(); }

  /// Adds _amount to the visited chunk's flows entry of _voxelIndex.
  void AddToEntry(int32_t _voxelIndex, int32_t _amount) { entries_.Add(_voxelIndex, _amount); }
  /// The receiving half of a side flow: the visited chunk's own entry, or the
  /// incomingFlows of the chunk beside, which another worker may be visiting.
  void Send(const SideVoxel& _neighbor, int32_t _amount) {
    if (_neighbor.inCenter)
      entries_.Add(_neighbor.index, _amount);
    else
      AddThreadSafe(_neighbor.chunk->incomingFlows, IncomingFlow{_neighbor.index, _amount},
                    [this] { WriteFlowsBeforeFailing(); });
  }

 private:
  /// A full incomingFlows ends the job inside a visit. The changes recorded so far,
  /// the sender's decrease among them, would have been in the flows map had each
  /// gone there at once: they go there now, in the same order.
  [[gnu::noinline, gnu::cold]] void WriteFlowsBeforeFailing() { entries_.WriteToMap(); }

  // Copies: the visit reads them without going through a reference.
  const WaterDataHandle chunk_;
  const BesideChunks beside_;
  DenseFlowEntries entries_;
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
