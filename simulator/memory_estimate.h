// How much memory a scenario's world needs to be built and take its first step,
// judged from the scenario alone, and the refusal of one the machine cannot hold.
#pragma once

#include <cstdint>
#include <string>

#include "simulator/scenario.h"

namespace voxelwater::simulator {

/// Upper bounds, in bytes, of what the world holds at its fullest: while its
/// change records grow to their last size, or during the first step.
struct MemoryEstimate {
  int64_t chunks = 0;         ///< every chunk's fixed arrays
  int64_t sections = 0;       ///< sections whose masses or states differ
  int64_t changeRecords = 0;  ///< the recorded changes, kept until the first step has run
  int64_t growth = 0;         ///< the change records' block before their last growth
  int64_t flows = 0;          ///< the flows maps of the first step
  int64_t changes = 0;        ///< voxels recorded as changed

  int64_t Total() const;
};

MemoryEstimate EstimateMemory(const Scenario& _scenario, int32_t _threadIndexCount);

/// The memory this process may use: the machine's, or its control group's limit when lower.
int64_t MachineMemoryBytes();

/// UserError naming both figures when the world would not fit in _machineBytes,
/// or when it records more changes than the world's change records hold.
void RequireMemoryFits(const MemoryEstimate& _estimate, int64_t _machineBytes);

/// 3865470566 -> "3.6 GiB"; small sizes in MiB.
std::string MemoryText(int64_t _bytes);

}  // namespace voxelwater::simulator
