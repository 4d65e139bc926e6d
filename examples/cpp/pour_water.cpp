// Pours a column of water on terraced ground through the C++ world API, steps
// until the water rests, and prints the digest and the mass.
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <vector>

#include "engine/engine.h"
#include "world/terrain.h"
#include "world/world.h"
#include "world/world_edits.h"

namespace world = voxelwater::world;

int main() {
  constexpr int32_t SizeX = 32, SizeZ = 16, MostSteps = 2000;
  try {
    voxelwater::engine::Engine engine;
    world::World water(engine);
    water.AddChunk({0, 0});
    water.AddChunk({1, 0});

    // Terraces 2 voxels lower every 4 columns along x, the first solid up to y = 23.
    std::vector<int32_t> heights;
    for (int32_t z = 0; z < SizeZ; ++z)
      for (int32_t x = 0; x < SizeX; ++x) heights.push_back(24 - (x / 4) * 2);
    world::PlaceTerrain(water, world::TerrainHeights(0, 0, SizeX, SizeZ, heights));
    world::PourWater(water, {1, 24, 6, 2, 47, 9}, voxelwater::FullMass);

    int32_t steps = 0;
    world::StepReport report;
    do {
      report = water.Step();
      ++steps;
    } while (report.Succeeded() && report.activeChunks > 0 && steps < MostSteps);
    if (!report.Succeeded()) {
      std::fprintf(stderr, "pour_water_cpp: %s failed: %s\n", report.failure->job.c_str(),
                   report.failure->message.c_str());
      return 1;
    }
    std::printf("settled %s after %" PRId32 " steps\n", report.activeChunks == 0 ? "yes" : "no", steps);
    std::printf("digest %016" PRIx64 "\n", water.Digest());
    std::printf("mass %" PRId64 "\n", water.TotalMass().outsideGroundWater);
  } catch (const std::exception& _error) {
    std::fprintf(stderr, "pour_water_cpp: %s\n", _error.what());
    return 1;
  }
  return 0;
}
