// The engine services the library binds by name at initialization, and the
// signatures both sides speak. One table of resolved services per binary:
// the library fills it from the engine's resolver, the stand-in engine with its
// own functions.
#pragma once

#include <cstdint>

namespace voxelwater {

using ResolveFn = void* (*)(const char* name);
using JobEntryFn = void (*)(void* jobRecord, void* unused0, void* unused1, void* ranges, int32_t jobIndex);

using GetWorkStealingRangeFn = bool (*)(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
using GetThreadIndexCountFn = int32_t (*)();
using MallocTrackedFn = void* (*)(int64_t size, int32_t alignment, int32_t allocatorLabel, int32_t framesToSkip);
using FreeTrackedFn = void (*)(void* pointer, int32_t allocatorLabel);
/// Does not return: the engine leaves the job.
using AbortWithExceptionFn = void (*)(const char* exceptionTypeName, const char* message);
using GetOrCreateSharedMemoryFn = void* (*)(const void* key16, uint32_t size, uint32_t alignment);
/// Test only: may stall the calling thread at a point where workers race (SchedulePoint).
using PerturbScheduleFn = void (*)(int32_t point);

namespace ServiceName {
inline constexpr char GetWorkStealingRange[] = "Unity.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange";
inline constexpr char GetThreadIndexCount[] = "Unity.Jobs.LowLevel.Unsafe.JobsUtility::get_ThreadIndexCount";
inline constexpr char MallocTracked[] = "Unity.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked";
inline constexpr char FreeTracked[] = "Unity.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked";
inline constexpr char AbortWithException[] = "Unity.Jobs.LowLevel.Unsafe.JobsUtility::AbortWithException";
inline constexpr char GetOrCreateSharedMemory[] =
    "Unity.Collections.LowLevel.Unsafe.UnsafeUtility::GetOrCreateSharedMemory";
/// The stand-in engine's own service, asked for only by the test copy of the library.
inline constexpr char PerturbSchedule[] = "VoxelWater.Testing::PerturbSchedule";
}  // namespace ServiceName

struct AllocatorTableEntry;

/// The services as bound; every pointer is non-null once bound, but perturbSchedule,
/// which only the test copy of the library and the stand-in engine bind.
struct EngineServices {
  GetWorkStealingRangeFn getWorkStealingRange;
  GetThreadIndexCountFn getThreadIndexCount;
  MallocTrackedFn mallocTracked;
  FreeTrackedFn freeTracked;
  AbortWithExceptionFn abortWithException;
  AllocatorTableEntry* allocatorTable;
  PerturbScheduleFn perturbSchedule;
};

/// The services of this binary. Defined once per binary: by the library's
/// initialization, and by the stand-in engine for programs that link it.
const EngineServices& Services();

/// Hands the report to the engine's abort service and never continues: if a faulty
/// engine ever returns, the process stops before anything more is written.
[[noreturn]] void AbortJob(const char* exceptionTypeName, const char* message);

}  // namespace voxelwater
