#include "water/jobs/job_entries.h"
#include "host/build_namespace.h"
VOXELWATER_BEGIN
void RunCollectChunks(void*) {}
void RunCalcFlows(void*, void*, int32_t) {}
void RunApplyFlows(void*, void*, int32_t) {}
void RunUpdateChunks(void*) {}
VOXELWATER_END
