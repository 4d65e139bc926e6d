// Loading the library and answering its services. Services reach the current
// engine through one process-wide pointer, set for exactly the engine's lifetime.
#include "engine/engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/loud_failure.h"
#include "engine/schedule_perturbation.h"
#include "host/voxelwater.h"

namespace voxelwater::engine {
namespace {

// Null whenever no Engine is alive; CurrentEngineClaim alone writes it, and Current reads it for
// the services that need an instance.
std::atomic<Engine*> currentEngine{nullptr};

// The function and its context travel as one unit, so that swapping a single atomic pointer
// changes both together.
struct FailureSink {
  FailureLog log = nullptr;
  void* context = nullptr;
};
std::atomic<FailureSink*> failureSink{nullptr};
FailureSink sinks[2];

constexpr const char* OutOfMemoryType = "System.OutOfMemoryException";

// Ends the calling job through LeaveCurrentJob, unless host code is running inside that job. If
// LeaveCurrentJob comes back, or was skipped, an out-of-memory report becomes a C++ exception and
// anything else goes to FailLoudly. Both arguments may be null.
[[noreturn]] void AbortWithExceptionService(const char* _exceptionType, const char* _message) {
  if (!HostCodeInJob::Running()) JobSystem::LeaveCurrentJob(_exceptionType, _message);
  // Host code allocates through the same services; running out of memory there is
  // the host's to handle, any other report outside a library job a fault of ours.
  if (_exceptionType != nullptr && strcmp(_exceptionType, OutOfMemoryType) == 0)
    throw OutOfMemory(_message != nullptr ? _message : "an allocation failed");
  FailLoudly(std::string("uncaught ") + (_exceptionType != nullptr ? _exceptionType : "exception") + " outside any job: " +
             (_message != nullptr ? _message : ""));
}

/// The job library VOXELWATER_JOB_LIBRARY names, or null.
const char* NamedJobLibrary() {
  // A variable set to nothing counts as unset, so the search by folder still takes place.
  const char* named = std::getenv(JobLibraryVariable);
  return named != nullptr && named[0] != '\0' ? named : nullptr;
}

/// _path loaded; _chosen is the path the options gave, so that a failure says
/// where the path came from.
void* OpenLibrary(const std::string& _path, const std::string& _chosen) {
  // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not at its
  // first call inside a job. RTLD_LOCAL keeps the library's symbols from serving later loaded
  // objects.
  void* library = dlopen(_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) return library;
  // The variable is blamed only when the options gave no path, matching the precedence in
  // FindJobLibrary.
  std::string origin = _chosen.empty() && NamedJobLibrary() != nullptr
                           ? std::string(" (named by ") + JobLibraryVariable + ")"
                           : "";
  throw std::runtime_error("cannot load " + _path + origin + ": " + dlerror());
}

// Function must match the real signature of the export: the cast accepts any type, and a mismatch
// would show only when the entry is called.
template <class Function>
Function Export(void* _library, const std::string& _path, const char* _name) {
  void* address = dlsym(_library, _name);
  if (address == nullptr) throw std::runtime_error(_path + " does not export " + _name);
  return reinterpret_cast<Function>(address);
}

// The table is a shared block of _memory and is never freed on its own. Its entry holds a pointer
// to _countingAllocator, which therefore has to outlive every use of the table.
AllocatorTableEntry* CreateAllocatorTable(TrackedMemory& _memory, CountingAllocator& _countingAllocator) {
  auto* table = static_cast<AllocatorTableEntry*>(
      _memory.GetOrCreateShared(AllocatorTableKey, AllocatorTableBytes, AllocatorTableAlignment));
  table[CountingAllocator::TableIndex] = _countingAllocator.TableEntry();
  return table;
}

// hardware_concurrency may answer 0 when the count is unknown; one worker is then assumed.
int32_t HardwareThreads() { return std::max(static_cast<int32_t>(std::thread::hardware_concurrency()), 1); }

}  // namespace

// The entries follow the field order of EngineServices. The null one is allocatorTable, which
// exists only while an Engine does. Host code gets its services from here and the library gets
// them from Resolve, so a replaced service function has to change in both.
EngineServices Engine::services_{&JobSystem::GetWorkStealingRange,
                                 &Engine::ThreadIndexCountService,
                                 &Engine::MallocTrackedService,
                                 &Engine::FreeTrackedService,
                                 &AbortWithExceptionService,
                                 nullptr,
                                 &PerturbScheduleService};

namespace {

/// The folder of the shared object (or program) this code was linked into.
std::filesystem::path HostFolder() {
  Dl_info info{};
  // The address of any function linked into this module would do; dladdr reports the file that
  // contains it.
  if (dladdr(reinterpret_cast<void*>(&HardwareThreads), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code error;
  // Symbolic links are resolved, so a program started through a link is searched for beside its
  // real file.
  std::filesystem::path host = std::filesystem::weakly_canonical(std::filesystem::absolute(info.dli_fname), error);
  return error ? std::filesystem::path() : host.parent_path();
}

}  // namespace

std::string FindJobLibrary(const std::string& _chosen) {
  // Neither a chosen nor a named path is tested for existence; a wrong one fails in OpenLibrary,
  // with no fallback to the folders below.
  if (!_chosen.empty()) return std::filesystem::absolute(_chosen).string();
  if (const char* named = NamedJobLibrary()) return std::filesystem::absolute(named).string();
  std::filesystem::path folder = HostFolder();
  // Beside the library, then in lib beside its folder: the same file when that folder is lib.
  std::vector<std::filesystem::path> candidates = {folder / "libvoxelwater.so"};
  // From /opt/water/bin this gives /opt/water/lib/libvoxelwater.so; from /opt/water/lib it repeats
  // the first candidate and is dropped.
  std::filesystem::path besideFolder = folder.parent_path() / "lib" / "libvoxelwater.so";
  if (besideFolder != candidates.front()) candidates.push_back(besideFolder);
  std::string tried;
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    // With the error code overload, a path that cannot be examined counts as not found and the
    // search goes on.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    tried += (tried.empty() ? "" : ", ") + candidate.string();
  }
  throw std::runtime_error("cannot find the job library libvoxelwater.so: tried " + tried + "; name it in " +
                           JobLibraryVariable + " or in the settings");
}

// The exchange succeeds only from null, so of two engines constructed at once one throws. A claim
// that throws is never destroyed, which leaves the live engine's pointer untouched.
Engine::CurrentEngineClaim::CurrentEngineClaim(Engine* _engine) {
  Engine* none = nullptr;
  if (!currentEngine.compare_exchange_strong(none, _engine))
    throw std::runtime_error("another Engine is alive in this process; the library's services can serve only one");
}

// Runs after every other member of the Engine is gone, because claim_ is declared first.
Engine::CurrentEngineClaim::~CurrentEngineClaim() {
  services_.allocatorTable = nullptr;
  currentEngine.store(nullptr);
}

void Engine::LibraryCloser::operator()(void* _library) const { dlclose(_library); }

// Members are built in the order engine.h declares them, and that order matters: the claim comes
// before any loading, the library before its exports, memory and counting allocator before the
// table that uses both, and the workers last.
Engine::Engine(const EngineOptions& _options)
    : claim_(this),
      taskSystem_(_options.taskSystem),
      allocator_(_options.allocator),
      libraryPath_(FindJobLibrary(_options.libraryPath)),
      library_(OpenLibrary(libraryPath_, _options.libraryPath)),
      exports_{Export<int32_t (*)(ResolveFn, int32_t)>(library_.get(), libraryPath_, "voxelwater_initialize_build"),
               Export<int32_t (*)()>(library_.get(), libraryPath_, "voxelwater_selected_build"),
               Export<JobEntryFn>(library_.get(), libraryPath_, "WaterSimulationCollectChunks_Execute"),
               Export<JobEntryFn>(library_.get(), libraryPath_, "WaterSimulationCalcFlows_Execute"),
               Export<JobEntryFn>(library_.get(), libraryPath_, "WaterSimulationApplyFlows_Execute"),
               Export<JobEntryFn>(library_.get(), libraryPath_, "WaterSimulationUpdateChunks_Execute")},
      memory_(_options.allocator),
      allocatorTable_(CreateAllocatorTable(memory_, countingAllocator_)),
      jobs_(_options.workerCount > 0 ? _options.workerCount : HardwareThreads(), _options.taskSystem) {
  // Set before Initialize, so that the table is already in place when library code first runs.
  services_.allocatorTable = allocatorTable_;
  // A throw from here on still destroys all members, which unloads the library and releases the
  // claim, so another Engine can be tried.
  int32_t code = Initialize(_options.build);
  if (code != 0)
    throw std::runtime_error("voxelwater_initialize_build of " + libraryPath_ + " with build " +
                             std::to_string(_options.build) + " returned " + std::to_string(code));
}

// Reverse declaration order does the work: jobs_ stops while memory_ and the library's code still
// exist, then the blocks go, then the library, and the claim last.
Engine::~Engine() = default;

int32_t Engine::SelectedBuild() const { return exports_.selectedBuild(); }

int32_t Engine::Initialize(int32_t _build) { return InitializeWith(&Engine::Resolve, _build); }

int32_t Engine::InitializeWith(ResolveFn _resolve, int32_t _build) { return exports_.initializeBuild(_resolve, _build); }

// Names must match exactly; an unknown or null name answers null. Being static, it works without
// an instance, and the addresses it returns look up the current engine at each call where they
// need one.
void* Engine::Resolve(const char* _name) {
  struct Service {
    const char* name;
    void* address;
  };
  static const Service services[] = {
      {ServiceName::GetWorkStealingRange, reinterpret_cast<void*>(&JobSystem::GetWorkStealingRange)},
      {ServiceName::GetThreadIndexCount, reinterpret_cast<void*>(&ThreadIndexCountService)},
      {ServiceName::MallocTracked, reinterpret_cast<void*>(&MallocTrackedService)},
      {ServiceName::FreeTracked, reinterpret_cast<void*>(&FreeTrackedService)},
      {ServiceName::AbortWithException, reinterpret_cast<void*>(&AbortWithExceptionService)},
      {ServiceName::GetOrCreateSharedMemory, reinterpret_cast<void*>(&GetOrCreateSharedMemoryService)},
      {ServiceName::PerturbSchedule, reinterpret_cast<void*>(&PerturbScheduleService)},
  };
  if (_name == nullptr) return nullptr;
  for (const Service& service : services)
    if (std::strcmp(service.name, _name) == 0) return service.address;
  return nullptr;
}

// _service is used only for the report. FailLoudly must not return here, since the pointer is
// dereferenced next.
Engine& Engine::Current(const char* _service) {
  Engine* engine = currentEngine.load();
  if (engine == nullptr) FailLoudly(std::string(_service) + " called while no Engine is alive");
  return *engine;
}

// One more than the workers: 8 workers answer 9.
int32_t Engine::ThreadIndexCountService() { return Current(ServiceName::GetThreadIndexCount).ThreadIndexCount(); }

// The fourth argument, the number of frames to skip, is accepted for the signature and ignored.
void* Engine::MallocTrackedService(int64_t _size, int32_t _alignment, int32_t _label, int32_t) {
  return Current(ServiceName::MallocTracked).memory_.Allocate(_size, _alignment, _label);
}

void Engine::FreeTrackedService(void* _pointer, int32_t _label) {
  Current(ServiceName::FreeTracked).memory_.Free(_pointer, _label);
}

void* Engine::GetOrCreateSharedMemoryService(const void* _key16, uint32_t _size, uint32_t _alignment) {
  return Current(ServiceName::GetOrCreateSharedMemory).memory_.GetOrCreateShared(_key16, _size, _alignment);
}

// A null _log sends reports back to stderr. With no sink installed the first slot is filled, and a
// direct replacement then takes the second; the slot is written before the store publishes it.
void SetFailureLog(FailureLog _log, void* _context) {
  // Two slots, alternated, so that a report being written never sees a half-set sink.
  FailureSink* next = failureSink.load() == &sinks[0] ? &sinks[1] : &sinks[0];
  *next = {_log, _context};
  failureSink.store(_log != nullptr ? next : nullptr);
}

void WriteFailure(const std::string& _report) {
  // Loaded once, so the null check and the call use the same sink even if SetFailureLog runs in
  // between. The text passed on is valid only during the call.
  if (FailureSink* sink = failureSink.load()) {
    sink->log(_report.c_str(), sink->context);
    return;
  }
  std::fprintf(stderr, "%s\n", _report.c_str());
  std::fflush(stderr);
}

}  // namespace voxelwater::engine

namespace voxelwater {

// The reference stays valid for the whole process, but its allocatorTable is null before an Engine
// is built and after it is destroyed.
const EngineServices& Services() { return engine::Engine::services_; }

// Never returns to the caller: it leaves the job, throws OutOfMemory or fails loudly.
void AbortJob(const char* _exceptionTypeName, const char* _message) {
  engine::AbortWithExceptionService(_exceptionTypeName, _message);
}

}  // namespace voxelwater
