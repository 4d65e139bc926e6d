/* Under a lowered address-space limit, a fill whose change records cannot fit
 * returns VOXELWATER_WORLD_OUT_OF_MEMORY with the world as it was, and the process
 * goes on: the world steps, a smaller fill succeeds. Plain C, from the header alone. */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "voxelwater_world.h"

static int Fail(const char* _what) {
  fprintf(stderr, "address_limit_test: %s: %s\n", _what, voxelwater_world_last_error());
  return 1;
}

int main(void) {
  /* What the world, the engine's two workers and the loaded libraries take fits
   * easily; the fill's change records (67 million voxels) do not. */
  struct rlimit limit = {400000ull * 1024, 400000ull * 1024};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return Fail("setrlimit");
  voxelwater_world_settings settings;
  memset(&settings, 0, sizeof settings);
  settings.worker_count = 2;
  voxelwater_world* world = NULL;
  if (voxelwater_world_create(&settings, 32, 32, &world) != VOXELWATER_WORLD_OK) return Fail("create");
  uint64_t before = 0, after = 0;
  if (voxelwater_world_digest(world, &before) != VOXELWATER_WORLD_OK) return Fail("digest");

  voxelwater_world_box box = {0, 0, 0, 511, 255, 511};
  voxelwater_world_status status = voxelwater_world_fill_water(world, &box, VOXELWATER_WORLD_FULL_MASS, NULL);
  if (status != VOXELWATER_WORLD_OUT_OF_MEMORY) return Fail("the large fill was not refused as out of memory");
  if (strstr(voxelwater_world_last_error(), "out of memory") == NULL) return Fail("the message");
  if (voxelwater_world_digest(world, &after) != VOXELWATER_WORLD_OK || after != before)
    return Fail("the refused fill changed the world");

  voxelwater_world_box small = {0, 100, 0, 63, 101, 63};
  if (voxelwater_world_fill_water(world, &small, VOXELWATER_WORLD_FULL_MASS, NULL) != VOXELWATER_WORLD_OK)
    return Fail("a small fill after it");
  if (voxelwater_world_step(world, 3, NULL) != VOXELWATER_WORLD_OK) return Fail("stepping after it");
  if (voxelwater_world_destroy(world) != VOXELWATER_WORLD_OK) return Fail("destroy");
  printf("address_limit_test: refused with: %s\n", "out of memory, world unchanged");
  return 0;
}
