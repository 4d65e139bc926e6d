#include "simulator/memory_estimate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "simulator/number_text.h"
#include "simulator/scenario_world.h"
#include "simulator/user_error.h"
#include "water/voxel_index.h"
#include "world/memory_use.h"

namespace voxelwater::simulator {

namespace {

/// Columns and heights some part of a scenario writes to.
struct Footprint {
  ColumnRect columns;
  int32_t bottom, top;  ///< inclusive y range

  int64_t Chunks() const {
    return int64_t{(columns.maxX >> 4) - (columns.minX >> 4) + 1} * ((columns.maxZ >> 4) - (columns.minZ >> 4) + 1);
  }
  int64_t ColumnsPerChunk() const {
    return int64_t{std::min(columns.maxX - columns.minX + 1, ChunkSize)} *
           std::min(columns.maxZ - columns.minZ + 1, ChunkSize);
  }
  int64_t Voxels() const {
    return int64_t{columns.maxX - columns.minX + 1} * (columns.maxZ - columns.minZ + 1) * (top - bottom + 1);
  }
  /// Sections per chunk spanned by the footprint widened by _margin voxels up and down.
  int64_t Sections(int32_t _margin) const {
    int32_t low = std::max(bottom - _margin, 0), high = std::min(top + _margin, WorldTop);
    return high / 4 - low / 4 + 1;
  }
};

Footprint OfBox(const VoxelBox& _box) { return {{_box.minX, _box.minZ, _box.maxX, _box.maxZ}, _box.minY, _box.maxY}; }

/// Where water is placed before the first step: boxes, ground water, a step of rain.
std::vector<Footprint> WetFootprints(const Scenario& _scenario) {
  std::vector<Footprint> wet;
  for (const WaterBox& water : _scenario.water) wet.push_back(OfBox(water.box));
  for (const GroundWaterRegion& region : _scenario.groundWater)
    wet.push_back({region.columns, region.bottom, region.top});
  return wet;
}

/// Where states are written: the ground, rocks, closed faces, ground water carved out.
std::vector<Footprint> StateFootprints(const Scenario& _scenario) {
  std::vector<Footprint> states;
  ColumnRect world{0, 0, _scenario.SizeX() - 1, _scenario.SizeZ() - 1};
  int32_t highest = ScenarioHeights(_scenario).Highest();
  if (highest > 0) states.push_back({world, 0, highest - 1});
  for (const VoxelBox& solid : _scenario.solids) states.push_back(OfBox(solid));
  for (const ClosedFaces& faces : _scenario.closedFaces) states.push_back(OfBox(faces.box));
  for (const GroundWaterRegion& region : _scenario.groundWater)
    states.push_back({region.columns, region.bottom, region.top});
  return states;
}

/// The first step writes masses one voxel beyond the water it moves.
constexpr int32_t FirstStepReach = 1;
/// Flows entries lie at active voxels and their neighbours: two voxels beyond the water.
constexpr int32_t FlowsReach = 2;

}  // namespace

int64_t MemoryEstimate::Total() const { return chunks + sections + changeRecords + std::max(growth, flows); }

MemoryEstimate EstimateMemory(const Scenario& _scenario, int32_t _threadIndexCount) {
  MemoryEstimate estimate;
  int64_t chunks = int64_t{_scenario.chunksX} * _scenario.chunksZ;
  estimate.chunks = chunks * world::ChunkBytes(_threadIndexCount);

  int64_t massSections = 0, stateSections = 0, flows = 0;
  for (const Footprint& wet : WetFootprints(_scenario)) {
    massSections += wet.Chunks() * wet.Sections(FirstStepReach);
    estimate.changes += wet.Voxels();
    int64_t entries = std::min<int64_t>((wet.top - wet.bottom + 1 + 2 * FlowsReach) * wet.ColumnsPerChunk(),
                                        VoxelsPerChunk);
    flows += wet.Chunks() * world::FlowsBytes(entries);
  }
  if (_scenario.rain) {
    // Each drop is a change, and may land in a chunk and section of its own.
    const Rain& rain = *_scenario.rain;
    estimate.changes += rain.dropsPerStep;
    massSections += std::min<int64_t>(rain.dropsPerStep, Footprint{rain.columns, 0, 0}.Chunks()) * 2;
  }
  for (const Footprint& written : StateFootprints(_scenario)) stateSections += written.Chunks() * written.Sections(0);

  int64_t allSections = chunks * SectionsPerChunk;
  estimate.sections = std::min(massSections, allSections) * world::MassSectionBytes() +
                      std::min(stateSections, allSections) * world::StateSectionBytes();
  estimate.changeRecords = world::ChangeRecordBytes(estimate.changes);
  estimate.growth = world::ChangeRecordGrowthBytes(estimate.changes);
  estimate.flows = std::min(flows, chunks * world::FlowsBytes(VoxelsPerChunk));
  return estimate;
}

int64_t MachineMemoryBytes() {
  int64_t bytes = int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGESIZE);
  // A container's limit; "max" when there is none.
  std::ifstream limit("/sys/fs/cgroup/memory.max");
  int64_t limited = 0;
  if (limit >> limited && limited > 0) bytes = std::min(bytes, limited);
  return bytes;
}

void RequireMemoryFits(const MemoryEstimate& _estimate, int64_t _machineBytes) {
  if (_estimate.changes > world::MaxPendingChanges())
    throw UserError("the scenario places " + GroupedNumber(_estimate.changes) +
                    " voxels of water and ground water, more than a world records before its first step (" +
                    GroupedNumber(world::MaxPendingChanges()) + "); let fewer boxes overlap");
  if (_estimate.Total() <= _machineBytes) return;
  throw UserError("the scenario's world needs about " + MemoryText(_estimate.Total()) +
                  " to be built and take its first step (change records " +
                  MemoryText(_estimate.changeRecords + _estimate.growth) + ", flows " + MemoryText(_estimate.flows) +
                  ", sections " + MemoryText(_estimate.sections) + ", chunks " + MemoryText(_estimate.chunks) +
                  "), more than this machine's " + MemoryText(_machineBytes) +
                  "; make the world or its water smaller");
}

std::string MemoryText(int64_t _bytes) {
  constexpr double MiB = 1024.0 * 1024.0, GiB = 1024.0 * MiB;
  char text[32];
  if (static_cast<double>(_bytes) >= GiB)
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(_bytes) / GiB);
  else
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(_bytes) / MiB);
  return text;
}

}  // namespace voxelwater::simulator
