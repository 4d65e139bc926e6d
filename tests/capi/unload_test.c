/* An engine that reloads the library: dlopen, create a world, step it, destroy
 * it, dlclose, and neither libvoxelwater-world.so nor the job library it loaded
 * may stay mapped. A failed call on the way (which writes the thread's message)
 * must not keep it either. Usage: unload_test PATH_OF_LIBVOXELWATER_WORLD_SO */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "voxelwater_world.h"

static int Mapped(const char* _name) {
  FILE* maps = fopen("/proc/self/maps", "r");
  char line[4096];
  int found = 0;
  while (maps != NULL && fgets(line, sizeof line, maps) != NULL)
    if (strstr(line, _name) != NULL) found = 1;
  if (maps != NULL) fclose(maps);
  return found;
}

int main(int _argc, char** _argv) {
  if (_argc != 2) return 2;
  for (int round = 0; round < 2; ++round) {
    void* library = dlopen(_argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
      fprintf(stderr, "unload_test: %s\n", dlerror());
      return 1;
    }
    voxelwater_world_status (*create)(const voxelwater_world_settings*, int32_t, int32_t, voxelwater_world**);
    voxelwater_world_status (*step)(voxelwater_world*, int32_t, voxelwater_world_step_report*);
    voxelwater_world_status (*destroy)(voxelwater_world*);
    *(void**)&create = dlsym(library, "voxelwater_world_create");
    *(void**)&step = dlsym(library, "voxelwater_world_step");
    *(void**)&destroy = dlsym(library, "voxelwater_world_destroy");
    if (create == NULL || step == NULL || destroy == NULL) return 1;
    voxelwater_world* world = NULL;
    if (create(NULL, 2, 2, &world) != VOXELWATER_WORLD_OK) return 1;
    if (step(world, 0, NULL) != VOXELWATER_WORLD_INVALID_ARGUMENT) return 1;
    if (step(world, 3, NULL) != VOXELWATER_WORLD_OK) return 1;
    if (!Mapped("libvoxelwater.so")) {
      fprintf(stderr, "unload_test: the job library was never mapped\n");
      return 1;
    }
    if (destroy(world) != VOXELWATER_WORLD_OK) return 1;
    if (dlclose(library) != 0) return 1;
    const char* names[] = {"libvoxelwater-world.so", "libvoxelwater.so"};
    for (int i = 0; i < 2; ++i)
      if (Mapped(names[i])) {
        fprintf(stderr, "unload_test: round %d: %s stays mapped after dlclose\n", round, names[i]);
        return 1;
      }
  }
  printf("unload_test: both libraries unmapped after dlclose, twice\n");
  return 0;
}
