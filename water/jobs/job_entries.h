// The four job bodies of one processor build. The entry points (compiled once)
// reach both builds through these declarations; only one build is called.
#pragma once

#include <cstdint>

#define VOXELWATER_DECLARE_JOB_BODIES(build)                                       \
  namespace voxelwater {                                                           \
  inline namespace build {                                                         \
  void RunCollectChunks(void* _jobRecord);                                         \
  void RunCalcFlows(void* _jobRecord, void* _ranges, int32_t _jobIndex);           \
  void RunApplyFlows(void* _jobRecord, void* _ranges, int32_t _jobIndex);          \
  void RunUpdateChunks(void* _jobRecord);                                          \
  }                                                                                \
  }
