// The C API: a thin layer over world::World. Each call finds its handle among the
// live worlds, takes that world's lock (never another's), checks its arguments
// before anything changes, calls the world, and turns the exceptions of C++ into
// a status and the thread's last message.
#include "capi/voxelwater_world.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "capi/process_engine.h"
#include "world/chunk_contents.h"
#include "world/chunk_transfer.h"
#include "world/edit_room.h"
#include "world/column_changes.h"
#include "world/terrain.h"
#include "world/world.h"
#include "world/world_edits.h"

// Gives C callers worlds behind opaque handles. Creating one takes the process's engine and enters
// the handle in a process-wide registry; destroying one undoes both. In between, a call on a world
// runs its body through Call, which finds the handle under the registry lock, lets that lock go,
// and then waits for the world's own lock, so that a slow world does not hold up lookups of
// others. Successful steps feed the change log that voxelwater_world_changed_columns reads, and
// loading a whole world clears it. Refusals travel as CallError up to Call, which turns them into
// a status.
struct voxelwater_world {
  /// Held by every call on this world, and by nothing else.
  std::mutex lock;
  /// Empty once the world is destroyed: a call that found the handle live just
  /// before then finds it so.
  std::optional<voxelwater::world::World> world;
  /// What the steps changed, for voxelwater_world_changed_columns.
  voxelwater::world::ColumnChangeLog changes;
};

// CallerArrays and CheckedArrays reinterpret the caller's ground water array as GroundWaterColumn
// without copying it, so size and field offsets must agree. A field moved on either side has to
// stop the build here.
static_assert(sizeof(voxelwater_world_ground_water) == sizeof(voxelwater::GroundWaterColumn));
static_assert(offsetof(voxelwater_world_ground_water, present) ==
              offsetof(voxelwater::GroundWaterColumn, hasGroundWater));
static_assert(offsetof(voxelwater_world_ground_water, top) == offsetof(voxelwater::GroundWaterColumn, groundWaterTop));
static_assert(offsetof(voxelwater_world_ground_water, bottom) ==
              offsetof(voxelwater::GroundWaterColumn, groundWaterBottom));
// Callers allocate arrays of this struct themselves, so its size is part of the binary interface
// and must not drift with a new field or other padding.
static_assert(sizeof(voxelwater_world_column_change) == 12);

namespace voxelwater::capi {
namespace {

using world::World;
using world::WorldPosition;

/// The thread's last message. Plain bytes, not a std::string: a thread-local with a
/// destructor would keep the library mapped after dlclose until the thread ends.
thread_local char lastError[1024];
/// The handles created and not yet destroyed, so that a stale or foreign one is
/// refused without being read. Guarded by RegistryLock(), held only to look up.
std::unordered_map<const voxelwater_world*, std::shared_ptr<voxelwater_world>> liveWorlds;

/// A failure the call reports with its own status; the message names the argument.
class CallError : public std::runtime_error {
 public:
  // Takes a finished message: the text is what the caller reads in the end, with the function's
  // name put in front by Call.
  CallError(voxelwater_world_status _status, const std::string& _message)
      : std::runtime_error(_message), status(_status) {}
  // Call returns this status as it stands, which lets a check choose its status where it finds the
  // failure.
  voxelwater_world_status status;
};

// Joins the argument's name and the complaint with a space: Refuse("world", "is null") gives
// "world is null", and the caller reads it behind the function's name and a colon.
[[noreturn]] void Refuse(const char* _argument, const std::string& _what) {
  throw CallError(VOXELWATER_WORLD_INVALID_ARGUMENT, std::string(_argument) + " " + _what);
}

// Tests for null only. Where a pointer stands for an array, the room behind it is the caller's
// promise or is checked apart by RequireCapacity.
template <class Pointer>
void RequirePointer(const Pointer* _pointer, const char* _argument) {
  if (_pointer == nullptr) Refuse(_argument, "is null");
}

// Separate from Refuse because a dead handle has its own status, which tells a caller to drop the
// handle rather than to correct an argument.
[[noreturn]] void RefuseHandle(const char* _why) {
  throw CallError(VOXELWATER_WORLD_INVALID_HANDLE, std::string("world is not a live world: ") + _why);
}

/// A live world, locked for the length of one call.
class LockedWorld {
 public:
  // Reads handle_->lock and not _handle->lock, since the parameter has been moved from by then.
  // Constructing the lock blocks until the call now running on this world ends.
  explicit LockedWorld(std::shared_ptr<voxelwater_world> _handle) : handle_(std::move(_handle)), lock_(handle_->lock) {
    // voxelwater_world_destroy can win the lock between Find and this line, leaving the struct
    // alive but its world empty. Throwing here still unlocks, because lock_ is already a complete
    // member.
    if (!handle_->world) RefuseHandle("it was destroyed while this call waited for it");
  }
  World& operator*() const { return *handle_->world; }
  World* operator->() const { return &*handle_->world; }
  // For calls that need the change log beside the world; the reference is good only while this
  // object lives.
  voxelwater_world& Handle() const { return *handle_; }

 private:
  // Must stay declared before lock_. Members are built in this order and destroyed in reverse, so
  // the mutex exists before it is locked and is unlocked before the last reference to its struct
  // can go away.
  std::shared_ptr<voxelwater_world> handle_;
  std::unique_lock<std::mutex> lock_;
};

/// The live world behind _world, taken out of the registry when _forget is set.
std::shared_ptr<voxelwater_world> Find(const voxelwater_world* _world, bool _forget = false) {
  // A null handle counts as an invalid argument; only a non-null pointer that is not registered
  // gets the invalid handle status.
  RequirePointer(_world, "world");
  // Held until the function returns, so that looking up and forgetting are one step: of two
  // threads destroying the same handle, one finds it and the other is refused.
  std::lock_guard registry(RegistryLock());
  auto found = liveWorlds.find(_world);
  // The pointer has served as a map key only up to here, so one that dangles has not been
  // dereferenced.
  if (found == liveWorlds.end()) RefuseHandle("destroyed, or never created");
  // Copied before the erase below, which ends the registry's own reference and makes the iterator
  // invalid. The copy keeps the struct and its mutex alive for the caller.
  std::shared_ptr<voxelwater_world> handle = found->second;
  if (_forget) liveWorlds.erase(found);
  return handle;
}

// Used as a temporary, as in Lock(world)->AddChunk(...), the lock lasts to the end of the full
// expression and so covers the whole call made on the world.
LockedWorld Lock(const voxelwater_world* _world) { return LockedWorld(Find(_world)); }

// Both bounds are allowed values. The 64-bit parameters let callers pass sums of two 32-bit
// numbers. A worker count of 300 from plain settings reads "settings.worker_count 300 lies outside
// 0..256".
void RequireRange(int64_t _value, int64_t _low, int64_t _high, const char* _argument) {
  if (_value < _low || _value > _high)
    Refuse(_argument, std::to_string(_value) + " lies outside " + std::to_string(_low) + ".." + std::to_string(_high));
}

std::string Pair(int32_t _x, int32_t _z) { return "(" + std::to_string(_x) + ", " + std::to_string(_z) + ")"; }

// For calls that read or overwrite a chunk: naming an absent one is an invalid argument, whereas
// RequireChunkState reports the refused status.
void RequireChunk(const World& _world, ChunkKey _key, const char* _argument) {
  if (!_world.HasChunk(_key)) Refuse(_argument, Pair(_key.x, _key.z) + " names no chunk of the world");
}

/// A chunk the call adds or removes: its absence or presence is the world's state.
void RequireChunkState(const World& _world, ChunkKey _key, bool _present) {
  // One comparison serves both directions. With _present true an absent chunk falls through and is
  // reported as not in the world; with false, a chunk already there does.
  if (_world.HasChunk(_key) == _present) return;
  throw CallError(VOXELWATER_WORLD_REFUSED, "chunk " + Pair(_key.x, _key.z) +
                                                (_present ? " is not in the world" : " is in the world already"));
}

/// Whether a call that fills a buffer was asked for the size only: no buffer, no room.
bool AsksForSizeOnly(const void* _buffer, size_t _capacity) { return _buffer == nullptr && _capacity == 0; }

// A null pointer leaves its span empty. The C call carries no counts, so an array that is given
// must have room for VoxelsPerChunk masses or states, or for VoxelsPerLayer ground water columns.
world::ChunkArrays CallerArrays(int32_t* _masses, uint8_t* _states, voxelwater_world_ground_water* _groundWater) {
  world::ChunkArrays arrays;
  if (_masses != nullptr) arrays.masses = {_masses, VoxelsPerChunk};
  if (_states != nullptr) arrays.states = {_states, VoxelsPerChunk};
  // Relies on the layout assertions at the top: the caller's structs are written in place as
  // GroundWaterColumn.
  if (_groundWater != nullptr)
    arrays.groundWater = {reinterpret_cast<GroundWaterColumn*>(_groundWater), VoxelsPerLayer};
  return arrays;
}

/// The caller's arrays for chunk _key, refused by name unless every value may be written.
world::ConstChunkArrays CheckedArrays(ChunkKey _key, const int32_t* _masses, const uint8_t* _states,
                                      const voxelwater_world_ground_water* _groundWater) {
  // Filled by the same rules as CallerArrays, but for reading: null leaves a span empty, and the
  // lengths are the caller's promise.
  world::ConstChunkArrays arrays;
  if (_masses != nullptr) arrays.masses = {_masses, VoxelsPerChunk};
  if (_states != nullptr) arrays.states = {_states, VoxelsPerChunk};
  if (_groundWater != nullptr)
    arrays.groundWater = {reinterpret_cast<const GroundWaterColumn*>(_groundWater), VoxelsPerLayer};
  // Runs before the caller touches the world, so bad contents change nothing. The message is
  // thrown as it is, because Refuse would put one more argument name in front.
  if (std::optional<std::string> refused = world::RefusedContent(_key, arrays))
    throw CallError(VOXELWATER_WORLD_INVALID_ARGUMENT, *refused);
  return arrays;
}

// Caps the unsigned count at INT64_MAX before the cast, so that a huge one cannot turn negative
// and pass as small. The limit of 1,048,576 keys also bounds the vector allocated below.
std::vector<ChunkKey> CheckedKeys(const int32_t* _keys, size_t _count) {
  // A world holds at most 1024 x 1024 chunks.
  RequireRange(static_cast<int64_t>(std::min<size_t>(_count, INT64_MAX)), 0, 1 << 20, "key_count");
  // No keys at all may come with a null pointer.
  if (_count > 0) RequirePointer(_keys, "keys");
  std::vector<ChunkKey> keys(_count);
  // Keys lie in the caller's array as x, z pairs: key 3 is read from elements 6 and 7, so the
  // array holds twice _count values.
  for (size_t i = 0; i < _count; ++i) keys[i] = {_keys[2 * i], _keys[2 * i + 1]};
  return keys;
}

/// Copies _bytes to the caller's buffer, or reports the size needed.
void HandBack(const std::vector<uint8_t>& _bytes, void* _buffer, size_t _capacity, size_t* _size, const char* _what) {
  *_size = _bytes.size();
  // The size is written before this and before the refusal below, so a caller whose buffer was too
  // small also learns how much to allocate.
  if (AsksForSizeOnly(_buffer, _capacity)) return;
  // A larger buffer is fine; bytes past the reported size are left untouched.
  if (_capacity < _bytes.size())
    throw CallError(VOXELWATER_WORLD_BUFFER_TOO_SMALL, "buffer holds " + std::to_string(_capacity) + " bytes; " +
                                                           _what + " need " + std::to_string(_bytes.size()));
  // Catches a null buffer given with a non-zero capacity, which is no size query: null with room
  // for 100 bytes is refused here when 50 are to be copied.
  RequirePointer(_buffer, "buffer");
  memcpy(_buffer, _bytes.data(), _bytes.size());
}

// Checks the height first and then that the column's chunk is in the world. The horizontal
// coordinates need no range of their own, since a column is valid exactly when its chunk is held.
WorldPosition CheckedPosition(const World& _world, int32_t _x, int32_t _y, int32_t _z) {
  RequireRange(_y, 0, ChunkHeight - 1, "y");
  ChunkKey key = world::ChunkOfColumn(_x, _z);
  if (!_world.HasChunk(key))
    Refuse("x, z", Pair(_x, _z) + " lies in chunk " + Pair(key.x, key.z) + ", which the world does not hold");
  return {_x, _y, _z};
}

// Counts values and not bytes, and accepts more room than is needed.
void RequireCapacity(size_t _count, size_t _needed, const char* _argument) {
  if (_count < _needed)
    throw CallError(VOXELWATER_WORLD_BUFFER_TOO_SMALL, std::string(_argument) + " holds " + std::to_string(_count) +
                                                           " values; " + std::to_string(_needed) + " are needed");
}

/// Keeps what the last step changed; with no memory for it, forgets the steps
/// before, so that asking about them is refused rather than answered wrongly.
void RecordColumnChanges(voxelwater_world& _handle) {
  // The step has already happened when this runs. If bad_alloc left here, Call would report a
  // world unchanged since before the call, so the loss is kept to the log.
  try {
    _handle.changes.Append(world::ColumnsChangedByLastStep(*_handle.world));
  } catch (const std::bad_alloc&) {
    _handle.changes.Forget();
  }
}

/// Writes one voxel through _write and records it, with the room for both taken first.
template <class Write>
void WriteVoxel(World& _world, WorldPosition _position, uint8_t _layer, Write&& _write) {
  // Taken before the write, so that running out of memory shows up while the voxel still has its
  // old value.
  world::EditRoom room(_world);
  room.Changes(1, 1);
  // The section is worked out from the height alone, with x and z set to 0.
  int32_t section = SectionOf(VoxelIndex(0, _position.y, 0));
  room.Sections(world::ChunkOf(_position), section, section, _layer);
  // Write and record belong together: a voxel changed without its RecordChange would be an edit
  // the world has no note of.
  _write();
  _world.RecordChange(_position);
  // Reached only when neither the write nor the record threw.
  room.Keep();
}

/// Region checks of the world's edits name the region; the call adds the argument
/// unless the region's name is the argument's own (null: "box (...)" says it).
template <class Edit>
void EditRegion(const char* _argument, Edit&& _edit) {
  // Only std::out_of_range is caught, the type the region checks throw. Anything else the edit
  // throws goes on to Call and its own handlers.
  try {
    _edit();
  } catch (const std::out_of_range& _error) {
    // Thrown directly because the message already begins with the argument's name; Refuse would
    // need a name to put before it.
    if (_argument == nullptr) throw CallError(VOXELWATER_WORLD_INVALID_ARGUMENT, _error.what());
    Refuse(_argument, _error.what());
  }
}

// Refuses a null box only. Whether the corners make sense and lie in the world is for the edit to
// check, inside EditRegion.
world::VoxelBox CheckedBox(const voxelwater_world_box* _box) {
  RequirePointer(_box, "box");
  return {_box->min_x, _box->min_y, _box->min_z, _box->max_x, _box->max_y, _box->max_z};
}

// The capacity counts keys, not numbers: room for 3 keys means 6 int32_t values. The count is
// written before any check of the buffer, so a refused caller still learns it.
void ListKeys(const std::vector<ChunkKey>& _keys, int32_t* _out, size_t _capacity, size_t* _count) {
  RequirePointer(_count, "count");
  *_count = _keys.size();
  if (AsksForSizeOnly(_out, _capacity)) return;
  if (_capacity < _keys.size())
    throw CallError(VOXELWATER_WORLD_BUFFER_TOO_SMALL, "keys holds " + std::to_string(_capacity) + " keys; " +
                                                           std::to_string(_keys.size()) + " are needed");
  // With nothing to write, a null buffer is accepted even when a capacity was given with it.
  if (_keys.empty()) return;
  RequirePointer(_out, "keys");
  for (size_t i = 0; i < _keys.size(); ++i) {
    _out[2 * i] = _keys[i].x;
    _out[2 * i + 1] = _keys[i].z;
  }
}

// Takes the target by reference to array, so its size is known at compile time and a bare pointer
// does not fit. The size must be at least 1, for the terminator.
template <size_t Size>
void CopyText(char (&_target)[Size], const std::string& _text) {
  // Leaves one byte for the terminator: the 1024 bytes of lastError hold 1023 of text. The cut is
  // by bytes and may fall inside a multi-byte character.
  size_t length = std::min(_text.size(), Size - 1);
  memcpy(_target, _text.data(), length);
  _target[length] = '\0';
}

// Times and counters add up over the steps of one call, but active_chunks is overwritten, so it
// ends as the last step's value. The total must start zeroed.
void AddToReport(voxelwater_world_step_report& _total, const world::StepReport& _step) {
  // Counts the failed step too: a failure in the third of five steps leaves 3 here.
  ++_total.steps;
  // A set of chunks never holds more than a map's 32-bit slot count.
  _total.active_chunks = static_cast<int32_t>(_step.activeChunks);
  _total.collect_chunks_ns += _step.times.collectChunks.count();
  _total.calc_flows_ns += _step.times.calcFlows.count();
  _total.apply_flows_ns += _step.times.applyFlows.count();
  _total.update_chunks_ns += _step.times.updateChunks.count();
  _total.simulated_chunks += _step.simulatedChunks;
  _total.chunks_with_active_voxels += _step.stats.chunksWithActiveVoxels;
  _total.voxels_processed += _step.stats.voxelsProcessed;
  _total.voxels_deactivated += _step.stats.voxelsDeactivated;
  _total.voxels_woken += _step.stats.voxelsWoken;
  _total.flows += _step.stats.flowCount;
  // Without a failure the three texts stay as the zeroed total left them, that is, empty.
  if (!_step.failure) return;
  CopyText(_total.failed_job, _step.failure->job);
  CopyText(_total.exception_type, _step.failure->exceptionType);
  CopyText(_total.exception_message, _step.failure->message);
}

// The public numbering lies one above the engine's: setting 1 is engine build 0.
// voxelwater_world_engine adds the 1 back, and the two must change together.
int32_t EngineBuild(int32_t _settingsBuild) { return _settingsBuild - 1; }

/// Runs one call: _body (which locks the world it names), its exceptions turned into
/// a status and the thread's message.
template <class Body>
voxelwater_world_status Call(const char* _function, Body&& _body) {
  // The status that stays when a handler sets no other, as the last two below do not.
  voxelwater_world_status status = VOXELWATER_WORLD_INTERNAL_ERROR;
  std::string message;
  try {
    _body();
    // Success leaves the thread's message alone, so an earlier failure's text stays readable and
    // only the status tells whether this call failed.
    return VOXELWATER_WORLD_OK;
  } catch (const CallError& _error) {
    // Handlers are tried from top to bottom and the first that fits wins, so specific types must
    // stand above the general ones. CallError is itself a std::exception and would lose its status
    // below that handler.
    status = _error.status;
    message = _error.what();
  } catch (const world::WorldFileError& _error) {
    status = VOXELWATER_WORLD_FILE_ERROR;
    message = _error.what();
  } catch (const world::WorldError& _error) {
    status = VOXELWATER_WORLD_REFUSED;
    message = _error.what();
  } catch (const std::bad_alloc& _error) {
    status = VOXELWATER_WORLD_OUT_OF_MEMORY;
    message = std::string("out of memory (") + _error.what() + "); the world is as it was before the call";
  } catch (const std::logic_error& _error) {
    // Takes in std::invalid_argument and std::out_of_range from the world's code where no call has
    // caught them to add an argument's name.
    status = VOXELWATER_WORLD_INVALID_ARGUMENT;
    message = _error.what();
  } catch (const std::exception& _error) {
    message = _error.what();
  } catch (...) {
    message = "an unknown exception";
  }
  // Puts the function's name first, so the message makes sense apart from the call. Text beyond
  // the buffer is cut off.
  CopyText(lastError, std::string(_function) + ": " + message);
  return status;
}

/// The engine request of _options, each setting checked; _prefix names them in messages.
EngineRequest CheckedRequest(const voxelwater_world_options& _options, const std::string& _prefix) {
  // The prefix is "settings." or "options.", after the struct the caller really filled, since both
  // ways of creating a world end up here.
  RequireRange(_options.worker_count, 0, 256, (_prefix + "worker_count").c_str());
  RequireRange(_options.build, VOXELWATER_WORLD_BUILD_ANY, VOXELWATER_WORLD_BUILD_WIDE, (_prefix + "build").c_str());
  // Starts with no task system and no allocator; the blocks below fill them in only when the
  // caller gave them.
  EngineRequest request{_options.worker_count, EngineBuild(_options.build),
                        _options.job_library != nullptr ? _options.job_library : "", std::nullopt, std::nullopt,
                        LogSink{_options.log, _options.log_context}};
  if (const voxelwater_world_task_system* tasks = _options.task_system) {
    // Both functions are needed, and half a task system is refused rather than completed with a
    // default.
    if (tasks->enqueue == nullptr || tasks->finish == nullptr)
      Refuse((_prefix + "task_system").c_str(), "lacks its enqueue or its finish function");
    RequireRange(tasks->max_participants, 1, 256, (_prefix + "task_system.max_participants").c_str());
    // With a task system of 4 participants, a worker_count of 0 or 4 passes and 8 is refused.
    if (_options.worker_count != 0 && _options.worker_count != tasks->max_participants)
      Refuse((_prefix + "worker_count").c_str(),
             std::to_string(_options.worker_count) + " asks for other participants than the task system declares, " +
                 std::to_string(tasks->max_participants) + "; give 0 or " + std::to_string(tasks->max_participants));
    // The host's task system now sets the number, so asking for 0 and asking for the matching
    // number give the same request.
    request.workerCount = 0;
    request.taskSystem = engine::HostTaskSystem{tasks->max_participants, tasks->enqueue, tasks->finish,
                                                tasks->user_context};
  }
  if (const voxelwater_world_allocator* allocator = _options.allocator) {
    // The same rule as for the task system: memory that could be taken but not given back is
    // refused before an engine sees it.
    if (allocator->allocate == nullptr || allocator->free == nullptr)
      Refuse((_prefix + "allocator").c_str(), "lacks its allocate or its free function");
    request.allocator = engine::HostAllocator{allocator->allocate, allocator->free, allocator->user_context};
  }
  return request;
}

/// A new world of _chunksX by _chunksZ air chunks on the process's engine, started
/// with _options when none runs.
void CreateWorld(const voxelwater_world_options& _options, const std::string& _prefix, int32_t chunks_x,
                 int32_t chunks_z, voxelwater_world** world) {
  // Every argument is checked before the engine is acquired, so a refusal here has nothing to
  // undo.
  RequirePointer(world, "world");
  EngineRequest request = CheckedRequest(_options, _prefix);
  RequireRange(chunks_x, 0, 1024, "chunks_x");
  RequireRange(chunks_z, 0, 1024, "chunks_z");
  // A 0 by n world would hold no chunks, which only 0 by 0 says.
  if ((chunks_x == 0) != (chunks_z == 0))
    Refuse("chunks_x, chunks_z", Pair(chunks_x, chunks_z) + " is not a size of a world: both are 0, or neither");
  engine::Engine* engine = nullptr;
  // Acquiring and releasing the engine both happen under the registry lock, which thus guards the
  // engine's use as well as the map.
  try {
    std::lock_guard registry(RegistryLock());
    engine = &AcquireEngine(request);
  } catch (const std::runtime_error& _error) {
    // Gives a failed engine start its own status. Without this, a plain runtime_error would reach
    // Call as an internal error.
    throw CallError(VOXELWATER_WORLD_ENGINE_ERROR, _error.what());
  }
  // The engine is held from here on, so every way out by exception must pass the release below.
  try {
    auto created = std::make_shared<voxelwater_world>();
    created->world.emplace(*engine);
    // Adds chunks from (0, 0) upwards: 2 by 3 gives the six from (0, 0) to (1, 2). With 0 by 0 the
    // loops do nothing and the world starts empty.
    for (int32_t x = 0; x < chunks_x; ++x)
      for (int32_t z = 0; z < chunks_z; ++z) created->world->AddChunk({x, z});
    std::lock_guard registry(RegistryLock());
    // Registered only when all chunks are in, and handed to the caller after that, so no other
    // call can find a half-built world and a failure leaves the caller's pointer unwritten.
    liveWorlds.emplace(created.get(), created);
    *world = created.get();
  } catch (...) {
    // Unwinding has already destroyed the new world and let go of any registry lock taken in the
    // try block. So the world is gone before its engine is released, and locking again does not
    // block on itself.
    std::lock_guard registry(RegistryLock());
    ReleaseEngine();
    throw;
  }
}

}  // namespace
}  // namespace voxelwater::capi

using namespace voxelwater;
using namespace voxelwater::capi;

extern "C" {

// Points into the calling thread's own buffer. The next failing call on that thread overwrites it,
// so a caller who wants to keep the text must copy it.
const char* voxelwater_world_last_error(void) { return lastError; }

// The # operator does not expand its operand, so this macro alone would yield the name of a
// version macro. Going through VOXELWATER_NUMBER_TEXT expands it to its number first.
#define VOXELWATER_TEXT(number) #number
#define VOXELWATER_NUMBER_TEXT(number) VOXELWATER_TEXT(number)
const char* voxelwater_world_version(void) {
  // Adjacent literals are joined by the compiler, so numbers 1, 2 and 3 would give "1.2.3" as a
  // constant that needs no freeing.
  return VOXELWATER_NUMBER_TEXT(VOXELWATER_WORLD_VERSION_MAJOR) "." VOXELWATER_NUMBER_TEXT(
      VOXELWATER_WORLD_VERSION_MINOR) "." VOXELWATER_NUMBER_TEXT(VOXELWATER_WORLD_VERSION_PATCH);
}

// Callers may pass null for the parts they don't want. Nothing here can fail, so it does without
// Call and a status.
void voxelwater_world_version_numbers(int32_t* major, int32_t* minor, int32_t* patch) {
  if (major != nullptr) *major = VOXELWATER_WORLD_VERSION_MAJOR;
  if (minor != nullptr) *minor = VOXELWATER_WORLD_VERSION_MINOR;
  if (patch != nullptr) *patch = VOXELWATER_WORLD_VERSION_PATCH;
}

voxelwater_world_status voxelwater_world_create(const voxelwater_world_settings* settings, int32_t chunks_x,
                                                int32_t chunks_z, voxelwater_world** world) {
  // __func__ is evaluated here, outside the lambda, and so names the C function; inside the body
  // it would name the lambda's call operator.
  return Call(__func__, [&] {
    // Null settings mean a zeroed struct, the same as a caller passing one with nothing set.
    voxelwater_world_settings chosen = settings != nullptr ? *settings : voxelwater_world_settings{};
    // The older, smaller struct is carried over into options, so that both ways of creating a
    // world share CreateWorld and its checks.
    voxelwater_world_options options;
    voxelwater_world_default_options(&options);
    options.worker_count = chosen.worker_count;
    options.build = chosen.build;
    options.job_library = chosen.job_library;
    CreateWorld(options, "settings.", chunks_x, chunks_z, world);
  });
}

void voxelwater_world_default_options(voxelwater_world_options* options) {
  if (options == nullptr) return;
  *options = voxelwater_world_options{};
  // Marks the struct with the size this library knows; voxelwater_world_create_with_options
  // refuses any other.
  options->size = sizeof(voxelwater_world_options);
}

voxelwater_world_status voxelwater_world_create_with_options(const voxelwater_world_options* options,
                                                             int32_t chunks_x, int32_t chunks_z,
                                                             voxelwater_world** world) {
  return Call(__func__, [&] {
    voxelwater_world_options chosen;
    voxelwater_world_default_options(&chosen);
    if (options != nullptr) {
      // Reads only the size before the copy below. Copying a struct of another size would read
      // past its end or misplace its fields.
      if (options->size != sizeof(voxelwater_world_options))
        Refuse("options.size", std::to_string(options->size) + " is the size of no version of the options this library "
                               "knows (" + std::to_string(sizeof(voxelwater_world_options)) +
                               "); fill them with voxelwater_world_default_options");
      chosen = *options;
    }
    CreateWorld(chosen, "options.", chunks_x, chunks_z, world);
  });
}

voxelwater_world_status voxelwater_world_destroy(voxelwater_world* world) {
  return Call(__func__, [&] {
    // Destroying null succeeds and does nothing, as with free.
    if (world == nullptr) return;
    // Leaves the registry first, so that new calls are refused at once while calls that already
    // hold the handle run to their end.
    std::shared_ptr<voxelwater_world> handle = Find(world, true);
    {
      // Waits for a call that found the handle before it left the registry.
      std::lock_guard lock(handle->lock);
      // Ends the world but not the struct: a call still waiting holds a reference to it, gets the
      // lock next and finds the world empty.
      handle->world.reset();
    }
    // Comes after the world is gone, since the world was built on the engine. The world's lock was
    // dropped with the block above, so the two locks are never held together.
    std::lock_guard registry(RegistryLock());
    ReleaseEngine();
  });
}

voxelwater_world_status voxelwater_world_engine(const voxelwater_world* world, int32_t* build, int32_t* worker_count) {
  return Call(__func__, [&] {
    // Needed although the world itself is not asked: a live, locked world cannot finish being
    // destroyed, so the engine it holds stays up while it is read.
    LockedWorld locked = Lock(world);
    RequirePointer(build, "build");
    RequirePointer(worker_count, "worker_count");
    *build = LiveEngine()->SelectedBuild() + 1;
    *worker_count = LiveEngine()->WorkerCount();
  });
}

voxelwater_world_status voxelwater_world_add_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z) {
  // Makes no check of its own. Whatever AddChunk throws for a bad or existing key becomes a status
  // in Call's handlers.
  return Call(__func__, [&] { Lock(world)->AddChunk({chunk_x, chunk_z}); });
}

voxelwater_world_status voxelwater_world_remove_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    // Makes a missing chunk a refusal and not an invalid argument, since the same key could be
    // right at another time.
    RequireChunkState(checked, {chunk_x, chunk_z}, true);
    checked.RemoveChunk({chunk_x, chunk_z});
  });
}

voxelwater_world_status voxelwater_world_chunks(const voxelwater_world* world, int32_t* keys, size_t capacity,
                                                size_t* count) {
  // The temporary from Lock lives until ListKeys returns. The keys are a snapshot, so a second
  // call for them may need more room if another thread added chunks in between.
  return Call(__func__, [&] { ListKeys(Lock(world)->ChunkKeys(), keys, capacity, count); });
}

voxelwater_world_status voxelwater_world_active_chunks(const voxelwater_world* world, int32_t* keys,
                                                       size_t capacity, size_t* count) {
  return Call(__func__, [&] { ListKeys(Lock(world)->ActiveChunks(), keys, capacity, count); });
}

voxelwater_world_status voxelwater_world_set_mass(voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                                  int32_t mass) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    WorldPosition position = CheckedPosition(checked, x, y, z);
    RequireRange(mass, 0, MaxCompressedMass, "mass");
    // Names the layer this write touches, so that room is made for masses and not for states.
    WriteVoxel(checked, position, world::MassesLayer, [&] { checked.SetMass(position, mass); });
  });
}

voxelwater_world_status voxelwater_world_mass(const voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                              int32_t* mass) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    WorldPosition position = CheckedPosition(checked, x, y, z);
    // Checked after the position, so a call wrong in both is told about the position.
    RequirePointer(mass, "mass");
    *mass = checked.Mass(position);
  });
}

voxelwater_world_status voxelwater_world_set_state(voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                                   uint8_t state) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    WorldPosition position = CheckedPosition(checked, x, y, z);
    RequireRange(state, 0, Solid, "state");
    // Same path as a mass, but with room in the states layer.
    WriteVoxel(checked, position, world::StatesLayer, [&] { checked.SetState(position, state); });
  });
}

voxelwater_world_status voxelwater_world_state(const voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                               uint8_t* state) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    WorldPosition position = CheckedPosition(checked, x, y, z);
    RequirePointer(state, "state");
    *state = checked.State(position);
  });
}

voxelwater_world_status voxelwater_world_set_ground_water(voxelwater_world* world, int32_t min_x, int32_t min_z,
                                                          int32_t max_x, int32_t max_z, int32_t bottom,
                                                          int32_t top) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    RequireRange(bottom, 0, ChunkHeight - 1, "bottom");
    // Uses bottom as the lower limit: equal values are accepted, while bottom 10 with top 9 is
    // refused as "top".
    RequireRange(top, bottom, ChunkHeight - 1, "top");
    EditRegion("min_x, min_z, max_x, max_z:",
               [&] { world::PlaceGroundWater(checked, {min_x, min_z, max_x, max_z}, bottom, top); });
  });
}

voxelwater_world_status voxelwater_world_fill_water(voxelwater_world* world, const voxelwater_world_box* box,
                                                    int32_t mass, int64_t* added) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    world::VoxelBox region = CheckedBox(box);
    RequireRange(mass, 0, MaxCompressedMass, "mass");
    // Collected in a local and handed over only after the edit succeeded, so a refused call leaves
    // the caller's variable as it was. The caller may pass null for it.
    int64_t poured = 0;
    EditRegion(nullptr, [&] { poured = world::PourWater(checked, region, mass); });
    if (added != nullptr) *added = poured;
  });
}

voxelwater_world_status voxelwater_world_fill_solid(voxelwater_world* world, const voxelwater_world_box* box) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    world::VoxelBox region = CheckedBox(box);
    // No argument name is passed, because the box check's own message carries it.
    EditRegion(nullptr, [&] { world::FillSolid(checked, region); });
  });
}

voxelwater_world_status voxelwater_world_close_faces(voxelwater_world* world, const voxelwater_world_box* box,
                                                     uint8_t faces) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    world::VoxelBox region = CheckedBox(box);
    // Shares its upper limit with voxelwater_world_set_state.
    RequireRange(faces, 0, Solid, "faces");
    EditRegion(nullptr, [&] { world::CloseFaces(checked, region, faces); });
  });
}

voxelwater_world_status voxelwater_world_place_terrain(voxelwater_world* world, int32_t origin_x, int32_t origin_z,
                                                       int32_t size_x, int32_t size_z, const int32_t* heights) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    // A world spans at most 1024 chunks along each axis.
    RequireRange(size_x, 1, 1024 * ChunkSize, "size_x");
    RequireRange(size_z, 1, 1024 * ChunkSize, "size_z");
    // The sum is made in 64 bits so that the test itself cannot wrap. An origin_x of 2,147,483,640
    // with size_x 16 gives 2,147,483,655, past INT32_MAX, and is refused.
    RequireRange(int64_t{origin_x} + size_x - 1, INT32_MIN, INT32_MAX, "origin_x + size_x - 1");
    RequireRange(int64_t{origin_z} + size_z - 1, INT32_MIN, INT32_MAX, "origin_z + size_z - 1");
    // The rectangle includes its last column, hence the minus 1: origin 0 with size 16 covers
    // columns 0 to 15.
    world::ColumnRect columns{origin_x, origin_z, origin_x + size_x - 1, origin_z + size_z - 1};
    // Comes before the heights are read, so a misplaced origin is refused without copying what may
    // be a very large array.
    EditRegion("origin_x, origin_z, size_x, size_z:", [&] { world::CheckColumnsInWorld(checked, columns); });
    RequirePointer(heights, "heights");
    // Takes size_x times size_z values on trust, as the call carries no count. The product is made
    // in size_t, not in 32 bits.
    std::vector<int32_t> given(heights, heights + static_cast<size_t>(size_x) * static_cast<size_t>(size_z));
    try {
      world::PlaceTerrain(checked, world::TerrainHeights(origin_x, origin_z, size_x, size_z, std::move(given)));
    } catch (const std::invalid_argument& _error) {
      Refuse("heights:", _error.what());
    }
  });
}

voxelwater_world_status voxelwater_world_step(voxelwater_world* world, int32_t steps,
                                              voxelwater_world_step_report* report) {
  // Passes the report's size as this library was built, for callers who do not state their own.
  return voxelwater_world_step_sized(world, steps, report, sizeof(voxelwater_world_step_report));
}

voxelwater_world_status voxelwater_world_step_sized(voxelwater_world* world, int32_t steps,
                                                    voxelwater_world_step_report* report, size_t report_size) {
  // Uses the short name and not __func__, so that messages read the same whichever of the two step
  // functions was called.
  return Call("voxelwater_world_step", [&] {
    LockedWorld locked = Lock(world);
    voxelwater_world& handle = locked.Handle();
    World& checked = *locked;
    // A single call keeps the world locked for all its steps, so other calls on this world wait
    // until the last one is done.
    RequireRange(steps, 1, 1'000'000, "steps");
    // A report of a later version may be larger, but never by pages.
    if (report != nullptr)
      RequireRange(static_cast<int64_t>(std::min<size_t>(report_size, 1 << 20)), sizeof(voxelwater_world_step_report),
                   4096, "report_size");
    auto hand = [&](const voxelwater_world_step_report& _total) {
      if (report == nullptr) return;
      // Clears the caller's whole report before the known part is written, so that fields beyond
      // what this library fills read as zero.
      memset(static_cast<void*>(report), 0, report_size);
      *report = _total;
    };
    voxelwater_world_step_report total{};
    for (int32_t i = 0; i < steps; ++i) {
      // If Step throws instead of reporting a failure, the exception goes straight to Call and the
      // report is left unwritten.
      world::StepReport step = checked.Step();
      AddToReport(total, step);
      if (!step.failure) {
        // Must run after every single step, because the world tells only what its last step
        // changed.
        RecordColumnChanges(handle);
        continue;
      }
      // Handed over before the throw, so the caller gets the totals and the failed job's name
      // along with the error status.
      hand(total);
      // Steps are counted from 1 in the message: with i at 2 and steps at 5 it says "step 3 of 5".
      std::string message = "step " + std::to_string(i + 1) + " of " + std::to_string(steps) + " failed in " +
                            step.failure->job + " with " + step.failure->exceptionType + ": " +
                            step.failure->message + "; the world refuses to step until it is loaded again";
      Log(VOXELWATER_WORLD_LOG_ERROR, message);
      throw CallError(VOXELWATER_WORLD_STEP_FAILED, message);
    }
    hand(total);
  });
}

voxelwater_world_status voxelwater_world_has_failed(const voxelwater_world* world, int32_t* failed) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    RequirePointer(failed, "failed");
    *failed = checked.HasFailed() ? 1 : 0;
  });
}

voxelwater_world_status voxelwater_world_read_column(const voxelwater_world* world, int32_t x, int32_t z,
                                                     int32_t* masses, size_t count) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    // Called for its checks alone, with 0 as a height that always passes; the position it returns
    // is not needed.
    CheckedPosition(checked, x, 0, z);
    RequirePointer(masses, "masses");
    // One value for each height, from 0 at the bottom of the array upwards.
    RequireCapacity(count, ChunkHeight, "masses");
    const WaterDataHandle& chunk = checked.Handle(world::ChunkOfColumn(x, z));
    // The mask gives the column's place within its chunk for negative coordinates too: -1 & 15 is
    // 15, where -1 % 16 would give -1.
    for (int32_t y = 0; y < ChunkHeight; ++y) masses[y] = ReadMass(chunk, VoxelIndex(x & 15, y, z & 15));
  });
}

voxelwater_world_status voxelwater_world_read_chunk(const voxelwater_world* world, int32_t chunk_x, int32_t chunk_z,
                                                    int32_t* masses, size_t count) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    RequireChunk(checked, {chunk_x, chunk_z}, "chunk_x, chunk_z");
    RequirePointer(masses, "masses");
    RequireCapacity(count, VoxelsPerChunk, "masses");
    const WaterDataHandle& chunk = checked.Handle({chunk_x, chunk_z});
    // Written in voxel index order, the order VoxelIndex defines, so element VoxelIndex(x, y, z)
    // holds that voxel.
    for (int32_t i = 0; i < VoxelsPerChunk; ++i) masses[i] = ReadMass(chunk, i);
  });
}

voxelwater_world_status voxelwater_world_read_chunk_contents(const voxelwater_world* world, int32_t chunk_x,
                                                             int32_t chunk_z, int32_t* masses, uint8_t* states,
                                                             voxelwater_world_ground_water* ground_water) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    RequireChunk(checked, {chunk_x, chunk_z}, "chunk_x, chunk_z");
    // Each array is optional by itself; a null one is passed on as an empty span.
    world::ReadChunkContents(checked, {chunk_x, chunk_z}, CallerArrays(masses, states, ground_water));
  });
}

voxelwater_world_status voxelwater_world_write_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z,
                                                     const int32_t* masses, const uint8_t* states,
                                                     const voxelwater_world_ground_water* ground_water) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    RequireChunk(checked, {chunk_x, chunk_z}, "chunk_x, chunk_z");
    // The arrays are checked while the arguments are evaluated, so refused contents leave the
    // chunk untouched.
    world::WriteChunkContents(checked, {chunk_x, chunk_z}, CheckedArrays({chunk_x, chunk_z}, masses, states, ground_water));
  });
}

voxelwater_world_status voxelwater_world_add_chunk_contents(voxelwater_world* world, int32_t chunk_x,
                                                            int32_t chunk_z, const int32_t* masses,
                                                            const uint8_t* states,
                                                            const voxelwater_world_ground_water* ground_water) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    world::ConstChunkArrays arrays = CheckedArrays({chunk_x, chunk_z}, masses, states, ground_water);
    // Asked before the chunk's state, so a key that could never be added is an invalid argument,
    // while one merely present already is refused by the world's state.
    if (std::optional<std::string> outside = world::ChunkOutsideWorld({chunk_x, chunk_z}))
      Refuse("chunk_x, chunk_z:", *outside);
    RequireChunkState(checked, {chunk_x, chunk_z}, false);
    world::AddChunkWithContents(checked, {chunk_x, chunk_z}, arrays);
  });
}

voxelwater_world_status voxelwater_world_take_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z,
                                                    int32_t* masses, uint8_t* states,
                                                    voxelwater_world_ground_water* ground_water) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    // Checked before the caller's arrays are touched, so a refused call writes nothing to them.
    RequireChunkState(checked, {chunk_x, chunk_z}, true);
    world::TakeChunk(checked, {chunk_x, chunk_z}, CallerArrays(masses, states, ground_water));
  });
}

voxelwater_world_status voxelwater_world_save_chunks(const voxelwater_world* world, const int32_t* keys,
                                                     size_t key_count, void* buffer, size_t capacity, size_t* size) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    std::vector<ChunkKey> chunks = CheckedKeys(keys, key_count);
    // Required even with a big enough buffer, since it also tells how many bytes were written.
    RequirePointer(size, "size");
    std::vector<uint8_t> bytes;
    try {
      // A call that only asks for the size does the full save as well. The lock is dropped between
      // the two calls, so the size can have changed by the second.
      bytes = world::SaveChunks(checked, chunks);
    } catch (const std::invalid_argument& _error) {
      Refuse("keys:", _error.what());
    }
    HandBack(bytes, buffer, capacity, size, "the chunks' bytes");
  });
}

voxelwater_world_status voxelwater_world_load_chunks(voxelwater_world* world, const void* bytes, size_t size,
                                                     size_t* loaded) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    World& checked = *locked;
    // Null may be passed with size 0; the empty input then goes to LoadChunks to judge.
    if (size > 0) RequirePointer(bytes, "bytes");
    std::vector<ChunkKey> added =
        world::LoadChunks(checked, {static_cast<const uint8_t*>(bytes), size}, "the memory buffer");
    // Written only after the load succeeded, and optional.
    if (loaded != nullptr) *loaded = added.size();
  });
}

voxelwater_world_status voxelwater_world_step_count(const voxelwater_world* world, int64_t* steps) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const voxelwater_world& handle = locked.Handle();
    // The count comes from the change log, not from the world, so clearing the log on a load
    // affects it too.
    RequirePointer(steps, "steps");
    *steps = handle.changes.StepCount();
  });
}

voxelwater_world_status voxelwater_world_changed_columns(const voxelwater_world* world, int64_t since_step,
                                                         voxelwater_world_column_change* columns, size_t capacity,
                                                         size_t* count) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const voxelwater_world& handle = locked.Handle();
    RequirePointer(count, "count");
    // The current step count itself is allowed and asks for what changed after the newest step.
    RequireRange(since_step, 0, handle.changes.StepCount(), "since_step");
    // With 40 as the oldest kept, since_step 39 is refused and 40 is answered with the changes of
    // step 41 and later. A short answer would look complete to the caller, hence the refusal.
    if (since_step < handle.changes.OldestKept())
      throw CallError(VOXELWATER_WORLD_REFUSED,
                      "since_step " + std::to_string(since_step) + ": the world keeps the changes of the steps after " +
                          std::to_string(handle.changes.OldestKept()) + " only; read every chunk instead");
    std::vector<world::ColumnChange> changes = handle.changes.Since(since_step, *locked);
    *count = changes.size();
    // The count is already written here, so the usual pattern works: ask with null and 0,
    // allocate, then call again with the same since_step.
    if (AsksForSizeOnly(columns, capacity)) return;
    if (capacity < changes.size())
      throw CallError(VOXELWATER_WORLD_BUFFER_TOO_SMALL, "columns holds " + std::to_string(capacity) + " entries; " +
                                                             std::to_string(changes.size()) + " are needed");
    // Required even when there are no changes, unlike the key lists, once a capacity was given.
    RequirePointer(columns, "columns");
    for (size_t i = 0; i < changes.size(); ++i)
      columns[i] = {changes[i].chunk.x, changes[i].chunk.z, changes[i].x, changes[i].z, changes[i].minY,
                    changes[i].maxY};
  });
}

voxelwater_world_status voxelwater_world_total_mass(const voxelwater_world* world, int64_t* outside,
                                                    int64_t* inside) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    // Neither total is optional, and both are checked before the masses are added up.
    RequirePointer(outside, "outside");
    RequirePointer(inside, "inside");
    world::WorldMass mass = checked.TotalMass();
    *outside = mass.outsideGroundWater;
    *inside = mass.insideGroundWater;
  });
}

voxelwater_world_status voxelwater_world_digest(const voxelwater_world* world, uint64_t* digest) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    RequirePointer(digest, "digest");
    *digest = checked.Digest();
  });
}

voxelwater_world_status voxelwater_world_save_file(const voxelwater_world* world, const char* path) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    RequirePointer(path, "path");
    checked.Save(path);
  });
}

voxelwater_world_status voxelwater_world_load_file(voxelwater_world* world, const char* path) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    voxelwater_world& handle = locked.Handle();
    RequirePointer(path, "path");
    locked->Reload(path);
    // Reached only when the reload did not throw. The logged columns belong to the world just
    // replaced and would mislead a caller asking about the new one.
    handle.changes.Clear();
  });
}

voxelwater_world_status voxelwater_world_save_memory(const voxelwater_world* world, void* buffer, size_t capacity,
                                                     size_t* size) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    const World& checked = *locked;
    RequirePointer(size, "size");
    // Every call writes out the whole world, a query for the size included, so asking first costs
    // a second full save.
    HandBack(checked.SaveToMemory(), buffer, capacity, size, "the world's bytes");
  });
}

voxelwater_world_status voxelwater_world_load_memory(voxelwater_world* world, const void* bytes, size_t size) {
  return Call(__func__, [&] {
    LockedWorld locked = Lock(world);
    voxelwater_world& handle = locked.Handle();
    // An empty input may come with a null pointer; whether it is a world is left to the reload.
    if (size > 0) RequirePointer(bytes, "bytes");
    locked->ReloadFromMemory({static_cast<const uint8_t*>(bytes), size}, "the memory buffer");
    // The same rule as for loading from a file: the log is dropped only once the new world is in
    // place.
    handle.changes.Clear();
  });
}

}  // extern "C"
