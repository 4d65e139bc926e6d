// The exported entry points: initialization picks one processor build, and every
// job entry forwards to that build's body.
#include "host/voxelwater.h"

#include "host/bound_services.h"
#include "host/processor_features.h"
#include "water/jobs/job_entries.h"

// Each use declares the job functions of one build under its own namespace, which is what lets the
// two tables below name baseline:: and wide:: versions side by side.
VOXELWATER_DECLARE_JOB_BODIES(baseline)
VOXELWATER_DECLARE_JOB_BODIES(wide)

namespace voxelwater {
namespace {

// One build's job functions plus its number. Choosing a build swaps a single pointer to such a
// table, so the four jobs cannot come from different builds.
struct JobBodies {
  int32_t build;
  void (*collectChunks)(void*);
  void (*calcFlows)(void*, void*, int32_t);
  void (*applyFlows)(void*, void*, int32_t);
  void (*updateChunks)(void*);
};

// The leading 0 and 1 of the two tables must agree with BaselineBuild and WideBuild, since
// voxelwater_selected_build hands that number back to the caller.
constexpr JobBodies BaselineBodies{0, baseline::RunCollectChunks, baseline::RunCalcFlows, baseline::RunApplyFlows,
                                   baseline::RunUpdateChunks};
constexpr JobBodies WideBodies{1, wide::RunCollectChunks, wide::RunCalcFlows, wide::RunApplyFlows,
                               wide::RunUpdateChunks};

/// Null while the library is not initialised.
const JobBodies* selectedBodies = nullptr;

enum : int32_t { AutoBuild = -1, BaselineBuild = 0, WideBuild = 1 };

}  // namespace
}  // namespace voxelwater

using namespace voxelwater;

int32_t voxelwater_initialize(void* (*_resolve)(const char* name)) {
  return voxelwater_initialize_build(_resolve, AutoBuild);
}

int32_t voxelwater_initialize_build(void* (*_resolve)(const char* name), int32_t _build) {
  // Cleared before any check, so each failing return below leaves the job entries doing nothing
  // instead of running on an earlier choice.
  selectedBodies = nullptr;
  // The number is checked before any service is bound: 2 or -2 returns -3 and BindServices is not
  // called.
  if (_build < AutoBuild || _build > WideBuild) return -3;
  if (!BindServices(_resolve)) return -1;
  bool wideAvailable = ProcessorSupportsWideBuild();
  if (_build == WideBuild && !wideAvailable) return -2;
  // A forced wide build has passed the feature check by now; auto takes wide when it is available
  // and baseline otherwise.
  bool wide = _build == WideBuild || (_build == AutoBuild && wideAvailable);
  selectedBodies = wide ? &WideBodies : &BaselineBodies;
  return 0;
}

int32_t voxelwater_selected_build(void) { return selectedBodies != nullptr ? selectedBodies->build : -1; }

void WaterSimulationCollectChunks_Execute(void* jobRecord, void*, void*, void*, int32_t) {
  if (selectedBodies != nullptr) selectedBodies->collectChunks(jobRecord);
}

// Only the two flow jobs pass on the range record and the worker's index; the collect and update
// entries drop them.
void WaterSimulationCalcFlows_Execute(void* jobRecord, void*, void*, void* ranges, int32_t jobIndex) {
  if (selectedBodies != nullptr) selectedBodies->calcFlows(jobRecord, ranges, jobIndex);
}

void WaterSimulationApplyFlows_Execute(void* jobRecord, void*, void*, void* ranges, int32_t jobIndex) {
  if (selectedBodies != nullptr) selectedBodies->applyFlows(jobRecord, ranges, jobIndex);
}

void WaterSimulationUpdateChunks_Execute(void* jobRecord, void*, void*, void*, int32_t) {
  if (selectedBodies != nullptr) selectedBodies->updateChunks(jobRecord);
}
