// The flow calculation job: for each listed chunk, visit every active voxel in
// ascending index, call the flow rules, and deactivate the voxels that settled.
// No mass changes here; the rules record pending changes.
#include "water/jobs/water_simulation_calc_flows.h"

#include <cstring>

#include "host/engine_services.h"
#include "water/bit_scan.h"
#include "water/jobs/job_entries.h"
#include "water/rules/side_flow_rules.h"
#include "water/rules/vertical_flow_rules.h"

VOXELWATER_BEGIN

namespace {

/// The chunk's flows entries, each change added at once, with the slots of recent
/// keys remembered: nothing is removed while the job runs and growth keeps every
/// slot, so a remembered slot stays its key's. A key's first change still goes
/// through the map, which adds it then, in the same order as without the cache.
///
/// The voxels are visited ascending and each touches only keys within a layer of
/// itself, so a key pushed out of its line (by one at least four layers above it)
/// is never touched again. A key missing from the lines is then new to the visit,
/// and when the map started the visit empty it is new to the map too: it is added
/// without walking its chain, inline while no growth is due.
class CachedFlowEntries {
 public:
  explicit CachedFlowEntries(const EngineHashMapField& _flows)
      : flows_(_flows), startedEmpty_(_flows.header->firstUnusedSlot <= 0) {
    memset(keys_, 0xFF, sizeof(keys_));
  }

  void Add(int32_t _voxelIndex, int32_t _amount) {
    int32_t line = _voxelIndex & (Lines - 1);
    if (keys_[line] != _voxelIndex) {
      keys_[line] = _voxelIndex;
      slots_[line] = startedEmpty_ ? Map().AddInline(_voxelIndex, 0, flows_.allocator)
                                   : Map().FindOrAddSlot(_voxelIndex, 0, flows_.allocator);
    }
    int32_t& value = Map().ValueAt(slots_[line]);
    value = WrappingAdd(value, _amount);
  }

 private:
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
/// its side neighbours inside the chunk: the section pointer is read once per voxel.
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

/// What the four side steps of one voxel share: the source as it stands after
/// falling and pushing.
struct SideSource {
  int32_t index;
  WaterVoxelState state;
  bool aboveFloor;   ///< y >= 1: only then may the closed-below test lower the threshold
  bool closedBelow;  ///< its bottom face or the top face of the voxel under it is closed
  int32_t mass;
};

/// A horizontal neighbour voxel: its chunk's data (null where the store has no
/// chunk), its index there and its mass as read.
struct SideVoxel {
  const WaterDataHandle* chunk;
  int32_t index;
  bool inCenter;
  int32_t mass;
};

/// One chunk's visit with the rules' checks ordered cheapest first: they only read,
/// so their order cannot change a result, and a voxel that can move nothing is
/// told so by its masses before any state or ground-water entry is read, and a
/// state is read once however many checks ask for it. The flow count stays local
/// until the chunk is done.
class ChunkFlowPass {
 public:
  ChunkFlowPass(const WaterDataHandle& _chunk, const BesideChunks& _beside)
      : chunk_(_chunk), beside_(_beside), entries_(_chunk.flows) {}

  int32_t flowCount = 0;

  /// Runs the rules of _voxelIndex; false when it settled.
  bool StaysActive(int32_t _voxelIndex) {
    const MassSection masses(chunk_, _voxelIndex);
    int32_t mass = masses.At(_voxelIndex);
    GroundWaterColumn column = chunk_.groundWaterColumns[ColumnIndex(_voxelIndex)];
    int32_t y = VoxelY(_voxelIndex);
    if (IsInGroundWaterLayer(column, y)) return VisitSpring(_voxelIndex, masses, StateSection(chunk_, _voxelIndex), mass);
    if (mass < ActivityThreshold) return false;
    const StateSection states(chunk_, _voxelIndex);
    SideSource source{_voxelIndex, states.At(_voxelIndex), y >= 1, false, 0};
    int32_t remainder = mass - Fall(source, y, column, mass);
    if (remainder <= 0) return true;
    remainder -= PushUp(source, y, column, remainder);
    source.mass = remainder;
    // One statement per side: the sides record their flows in this order.
    int32_t sides = SideFlow<0>(source, masses, states);
    sides += SideFlow<1>(source, masses, states);
    sides += SideFlow<2>(source, masses, states);
    sides += SideFlow<3>(source, masses, states);
    remainder -= sides;
    if (remainder <= 0) return true;
    return mass - remainder >= ActivityThreshold;
  }

 private:
  static constexpr XZOffset Offsets[4] = {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                                          WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS};

  bool VisitSpring(int32_t _voxelIndex, const MassSection& _masses, const StateSection& _states, int32_t _mass) {
    WaterVoxelState state = _states.At(_voxelIndex);
    if (IsSolid(state)) return false;
    if (_mass != FullMass) {
      // Refilled to full by the application, which takes the entry as the new mass.
      entries_.Add(_voxelIndex, FullMass);
      return true;
    }
    int32_t pushed = SpringFlow<0>(_voxelIndex, _masses, _states, state);
    pushed += SpringFlow<1>(_voxelIndex, _masses, _states, state);
    pushed += SpringFlow<2>(_voxelIndex, _masses, _states, state);
    pushed += SpringFlow<3>(_voxelIndex, _masses, _states, state);
    return pushed >= ActivityThreshold;
  }

  /// Also finds whether the source is closed below, when y >= 1.
  int32_t Fall(SideSource& _source, int32_t _y, GroundWaterColumn _column, int32_t _mass) {
    if (_y == 0) return 0;
    _source.closedBelow = true;
    if (IsFaceClosed(_source.state, BlockedDown)) return 0;
    int32_t below = _source.index - VoxelsPerLayer;
    WaterVoxelState belowState = ReadState(chunk_, below);
    if (IsFaceClosed(belowState, BlockedUp)) return 0;
    _source.closedBelow = false;
    if (IsInGroundWaterLayer(_column, _y - 1)) {
      entries_.Add(_source.index, -_mass);
      ++flowCount;
      return _mass;
    }
    int32_t belowMass = ReceiverMass(ReadMass(chunk_, below), belowState);
    if (belowMass < 0) return 0;
    int32_t amount = vertical_flow::FallAmount(_mass, belowMass);
    if (amount != 0) RecordFlow(_source.index, below, amount);
    return amount;
  }

  int32_t PushUp(const SideSource& _source, int32_t _y, GroundWaterColumn _column, int32_t _mass) {
    if (!vertical_flow::CanPushUp(_mass) || _y + 1 >= ChunkHeight || IsFaceClosed(_source.state, BlockedUp)) return 0;
    int32_t above = _source.index + VoxelsPerLayer;
    WaterVoxelState aboveState = ReadState(chunk_, above);
    if (IsFaceClosed(aboveState, BlockedDown) || IsInGroundWaterLayer(_column, _y + 1)) return 0;
    int32_t aboveMass = ReceiverMass(ReadMass(chunk_, above), aboveState);
    if (aboveMass < 0) return 0;
    int32_t amount = vertical_flow::PushAmount(_mass, aboveMass);
    if (amount != 0) RecordFlow(_source.index, above, amount);
    return amount;
  }

  void RecordFlow(int32_t _from, int32_t _to, int32_t _amount) {
    entries_.Add(_from, -_amount);
    entries_.Add(_to, _amount);
    ++flowCount;
  }

  template <int32_t Side>
  int32_t SideFlow(const SideSource& _source, const MassSection& _masses, const StateSection& _states) {
    SideVoxel neighbor;
    if (!Reach<Side>(_source.index, _source.state, _masses, neighbor)) return 0;
    // A receiver below MinMass counts as empty unless it is solid, which refuses
    // anyway: the share is known before the state is read.
    int32_t share = side_flow::SideShare(_source.mass, neighbor.mass >= MinMass ? neighbor.mass : 0);
    if (share <= 0) return 0;
    WaterVoxelState state = NeighborState(neighbor, _states);
    if (neighbor.mass < MinMass && IsSolid(state)) return 0;
    int32_t amount = side_flow::SideAmountOfShare(_source.mass, share, [&] {
      return _source.aboveFloor &&
             _source.closedBelow != side_flow::IsClosedBelow(*neighbor.chunk, neighbor.index, state);
    });
    if (amount == 0 || !Receives(neighbor, state, Offsets[Side])) return 0;
    entries_.Add(_source.index, -amount);
    Send(neighbor, amount);
    return amount;
  }

  template <int32_t Side>
  int32_t SpringFlow(int32_t _voxelIndex, const MassSection& _masses, const StateSection& _states,
                     WaterVoxelState _state) {
    SideVoxel neighbor;
    if (!Reach<Side>(_voxelIndex, _state, _masses, neighbor)) return 0;
    WaterVoxelState state = NeighborState(neighbor, _states);
    int32_t receiverMass = ReceiverMass(neighbor.mass, state);
    if (receiverMass < 0) return 0;
    int32_t amount = side_flow::SpringAmount(FullMass, receiverMass);
    if (amount == 0 || !Receives(neighbor, state, Offsets[Side])) return 0;
    Send(neighbor, amount);
    return amount;
  }

  /// The neighbour toward Side, when the source's face lets water reach it and the store has its chunk.
  template <int32_t Side>
  bool Reach(int32_t _voxelIndex, WaterVoxelState _state, const MassSection& _masses, SideVoxel& _neighbor) const {
    if (IsClosedToward(_state, Offsets[Side].x, Offsets[Side].z)) return false;
    _neighbor = Beside<Side>(_voxelIndex, _masses);
    return _neighbor.chunk != nullptr;
  }

  /// The neighbour toward Side (SideIndex order) of the voxel at _voxelIndex; one
  /// inside the chunk shares the voxel's section.
  template <int32_t Side>
  SideVoxel Beside(int32_t _voxelIndex, const MassSection& _masses) const {
    constexpr XZOffset offset = Offsets[Side];
    int32_t nx = VoxelX(_voxelIndex) + offset.x;
    int32_t nz = VoxelZ(_voxelIndex) + offset.z;
    if (IsInsideChunk(nx, nz)) {
      int32_t index = _voxelIndex + offset.x + offset.z * ChunkSize;
      return {&chunk_, index, true, _masses.At(index)};
    }
    const WaterDataHandle* chunk = beside_.handles[Side];
    int32_t index = VoxelIndex(nx & 15, VoxelY(_voxelIndex), nz & 15);
    if (chunk == nullptr) return {nullptr, index, false, 0};
    return {chunk, index, false, ReadMass(*chunk, index)};
  }

  static WaterVoxelState NeighborState(const SideVoxel& _neighbor, const StateSection& _states) {
    return _neighbor.inCenter ? _states.At(_neighbor.index) : ReadState(*_neighbor.chunk, _neighbor.index);
  }

  /// The last checks of a receiver holding _state: its face toward the source is
  /// open and it lies outside the ground-water layer.
  static bool Receives(const SideVoxel& _neighbor, WaterVoxelState _state, XZOffset _offset) {
    if (IsClosedToward(_state, -_offset.x, -_offset.z)) return false;
    return !IsInGroundWaterLayer(_neighbor.chunk->groundWaterColumns[ColumnIndex(_neighbor.index)],
                                 VoxelY(_neighbor.index));
  }

  void Send(const SideVoxel& _neighbor, int32_t _amount) {
    if (_neighbor.inCenter)
      entries_.Add(_neighbor.index, _amount);
    else
      AddThreadSafe(_neighbor.chunk->incomingFlows, IncomingFlow{_neighbor.index, _amount});
    ++flowCount;
  }

  // Copies: the visit reads them without going through a reference.
  const WaterDataHandle chunk_;
  const BesideChunks beside_;
  CachedFlowEntries entries_;
};

}  // namespace

void RunCalcFlows(void* _jobRecord, void* _ranges, int32_t _jobIndex) {
  static_cast<WaterSimulationCalcFlows*>(_jobRecord)->Execute(_ranges, _jobIndex);
}

void WaterSimulationCalcFlows::Execute(void* _ranges, int32_t _jobIndex) {
  int32_t begin = 0, end = 0;
  while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) {
      stats = chunkStats[i];
      neighborCache.Construct(chunks);
      ProcessFlows(chunkKeys[i]);
      chunkStats[i] = stats;
    }
    begin = end = 0;
  }
}

void WaterSimulationCalcFlows::ProcessFlows(ChunkKey _chunkKey) {
  const WaterDataHandle* stored = neighborCache.StoredHandle(_chunkKey);
  if (stored == nullptr) return;
  const WaterDataHandle chunk = *stored;
  ++stats.chunksProcessed;
  if (!AnyActiveBit(chunk.activeVoxels, chunk.activeVoxelsLength)) return;
  ++stats.chunksWithActiveVoxels;
  neighborCache.SetCenter(_chunkKey);
  const BesideChunks beside = neighborCache.LookUpBeside();
  ChunkFlowPass pass(chunk, beside);
  // The rules read no active bits: the voxels that settled are cleared a word at a time.
  ActiveBitsScan scan = ScanAndClearActiveBits(chunk.activeVoxels, chunk.activeVoxelsLength,
                                               [&pass](int32_t _voxelIndex) { return pass.StaysActive(_voxelIndex); });
  neighborCache.voxelPosition = {VoxelX(scan.last), VoxelY(scan.last), VoxelZ(scan.last)};
  stats.flowCount += pass.flowCount;
  stats.voxelsProcessed += scan.visited;
  stats.voxelsDeactivated += scan.cleared;
}

VOXELWATER_END
