// The library's side of the engine services: bound by name at initialization,
// reached by every job through Services().
#include "host/bound_services.h"

#include "host/allocator.h"

namespace voxelwater {
namespace {

// BindServices fills this one table, and Services and AbortJob read it. Static storage starts
// zeroed, so its pointers are null until a bind succeeds. No lock guards it, so binding must
// finish before jobs read it.
EngineServices boundServices;

template <class Function>
bool Resolve(ResolveFn _resolve, const char* _name, Function& _out) {
  _out = reinterpret_cast<Function>(_resolve(_name));
  return _out != nullptr;
}

}  // namespace

const EngineServices& Services() { return boundServices; }

void AbortJob(const char* _exceptionTypeName, const char* _message) {
  // Needs a completed bind, which is why BindServices reports its own failures by returning false
  // instead.
  boundServices.abortWithException(_exceptionTypeName, _message);
  // A faulty engine returned: stop before anything more is written.
  __builtin_trap();
}

bool BindServices(ResolveFn _resolve) {
  // Filled locally so that a failed lookup leaves boundServices untouched; the braces keep
  // perturbSchedule null when it is not resolved below.
  EngineServices services{};
  GetOrCreateSharedMemoryFn sharedMemory = nullptr;
  // The chain stops at the first null answer, so sharedMemory may still be null until complete is
  // checked.
  bool complete = Resolve(_resolve, ServiceName::GetWorkStealingRange, services.getWorkStealingRange) &&
                  Resolve(_resolve, ServiceName::GetThreadIndexCount, services.getThreadIndexCount) &&
                  Resolve(_resolve, ServiceName::MallocTracked, services.mallocTracked) &&
                  Resolve(_resolve, ServiceName::FreeTracked, services.freeTracked) &&
                  Resolve(_resolve, ServiceName::AbortWithException, services.abortWithException) &&
                  Resolve(_resolve, ServiceName::GetOrCreateSharedMemory, sharedMemory);
#ifdef VOXELWATER_SCHEDULE_PERTURBATION
  complete = complete && Resolve(_resolve, ServiceName::PerturbSchedule, services.perturbSchedule);
#endif
  if (!complete) return false;
  services.allocatorTable = static_cast<AllocatorTableEntry*>(
      sharedMemory(AllocatorTableKey, AllocatorTableBytes, AllocatorTableAlignment));
  if (services.allocatorTable == nullptr) return false;
  boundServices = services;
  return true;
}

}  // namespace voxelwater
