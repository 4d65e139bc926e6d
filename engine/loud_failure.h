// Stopping the process on a fault that no caller could handle: a library bug seen
// by the engine (a block freed with the wrong label, a job index out of range) or a
// service called when no engine can answer it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace voxelwater::engine {

/// Prints _report to stderr and aborts the process.
[[noreturn]] inline void FailLoudly(const std::string& _report) {
  std::fprintf(stderr, "voxelwater engine: %s\n", _report.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace voxelwater::engine
