// The library's exports: initialization and one entry point per job (C linkage).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOXELWATER_EXPORT __attribute__((visibility("default")))

/// Binds every engine service through _resolve and picks the processor build on
/// its own. 0 on success; -1 when a service is missing. Call while no job runs;
/// the last call wins.
VOXELWATER_EXPORT int32_t voxelwater_initialize(void* (*_resolve)(const char* name));
/// As voxelwater_initialize with a build forced: -1 auto, 0 baseline, 1 wide.
/// -2 when the wide build is asked for on a processor without its features, -3 for
/// any other build number. After a failure the library is not initialised.
VOXELWATER_EXPORT int32_t voxelwater_initialize_build(void* (*_resolve)(const char* name), int32_t _build);
/// 0 baseline, 1 wide, -1 not initialised.
VOXELWATER_EXPORT int32_t voxelwater_selected_build(void);

/// Job entries: the job record, two pointers the water jobs ignore, the engine's
/// range record and the worker's job index. They return at once while the library
/// is not initialised.
VOXELWATER_EXPORT void WaterSimulationCollectChunks_Execute(void* jobRecord, void* unused0, void* unused1,
                                                            void* ranges, int32_t jobIndex);
VOXELWATER_EXPORT void WaterSimulationCalcFlows_Execute(void* jobRecord, void* unused0, void* unused1, void* ranges,
                                                        int32_t jobIndex);
VOXELWATER_EXPORT void WaterSimulationApplyFlows_Execute(void* jobRecord, void* unused0, void* unused1, void* ranges,
                                                         int32_t jobIndex);
VOXELWATER_EXPORT void WaterSimulationUpdateChunks_Execute(void* jobRecord, void* unused0, void* unused1,
                                                           void* ranges, int32_t jobIndex);

#ifdef __cplusplus
}
#endif
