/* Pours a column of water on terraced ground through the C API, steps until the
 * water rests, and prints the digest and the mass. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "voxelwater_world.h"

enum { SIZE_X = 32, SIZE_Z = 16, MOST_STEPS = 2000 };

/* Stops the program with the call's message when a call fails. */
static void check(voxelwater_world_status status) {
  if (status == VOXELWATER_WORLD_OK) return;
  fprintf(stderr, "pour_water_c: %s\n", voxelwater_world_last_error());
  exit(1);
}

int main(void) {
  voxelwater_world* world = NULL;
  check(voxelwater_world_create(NULL, 2, 1, &world));

  /* Terraces 2 voxels lower every 4 columns along x, the first solid up to y = 23. */
  static int32_t heights[SIZE_X * SIZE_Z];
  for (int32_t z = 0; z < SIZE_Z; ++z)
    for (int32_t x = 0; x < SIZE_X; ++x) heights[z * SIZE_X + x] = 24 - (x / 4) * 2;
  check(voxelwater_world_place_terrain(world, 0, 0, SIZE_X, SIZE_Z, heights));

  voxelwater_world_box column = {1, 24, 6, 2, 47, 9};
  check(voxelwater_world_fill_water(world, &column, VOXELWATER_WORLD_FULL_MASS, NULL));

  int32_t steps = 0;
  voxelwater_world_step_report report;
  do {
    check(voxelwater_world_step(world, 1, &report));
    ++steps;
  } while (report.active_chunks > 0 && steps < MOST_STEPS);

  uint64_t digest = 0;
  int64_t outside = 0, inside = 0;
  check(voxelwater_world_digest(world, &digest));
  check(voxelwater_world_total_mass(world, &outside, &inside));
  printf("settled %s after %" PRId32 " steps\n", report.active_chunks == 0 ? "yes" : "no", steps);
  printf("digest %016" PRIx64 "\n", digest);
  printf("mass %" PRId64 "\n", outside);
  check(voxelwater_world_destroy(world));
  return 0;
}
