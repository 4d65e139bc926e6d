#include "simulator/memory_estimate.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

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

std::optional<MemoryLimit> ControlGroupLimit(const std::filesystem::path& _root, const std::string& _selfCgroup) {
  // Version 2 names the group on the line "0::/path"; version 1's memory controller
  // on "N:memory:/path", in a tree of its own with its own file names.
  struct Layout {
    std::string prefix;
    std::filesystem::path root;
    const char* limitFile;
    const char* usageFile;
  };
  const Layout layouts[] = {{"0::/", _root, "memory.max", "memory.current"},
                            {":memory:/", _root / "memory", "memory.limit_in_bytes", "memory.usage_in_bytes"}};
  std::optional<MemoryLimit> tightest;
  auto consider = [&](const Layout& _layout, const std::filesystem::path& _group) {
    std::ifstream maximum(_group / _layout.limitFile), current(_group / _layout.usageFile);
    int64_t limit = 0, used = 0;
    if (!(maximum >> limit) || limit <= 0) return;  // "max": this group sets none
    if (!(current >> used)) used = 0;
    int64_t left = std::max<int64_t>(0, limit - used);
    if (!tightest || left < tightest->bytes)
      tightest = MemoryLimit{left, "the " + MemoryText(left) + " its control group's limit leaves (" +
                                       MemoryText(limit) + " in " + (_group / _layout.limitFile).string() + ")"};
  };
  std::istringstream lines(_selfCgroup);
  for (std::string line; std::getline(lines, line);)
    for (const Layout& layout : layouts) {
      size_t at = line.find(layout.prefix);
      if (at == std::string::npos || (layout.prefix == "0::/" && at != 0)) continue;
      // The group and every group above it, whose limits it shares; in a container
      // the tree's root is the container's own group.
      std::filesystem::path group = layout.root;
      consider(layout, group);
      for (const std::filesystem::path& step : std::filesystem::path(line.substr(at + layout.prefix.size()))) {
        if (step == ".." || step.empty()) break;
        group /= step;
        consider(layout, group);
      }
    }
  return tightest;
}

MemoryLimit ProcessMemoryLimit() {
  int64_t page = sysconf(_SC_PAGESIZE);
  int64_t machine = int64_t{sysconf(_SC_PHYS_PAGES)} * page;
  MemoryLimit tightest{machine, "this machine's " + MemoryText(machine)};
  rlimit addressSpace{};
  if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
    // The first figure of statm is the address space in use, in pages.
    std::ifstream statm("/proc/self/statm");
    int64_t usedPages = 0;
    statm >> usedPages;
    int64_t left = std::max<int64_t>(0, static_cast<int64_t>(addressSpace.rlim_cur) - usedPages * page);
    if (left < tightest.bytes)
      tightest = {left, "the " + MemoryText(left) + " the address-space limit leaves (ulimit -v, " +
                            MemoryText(static_cast<int64_t>(addressSpace.rlim_cur)) + ")"};
  }
  std::ifstream self("/proc/self/cgroup");
  std::string selfCgroup((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  if (std::optional<MemoryLimit> group = ControlGroupLimit("/sys/fs/cgroup", selfCgroup))
    if (group->bytes < tightest.bytes) tightest = *group;
  return tightest;
}

void RequireMemoryFits(const MemoryEstimate& _estimate, const MemoryLimit& _limit) {
  if (_estimate.changes > world::MaxPendingChanges())
    throw UserError("the scenario places " + GroupedNumber(_estimate.changes) +
                    " voxels of water and ground water, more than a world records before its first step (" +
                    GroupedNumber(world::MaxPendingChanges()) + "); let fewer boxes overlap");
  if (_estimate.Total() <= _limit.bytes) return;
  throw UserError("the scenario's world needs about " + MemoryText(_estimate.Total()) +
                  " to be built and take its first step (change records " +
                  MemoryText(_estimate.changeRecords + _estimate.growth) + ", flows " + MemoryText(_estimate.flows) +
                  ", sections " + MemoryText(_estimate.sections) + ", chunks " + MemoryText(_estimate.chunks) +
                  "), more than " + _limit.what +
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
