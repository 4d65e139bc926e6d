// What the processor offers, read once at initialization.
#pragma once

namespace voxelwater {

/// True when the processor and the operating system support every feature of the
/// wide build: POPCNT, SSE2, SSE3, SSE4.1, SSE4.2, AVX with its register state
/// enabled, AVX2, FMA and F16C.
bool ProcessorSupportsWideBuild();

}  // namespace voxelwater
