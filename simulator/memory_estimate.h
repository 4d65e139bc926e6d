// How much memory a scenario's world needs to be built and take its first step,
// judged from the scenario alone, and the refusal of one the machine cannot hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

/// The most memory this process may still take, and what sets it, in words for a
/// refusal ("this machine's 8.0 GiB", "the 2.1 GiB the address-space limit leaves ...").
struct MemoryLimit {
  int64_t bytes;
  std::string what;
};

/// The tightest of the machine's memory, what the address-space limit (RLIMIT_AS)
/// leaves beside the address space in use, and what the memory.max of the process's
/// own control group and of each group above it leaves beside what the group uses.
MemoryLimit ProcessMemoryLimit();

/// The tightest control-group limit on the groups that _selfCgroup (the text of
/// /proc/self/cgroup) names in the trees under _root (version 2, or version 1's
/// memory controller), counting every group on the way up; none when none sets one.
std::optional<MemoryLimit> ControlGroupLimit(const std::filesystem::path& _root, const std::string& _selfCgroup);

/// UserError naming both figures and the limit when the world would not fit in
/// _limit, or when it records more changes than the world's change records hold.
void RequireMemoryFits(const MemoryEstimate& _estimate, const MemoryLimit& _limit);

/// 3865470566 -> "3.6 GiB"; small sizes in MiB.
std::string MemoryText(int64_t _bytes);

}  // namespace voxelwater::simulator
