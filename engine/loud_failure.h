// Stopping the process on a fault that no caller could handle: a library bug seen
// by the engine (a block freed with the wrong label, a job index out of range) or a
// service called when no engine can answer it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace voxelwater::engine {

/// Where the report of a fault goes: a host's log, in place of stderr.
using FailureLog = void (*)(const char* _report, void* _context);
/// Sends the reports of FailLoudly to _log (null: stderr again).
void SetFailureLog(FailureLog _log, void* _context);
/// Writes _report to the failure log, or to stderr.
void WriteFailure(const std::string& _report);

/// Reports _report and aborts the process.
[[noreturn]] inline void FailLoudly(const std::string& _report) {
  WriteFailure("voxelwater engine: " + _report);
  std::abort();
}

}  // namespace voxelwater::engine
