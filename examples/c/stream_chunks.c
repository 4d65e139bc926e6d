/* Streaming chunks as a game does, through the C API only: a point walks east
 * across a landscape of pools and slopes; the chunks within two of its chunk are
 * loaded, the others saved as bytes into the game's own store and removed. Water
 * flows across the loaded chunks the whole time. After every step the water in
 * the world plus what the stored chunks carry must equal all the water ever
 * brought in, exactly. A renderer's view: the changed columns of each step.
 *
 * Build it as the other examples (find_package(voxelwater)); it prints what it
 * streamed and exits 1 if a unit of water went astray. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "voxelwater_world.h"

enum { RADIUS = 2, SPAN = 40, STEPS_PER_CHUNK = 12, WALK = 24 };

/* The game's store: one slot per chunk of a strip SPAN chunks long, 2 RADIUS + 1 wide. */
typedef struct {
  void* bytes;
  size_t size;
  int64_t mass;
} stored_chunk;

static stored_chunk store[SPAN][2 * RADIUS + 1];
static int64_t broughtIn = 0; /* all water ever generated */

static void Check(voxelwater_world_status _status, const char* _call) {
  if (_status == VOXELWATER_WORLD_OK) return;
  fprintf(stderr, "stream_chunks: %s: %s\n", _call, voxelwater_world_last_error());
  exit(1);
}

/* A new chunk of the landscape: ground sloping down to the east in steps, a pool
 * on every other chunk, and rain-fed puddles of odd sizes. */
static void Generate(voxelwater_world* _world, int32_t _cx, int32_t _cz) {
  static int32_t masses[VOXELWATER_WORLD_CHUNK_VOXELS];
  static uint8_t states[VOXELWATER_WORLD_CHUNK_VOXELS];
  memset(masses, 0, sizeof masses);
  memset(states, 0, sizeof states);
  int64_t mass = 0;
  for (int32_t z = 0; z < 16; ++z)
    for (int32_t x = 0; x < 16; ++x) {
      int32_t ground = 100 - (_cx * 16 + x) / 8 + ((_cz + 8) * 16 + z) % 3;
      for (int32_t y = 0; y < ground; ++y) states[x + 16 * z + 256 * y] = VOXELWATER_WORLD_SOLID;
      int32_t depth = (_cx % 2 == 0 && x > 3 && x < 12 && z > 3 && z < 12) ? 4 : (x * 7 + z * 3 + _cx) % 11 == 0;
      for (int32_t y = ground; y < ground + depth; ++y) {
        int32_t here = VOXELWATER_WORLD_FULL_MASS - (x * 131 + z * 17) % 900;
        masses[x + 16 * z + 256 * y] = here;
        mass += here;
      }
    }
  Check(voxelwater_world_add_chunk_contents(_world, _cx, _cz, masses, states, NULL), "add_chunk_contents");
  broughtIn += mass;
}

static int64_t StoredMass(void) {
  int64_t sum = 0;
  for (int32_t x = 0; x < SPAN; ++x)
    for (int32_t z = 0; z < 2 * RADIUS + 1; ++z) sum += store[x][z].bytes != NULL ? store[x][z].mass : 0;
  return sum;
}

/* Saves a chunk into the store and takes it out of the world. */
static void StreamOut(voxelwater_world* _world, int32_t _cx, int32_t _cz) {
  static int32_t masses[VOXELWATER_WORLD_CHUNK_VOXELS];
  stored_chunk* slot = &store[_cx][_cz + RADIUS];
  int32_t key[2] = {_cx, _cz};
  Check(voxelwater_world_save_chunks(_world, key, 1, NULL, 0, &slot->size), "save_chunks (size)");
  slot->bytes = malloc(slot->size);
  if (slot->bytes == NULL) exit(1);
  Check(voxelwater_world_save_chunks(_world, key, 1, slot->bytes, slot->size, &slot->size), "save_chunks");
  Check(voxelwater_world_take_chunk(_world, _cx, _cz, masses, NULL, NULL), "take_chunk");
  slot->mass = 0;
  for (int32_t i = 0; i < VOXELWATER_WORLD_CHUNK_VOXELS; ++i) slot->mass += masses[i];
}

static void StreamIn(voxelwater_world* _world, int32_t _cx, int32_t _cz) {
  stored_chunk* slot = &store[_cx][_cz + RADIUS];
  if (slot->bytes == NULL) {
    Generate(_world, _cx, _cz);
    return;
  }
  size_t loaded = 0;
  Check(voxelwater_world_load_chunks(_world, slot->bytes, slot->size, &loaded), "load_chunks");
  free(slot->bytes);
  slot->bytes = NULL;
}

int main(void) {
  voxelwater_world_settings settings;
  memset(&settings, 0, sizeof settings);
  settings.worker_count = 2;
  voxelwater_world* world = NULL;
  Check(voxelwater_world_create(&settings, 0, 0, &world), "create");
  int32_t centre = RADIUS, streamedIn = 0, streamedOut = 0;
  for (int32_t cx = centre - RADIUS; cx <= centre + RADIUS; ++cx)
    for (int32_t cz = -RADIUS; cz <= RADIUS; ++cz, ++streamedIn) StreamIn(world, cx, cz);

  int64_t columns = 0;
  voxelwater_world_column_change changes[4096];
  for (int32_t step = 0; step < WALK * STEPS_PER_CHUNK; ++step) {
    if (step > 0 && step % STEPS_PER_CHUNK == 0 && centre + RADIUS + 1 < SPAN) {
      ++centre;
      for (int32_t cz = -RADIUS; cz <= RADIUS; ++cz) {
        /* The west edge leaves, the east edge arrives; now and then the point turns
         * back for a moment, and a stored chunk comes back. */
        StreamOut(world, centre - RADIUS - 1, cz);
        ++streamedOut;
        StreamIn(world, centre + RADIUS, cz);
        ++streamedIn;
      }
      if (centre % 5 == 0) {
        for (int32_t cz = -RADIUS; cz <= RADIUS; ++cz, ++streamedOut) StreamOut(world, centre + RADIUS, cz);
        for (int32_t cz = -RADIUS; cz <= RADIUS; ++cz, ++streamedIn) StreamIn(world, centre - RADIUS - 1, cz);
        for (int32_t cz = -RADIUS; cz <= RADIUS; ++cz, ++streamedOut) StreamOut(world, centre - RADIUS - 1, cz);
        for (int32_t cz = -RADIUS; cz <= RADIUS; ++cz, ++streamedIn) StreamIn(world, centre + RADIUS, cz);
      }
    }
    Check(voxelwater_world_step(world, 1, NULL), "step");
    int64_t steps = 0;
    size_t count = 0;
    Check(voxelwater_world_step_count(world, &steps), "step_count");
    Check(voxelwater_world_changed_columns(world, steps - 1, NULL, 0, &count), "changed_columns (count)");
    if (count <= sizeof changes / sizeof changes[0])
      Check(voxelwater_world_changed_columns(world, steps - 1, changes, count, &count), "changed_columns");
    columns += (int64_t)count;

    int64_t outside = 0, inside = 0;
    Check(voxelwater_world_total_mass(world, &outside, &inside), "total_mass");
    if (outside + inside + StoredMass() != broughtIn) {
      fprintf(stderr, "stream_chunks: after step %d the world holds %" PRId64 " and the store %" PRId64
                      ", but %" PRId64 " was brought in\n",
              step + 1, outside + inside, StoredMass(), broughtIn);
      return 1;
    }
  }
  Check(voxelwater_world_destroy(world), "destroy");
  for (int32_t x = 0; x < SPAN; ++x)
    for (int32_t z = 0; z < 2 * RADIUS + 1; ++z) free(store[x][z].bytes);
  printf("streamed %d chunks in and %d out over %d steps, %" PRId64 " changed columns; water exact: %" PRId64 "\n",
         streamedIn, streamedOut, WALK * STEPS_PER_CHUNK, columns, broughtIn);
  return 0;
}
