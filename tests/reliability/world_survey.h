// One pass over a world's sections that yields what the reliability checks
// compare after every step: a fingerprint of the state, the total mass and the
// least mass. It reads a section of one value once instead of 1024 times, so it
// is cheap enough for every step of a fuzz input or a soak.
#pragma once

#include <cstdint>

#include "world/world.h"

namespace voxelwater::reliability {

struct WorldSurvey {
  /// Covers what World::Digest covers (keys, masses as values, active bits, the
  /// active set), with a cheaper mix: equal worlds give equal fingerprints.
  uint64_t fingerprint = 0;
  /// Every voxel's mass, ground-water layers included.
  int64_t totalMass = 0;
  /// The smallest mass of any voxel; 0 for a world without chunks.
  int32_t leastMass = 0;
};

WorldSurvey Survey(const world::World& _world);

}  // namespace voxelwater::reliability
