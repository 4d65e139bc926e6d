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

/// The masses of the section that holds the visited voxel, which also holds its
/// side neighbours inside the chunk: the section pointer is read once per voxel.
struct MassSection {
  const int32_t* masses;  ///< null: every voxel holds *fill
  const int32_t* fill;

  MassSection(const WaterDataHandle& _chunk, int32_t _voxelIndex)
      : masses(_chunk.massSections[SectionOf(_voxelIndex)]),
        fill(&_chunk.massSectionDefaults[SectionOf(_voxelIndex)]) {}
  int32_t Mass(int32_t _voxelIndex) const { return masses != nullptr ? masses[OffsetInSection(_voxelIndex)] : *fill; }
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
/// told so by its masses before any state or ground-water entry is read. The
/// counters stay local until the chunk is done.
class ChunkFlowPass {
 public:
  ChunkFlowPass(const WaterDataHandle& _chunk, const BesideChunks& _beside)
      : chunk_(_chunk), beside_(_beside), entries_(_chunk.flows) {}

  /// Runs the rules of _voxelIndex and deactivates it when it settled.
  void Visit(int32_t _voxelIndex) {
    ++voxelsProcessed;
    lastVoxel = _voxelIndex;
    if (StaysActive(_voxelIndex)) return;
    ClearActive(chunk_.activeVoxels, _voxelIndex);
    ++voxelsDeactivated;
  }

  int32_t flowCount = 0;
  int32_t voxelsProcessed = 0;
  int32_t voxelsDeactivated = 0;
  int32_t lastVoxel = 0;

 private:
  static constexpr XZOffset Offsets[4] = {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                                          WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS};

  bool StaysActive(int32_t _voxelIndex) {
    const MassSection section(chunk_, _voxelIndex);
    int32_t mass = section.Mass(_voxelIndex);
    GroundWaterColumn column = chunk_.groundWaterColumns[ColumnIndex(_voxelIndex)];
    int32_t y = VoxelY(_voxelIndex);
    if (IsInGroundWaterLayer(column, y)) return VisitSpring(_voxelIndex, section, mass);
    if (mass < ActivityThreshold) return false;
    WaterVoxelState state = ReadState(chunk_, _voxelIndex);
    int32_t remainder = mass - Fall(_voxelIndex, y, column, state, mass);
    if (remainder <= 0) return true;
    remainder -= PushUp(_voxelIndex, y, column, state, remainder);
    // One statement per side: the sides record their flows in this order.
    int32_t sides = SideFlow<0>(_voxelIndex, section, state, remainder);
    sides += SideFlow<1>(_voxelIndex, section, state, remainder);
    sides += SideFlow<2>(_voxelIndex, section, state, remainder);
    sides += SideFlow<3>(_voxelIndex, section, state, remainder);
    remainder -= sides;
    if (remainder <= 0) return true;
    return mass - remainder >= ActivityThreshold;
  }

  bool VisitSpring(int32_t _voxelIndex, const MassSection& _section, int32_t _mass) {
    WaterVoxelState state = ReadState(chunk_, _voxelIndex);
    if (IsSolid(state)) return false;
    if (_mass != FullMass) {
      // Refilled to full by the application, which takes the entry as the new mass.
      entries_.Add(_voxelIndex, FullMass);
      return true;
    }
    int32_t pushed = SpringFlow<0>(_voxelIndex, _section, state);
    pushed += SpringFlow<1>(_voxelIndex, _section, state);
    pushed += SpringFlow<2>(_voxelIndex, _section, state);
    pushed += SpringFlow<3>(_voxelIndex, _section, state);
    return pushed >= ActivityThreshold;
  }

  int32_t Fall(int32_t _voxelIndex, int32_t _y, GroundWaterColumn _column, WaterVoxelState _state, int32_t _mass) {
    if (_y == 0 || IsFaceClosed(_state, BlockedDown)) return 0;
    int32_t below = _voxelIndex - VoxelsPerLayer;
    WaterVoxelState belowState = ReadState(chunk_, below);
    if (IsFaceClosed(belowState, BlockedUp)) return 0;
    if (IsInGroundWaterLayer(_column, _y - 1)) {
      entries_.Add(_voxelIndex, -_mass);
      ++flowCount;
      return _mass;
    }
    int32_t belowMass = ReceiverMass(ReadMass(chunk_, below), belowState);
    if (belowMass < 0) return 0;
    int32_t amount = vertical_flow::FallAmount(_mass, belowMass);
    if (amount != 0) RecordFlow(_voxelIndex, below, amount);
    return amount;
  }

  int32_t PushUp(int32_t _voxelIndex, int32_t _y, GroundWaterColumn _column, WaterVoxelState _state, int32_t _mass) {
    if (!vertical_flow::CanPushUp(_mass) || _y + 1 >= ChunkHeight || IsFaceClosed(_state, BlockedUp)) return 0;
    int32_t above = _voxelIndex + VoxelsPerLayer;
    WaterVoxelState aboveState = ReadState(chunk_, above);
    if (IsFaceClosed(aboveState, BlockedDown) || IsInGroundWaterLayer(_column, _y + 1)) return 0;
    int32_t aboveMass = ReceiverMass(ReadMass(chunk_, above), aboveState);
    if (aboveMass < 0) return 0;
    int32_t amount = vertical_flow::PushAmount(_mass, aboveMass);
    if (amount != 0) RecordFlow(_voxelIndex, above, amount);
    return amount;
  }

  void RecordFlow(int32_t _from, int32_t _to, int32_t _amount) {
    entries_.Add(_from, -_amount);
    entries_.Add(_to, _amount);
    ++flowCount;
  }

  template <int32_t Side>
  int32_t SideFlow(int32_t _voxelIndex, const MassSection& _section, WaterVoxelState _state, int32_t _mass) {
    SideVoxel neighbor;
    int32_t receiverMass;
    if (!FindCandidate<Side>(_voxelIndex, _section, _state, neighbor, receiverMass)) return 0;
    int32_t amount = side_flow::SideAmount(_mass, receiverMass, [&] {
      return VoxelY(_voxelIndex) >= 1 &&
             side_flow::IsClosedBelow(chunk_, _voxelIndex, _state) !=
                 side_flow::IsClosedBelow(*neighbor.chunk, neighbor.index, ReadState(*neighbor.chunk, neighbor.index));
    });
    if (amount == 0 || !Receives(neighbor, Offsets[Side])) return 0;
    entries_.Add(_voxelIndex, -amount);
    Send(neighbor, amount);
    return amount;
  }

  template <int32_t Side>
  int32_t SpringFlow(int32_t _voxelIndex, const MassSection& _section, WaterVoxelState _state) {
    SideVoxel neighbor;
    int32_t receiverMass;
    if (!FindCandidate<Side>(_voxelIndex, _section, _state, neighbor, receiverMass)) return 0;
    int32_t amount = side_flow::SpringAmount(FullMass, receiverMass);
    if (amount == 0 || !Receives(neighbor, Offsets[Side])) return 0;
    Send(neighbor, amount);
    return amount;
  }

  /// The neighbour toward Side that the source's face lets water reach, and the
  /// mass it counts with; false when there is none or it refuses by its mass.
  template <int32_t Side>
  bool FindCandidate(int32_t _voxelIndex, const MassSection& _section, WaterVoxelState _state, SideVoxel& _neighbor,
                     int32_t& _receiverMass) const {
    if (IsClosedToward(_state, Offsets[Side].x, Offsets[Side].z)) return false;
    _neighbor = Beside<Side>(_voxelIndex, _section);
    if (_neighbor.chunk == nullptr) return false;
    _receiverMass = _neighbor.mass >= MinMass ? _neighbor.mass
                                              : ReceiverMass(_neighbor.mass, ReadState(*_neighbor.chunk, _neighbor.index));
    return _receiverMass >= 0;
  }

  /// The neighbour toward Side (SideIndex order) of the voxel at _voxelIndex; one
  /// inside the chunk shares the voxel's section.
  template <int32_t Side>
  SideVoxel Beside(int32_t _voxelIndex, const MassSection& _section) const {
    constexpr XZOffset offset = Offsets[Side];
    int32_t nx = VoxelX(_voxelIndex) + offset.x;
    int32_t nz = VoxelZ(_voxelIndex) + offset.z;
    if (IsInsideChunk(nx, nz)) {
      int32_t index = _voxelIndex + offset.x + offset.z * ChunkSize;
      return {&chunk_, index, true, _section.Mass(index)};
    }
    const WaterDataHandle* chunk = beside_.handles[Side];
    int32_t index = VoxelIndex(nx & 15, VoxelY(_voxelIndex), nz & 15);
    if (chunk == nullptr) return {nullptr, index, false, 0};
    return {chunk, index, false, ReadMass(*chunk, index)};
  }

  /// The last checks of a receiver: its face toward the source is open and it lies
  /// outside the ground-water layer.
  static bool Receives(const SideVoxel& _neighbor, XZOffset _offset) {
    WaterVoxelState state = ReadState(*_neighbor.chunk, _neighbor.index);
    if (IsClosedToward(state, -_offset.x, -_offset.z)) return false;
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
  const uint64_t* words = chunk.activeVoxels;
  if (!AnyActiveBit(words, chunk.activeVoxelsLength)) return;
  ++stats.chunksWithActiveVoxels;
  neighborCache.SetCenter(_chunkKey);
  const BesideChunks beside = neighborCache.LookUpBeside();
  ChunkFlowPass pass(chunk, beside);
  // The rules never set active bits; a voxel clears only its own.
  VisitActiveBits(words, chunk.activeVoxelsLength, [&pass](int32_t _voxelIndex) { pass.Visit(_voxelIndex); });
  neighborCache.voxelPosition = {VoxelX(pass.lastVoxel), VoxelY(pass.lastVoxel), VoxelZ(pass.lastVoxel)};
  stats.flowCount += pass.flowCount;
  stats.voxelsProcessed += pass.voxelsProcessed;
  stats.voxelsDeactivated += pass.voxelsDeactivated;
}

VOXELWATER_END
