// The C API: a thin layer over world::World. Each call takes the API's lock,
// checks its handle and arguments before anything changes, calls the world, and
// turns the exceptions of C++ into a status and the thread's last message.
#include "capi/voxelwater_world.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "capi/process_engine.h"
#include "world/terrain.h"
#include "world/world.h"
#include "world/world_edits.h"

// Gives C callers handles to voxel worlds and keeps C++ exceptions from crossing into C. Each
// function that works on a world hands Call a lambda, which resolves the handle with Checked,
// tests the arguments with the Require helpers and then acts on the World inside. Those helpers
// throw CallError, and Call turns that into a status. Every handle in liveWorlds stands for one
// AcquireEngine, which destroying the handle pays back with ReleaseEngine. The set is shared by
// all threads and is touched only inside Call, under the lock.
struct voxelwater_world {
  voxelwater::world::World world;
};

namespace voxelwater::capi {
namespace {

using world::World;
using world::WorldPosition;

// Written only when a call fails, so a later success leaves the old message standing; callers
// should look at the status first. Each thread has its own string, so it is written after the API
// lock has been given up.
thread_local std::string lastError;
/// The handles created and not yet destroyed, so that a stale one is refused.
std::unordered_set<const voxelwater_world*> liveWorlds;

/// A failure the call reports with its own status; the message names the argument.
class CallError : public std::runtime_error {
 public:
  CallError(voxelwater_world_status _status, const std::string& _message)
      : std::runtime_error(_message), status(_status) {}
  voxelwater_world_status status;
};

// Joins the two parts with a single space. Labels that end in a colon, such as "box:", are meant
// for messages that come from the world layer, while plain names such as "mass" are followed by a
// phrase like "is null".
[[noreturn]] void Refuse(const char* _argument, const std::string& _what) {
  throw CallError(VOXELWATER_WORLD_INVALID_ARGUMENT, std::string(_argument) + " " + _what);
}

template <class Pointer>
void RequirePointer(const Pointer* _pointer, const char* _argument) {
  if (_pointer == nullptr) Refuse(_argument, "is null");
}

// Looks the address up in liveWorlds without following it, so a destroyed handle is refused before
// its memory is read. The lookup needs the lock, so this may run only inside the body of a Call.
World& Checked(const voxelwater_world* _world) {
  RequirePointer(_world, "world");
  if (!liveWorlds.contains(_world)) Refuse("world", "is not a live world: destroyed, or never created");
  // Every handle comes from voxelwater_world_create, which makes a non-const object, so casting
  // const away is well defined. Functions that take a const handle and keep the result bind it as
  // const World&, which holds them to the read-only members.
  return const_cast<voxelwater_world*>(_world)->world;
}

// Both ends are allowed: a worker count of 256 passes 0..256, and 257 is refused with
// "settings.worker_count 257 lies outside 0..256". The parameters are 64 bits wide so that a
// caller can pass a sum that would not fit an int32_t.
void RequireRange(int64_t _value, int64_t _low, int64_t _high, const char* _argument) {
  if (_value < _low || _value > _high)
    Refuse(_argument, std::to_string(_value) + " lies outside " + std::to_string(_low) + ".." + std::to_string(_high));
}

std::string Pair(int32_t _x, int32_t _z) { return "(" + std::to_string(_x) + ", " + std::to_string(_z) + ")"; }

void RequireChunk(const World& _world, ChunkKey _key, const char* _argument) {
  if (!_world.HasChunk(_key)) Refuse(_argument, Pair(_key.x, _key.z) + " names no chunk of the world");
}

// Chunks are keyed by x and z alone, so the height needs a check of its own. The message gives
// both the column and the chunk it falls in, since a caller who thinks in voxels may not know
// which chunk to add.
WorldPosition CheckedPosition(const World& _world, int32_t _x, int32_t _y, int32_t _z) {
  RequireRange(_y, 0, ChunkHeight - 1, "y");
  ChunkKey key = world::ChunkOfColumn(_x, _z);
  if (!_world.HasChunk(key))
    Refuse("x, z", Pair(_x, _z) + " lies in chunk " + Pair(key.x, key.z) + ", which the world does not hold");
  return {_x, _y, _z};
}

// A larger buffer is fine; the callers fill just the first _needed values and leave the rest as
// they were.
void RequireCapacity(size_t _count, size_t _needed, const char* _argument) {
  if (_count < _needed)
    throw CallError(VOXELWATER_WORLD_BUFFER_TOO_SMALL, std::string(_argument) + " holds " + std::to_string(_count) +
                                                           " values; " + std::to_string(_needed) + " are needed");
}

/// Region checks of the world's edits name the region; the call adds the argument.
template <class Edit>
void EditRegion(const char* _argument, Edit&& _edit) {
  // Only std::out_of_range is taken to be about the region. Everything else passes through to the
  // handlers in Call, so that a world error or a lack of memory keeps its own status.
  try {
    _edit();
  } catch (const std::out_of_range& _error) {
    Refuse(_argument, _error.what());
  }
}

// Tests nothing but the pointer. Whether the box is well formed and inside the world is left to
// the edit that receives it, which is why each use of the result sits inside EditRegion. The six
// values go by position, so their order must match VoxelBox.
world::VoxelBox CheckedBox(const voxelwater_world_box* _box) {
  RequirePointer(_box, "box");
  return {_box->min_x, _box->min_y, _box->min_z, _box->max_x, _box->max_y, _box->max_z};
}

// Serves the usual two calls: the first asks for the size, the second fetches. The count is stored
// before the capacity is tested, so with three chunks a call with capacity 0 and null keys sets
// the count to 3 and reports a buffer too small. Capacity counts keys, not integers: those three
// keys need room for six values.
void ListKeys(const std::vector<ChunkKey>& _keys, int32_t* _out, size_t _capacity, size_t* _count) {
  RequirePointer(_count, "count");
  *_count = _keys.size();
  if (_capacity < _keys.size())
    throw CallError(VOXELWATER_WORLD_BUFFER_TOO_SMALL, "keys holds " + std::to_string(_capacity) + " keys; " +
                                                           std::to_string(_keys.size()) + " are needed");
  // An empty list needs no buffer, so null keys are accepted here and the call succeeds.
  if (_keys.empty()) return;
  RequirePointer(_out, "keys");
  for (size_t i = 0; i < _keys.size(); ++i) {
    // Keys are stored as x, z pairs, so key 2 lands in _out[4] and _out[5].
    _out[2 * i] = _keys[i].x;
    _out[2 * i + 1] = _keys[i].z;
  }
}

// Cuts the text to fit and always ends it with a zero byte. A ten-character text copied into
// char[8] keeps its first seven characters, with the terminator at index 7.
template <size_t Size>
void CopyText(char (&_target)[Size], const std::string& _text) {
  size_t length = std::min(_text.size(), Size - 1);
  memcpy(_target, _text.data(), length);
  _target[length] = '\0';
}

// Times and counts are summed over the steps, but active_chunks is overwritten and so tells the
// state after the last one. Two steps that simulate 5 and 3 chunks and leave 3 and 2 active give
// simulated_chunks 8 and active_chunks 2. The total must start zeroed, and the three texts stay
// empty unless a step fails.
void AddToReport(voxelwater_world_step_report& _total, const world::StepReport& _step) {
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
  if (!_step.failure) return;
  CopyText(_total.failed_job, _step.failure->job);
  CopyText(_total.exception_type, _step.failure->exceptionType);
  CopyText(_total.exception_message, _step.failure->message);
}

// The C values for the build lie one above the engine's numbers: 2 becomes 1, and 0 becomes -1.
// voxelwater_world_engine adds the one back when it reports the build, so the two must change
// together.
int32_t EngineBuild(int32_t _settingsBuild) { return _settingsBuild - 1; }

/// Runs one call: the lock, then _body, its exceptions turned into a status.
template <class Body>
voxelwater_world_status Call(const char* _function, Body&& _body) {
  // This value stands for the last two handlers, which set only the message.
  voxelwater_world_status status = VOXELWATER_WORLD_INTERNAL_ERROR;
  std::string message;
  try {
    // Taken inside the try, so that a failure to lock also becomes a status. Unwinding releases it
    // before a handler runs, and on success it is held until the body is done.
    std::lock_guard<std::mutex> lock(ApiLock());
    _body();
    return VOXELWATER_WORLD_OK;
  } catch (const CallError& _error) {
    // CallError is itself a std::exception, and the first handler that matches wins. Placed below
    // the general one, this handler would never run and each refusal would come out as an internal
    // error.
    status = _error.status;
    message = _error.what();
  } catch (const world::WorldFileError& _error) {
    status = VOXELWATER_WORLD_FILE_ERROR;
    message = _error.what();
  } catch (const world::WorldError& _error) {
    status = VOXELWATER_WORLD_REFUSED;
    message = _error.what();
  } catch (const std::bad_alloc&) {
    status = VOXELWATER_WORLD_OUT_OF_MEMORY;
    message = "out of memory";
  } catch (const std::logic_error& _error) {
    // Covers std::invalid_argument, std::out_of_range and std::length_error thrown below this
    // layer and not already given an argument's name by EditRegion or Refuse.
    status = VOXELWATER_WORLD_INVALID_ARGUMENT;
    message = _error.what();
  } catch (const std::exception& _error) {
    message = _error.what();
  } catch (...) {
    message = "an unknown exception";
  }
  lastError = std::string(_function) + ": " + message;
  return status;
}

}  // namespace
}  // namespace voxelwater::capi

using namespace voxelwater;
using namespace voxelwater::capi;

extern "C" {

// The pointer leads into this thread's own string, so it holds only until the next failing call on
// the same thread replaces the text. Copy it to keep it longer. Before any failure it is an empty
// string.
const char* voxelwater_world_last_error(void) { return lastError.c_str(); }

const char* voxelwater_world_version(void) { return VOXELWATER_VERSION; }

// Adds the chunks from (0, 0) to (chunks_x - 1, chunks_z - 1): 2 by 3 makes six, and a zero on
// either axis makes a world without chunks. The caller's handle is written only on success and
// must later go to voxelwater_world_destroy.
voxelwater_world_status voxelwater_world_create(const voxelwater_world_settings* settings, int32_t chunks_x,
                                                int32_t chunks_z, voxelwater_world** world) {
  // __func__ is evaluated here, outside the lambda, so the message starts with the name of the C
  // function. Inside the lambda it would name the lambda's call operator instead.
  return Call(__func__, [&] {
    RequirePointer(world, "world");
    // Null settings act just like a zeroed struct, and pass through the same range checks.
    voxelwater_world_settings chosen = settings != nullptr ? *settings : voxelwater_world_settings{};
    RequireRange(chosen.worker_count, 0, 256, "settings.worker_count");
    RequireRange(chosen.build, VOXELWATER_WORLD_BUILD_ANY, VOXELWATER_WORLD_BUILD_WIDE, "settings.build");
    RequireRange(chunks_x, 0, 1024, "chunks_x");
    RequireRange(chunks_z, 0, 1024, "chunks_z");
    EngineRequest request{chosen.worker_count, EngineBuild(chosen.build),
                          chosen.job_library != nullptr ? chosen.job_library : ""};
    engine::Engine* engine = nullptr;
    // Only the acquisition stands in this try, so that just its runtime errors, such as a library
    // that cannot be loaded, are reported as engine errors. Failures while the world is built keep
    // their own statuses.
    try {
      engine = &AcquireEngine(request);
    } catch (const std::runtime_error& _error) {
      throw CallError(VOXELWATER_WORLD_ENGINE_ERROR, _error.what());
    }
    // From here on the call holds the engine, so every way out by exception must give it back. The
    // unique_ptr is local to this block and is destroyed before the handler runs, so the
    // half-built world is gone by the time the engine is released.
    try {
      auto created = std::make_unique<voxelwater_world>(voxelwater_world{World(*engine)});
      for (int32_t x = 0; x < chunks_x; ++x)
        for (int32_t z = 0; z < chunks_z; ++z) created->world.AddChunk({x, z});
      // The insertion may throw, so it happens while the unique_ptr still owns the world. The
      // release after it cannot throw, which keeps the set and the caller's handle in agreement.
      liveWorlds.insert(created.get());
      *world = created.release();
    } catch (...) {
      ReleaseEngine();
      throw;
    }
  });
}

voxelwater_world_status voxelwater_world_destroy(voxelwater_world* world) {
  return Call(__func__, [&] {
    // Null is accepted and does nothing, as with free().
    if (world == nullptr) return;
    Checked(world);
    // The world was built on the engine, so it is deleted before the engine is released. Once
    // erased from the set, the same handle is refused by Checked if it is destroyed a second time.
    liveWorlds.erase(world);
    delete world;
    ReleaseEngine();
  });
}

voxelwater_world_status voxelwater_world_engine(const voxelwater_world* world, int32_t* build, int32_t* worker_count) {
  return Call(__func__, [&] {
    // Must come first: a live world holds the engine acquired for it, and LiveEngine is followed
    // below without a null test.
    Checked(world);
    RequirePointer(build, "build");
    RequirePointer(worker_count, "worker_count");
    *build = LiveEngine()->SelectedBuild() + 1;
    *worker_count = LiveEngine()->WorkerCount();
  });
}

voxelwater_world_status voxelwater_world_add_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z) {
  return Call(__func__, [&] { Checked(world).AddChunk({chunk_x, chunk_z}); });
}

voxelwater_world_status voxelwater_world_remove_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    RequireChunk(checked, {chunk_x, chunk_z}, "chunk_x, chunk_z");
    checked.RemoveChunk({chunk_x, chunk_z});
  });
}

voxelwater_world_status voxelwater_world_chunks(const voxelwater_world* world, int32_t* keys, size_t capacity,
                                                size_t* count) {
  return Call(__func__, [&] { ListKeys(Checked(world).ChunkKeys(), keys, capacity, count); });
}

voxelwater_world_status voxelwater_world_active_chunks(const voxelwater_world* world, int32_t* keys,
                                                       size_t capacity, size_t* count) {
  return Call(__func__, [&] { ListKeys(Checked(world).ActiveChunks(), keys, capacity, count); });
}

voxelwater_world_status voxelwater_world_set_mass(voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                                  int32_t mass) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    WorldPosition position = CheckedPosition(checked, x, y, z);
    // Checked before the write, so a refused mass leaves the voxel as it was.
    RequireRange(mass, 0, MaxCompressedMass, "mass");
    checked.SetMass(position, mass);
    // Each single-voxel setter follows its write with RecordChange for the same position; a new
    // setter has to do the same.
    checked.RecordChange(position);
  });
}

voxelwater_world_status voxelwater_world_mass(const voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                              int32_t* mass) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    WorldPosition position = CheckedPosition(checked, x, y, z);
    RequirePointer(mass, "mass");
    *mass = checked.Mass(position);
  });
}

voxelwater_world_status voxelwater_world_set_state(voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                                   uint8_t state) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    WorldPosition position = CheckedPosition(checked, x, y, z);
    // An uint8_t cannot be negative, so only the upper end can refuse here. Solid is the largest
    // state accepted.
    RequireRange(state, 0, Solid, "state");
    checked.SetState(position, state);
    checked.RecordChange(position);
  });
}

voxelwater_world_status voxelwater_world_state(const voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                               uint8_t* state) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    WorldPosition position = CheckedPosition(checked, x, y, z);
    RequirePointer(state, "state");
    *state = checked.State(position);
  });
}

voxelwater_world_status voxelwater_world_set_ground_water(voxelwater_world* world, int32_t min_x, int32_t min_z,
                                                          int32_t max_x, int32_t max_z, int32_t bottom,
                                                          int32_t top) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    RequireRange(bottom, 0, ChunkHeight - 1, "bottom");
    // Uses bottom as its lower end, so bottom has to be checked first. The two may be equal, but
    // bottom 10 with top 9 is refused.
    RequireRange(top, bottom, ChunkHeight - 1, "top");
    EditRegion("min_x, min_z, max_x, max_z:",
               [&] { world::PlaceGroundWater(checked, {min_x, min_z, max_x, max_z}, bottom, top); });
  });
}

voxelwater_world_status voxelwater_world_fill_water(voxelwater_world* world, const voxelwater_world_box* box,
                                                    int32_t mass, int64_t* added) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    world::VoxelBox region = CheckedBox(box);
    RequireRange(mass, 0, MaxCompressedMass, "mass");
    // Declared outside the lambda because EditRegion returns nothing. The caller's added may be
    // null, and is written only once the pour has succeeded.
    int64_t poured = 0;
    EditRegion("box:", [&] { poured = world::PourWater(checked, region, mass); });
    if (added != nullptr) *added = poured;
  });
}

voxelwater_world_status voxelwater_world_fill_solid(voxelwater_world* world, const voxelwater_world_box* box) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    world::VoxelBox region = CheckedBox(box);
    EditRegion("box:", [&] { world::FillSolid(checked, region); });
  });
}

voxelwater_world_status voxelwater_world_close_faces(voxelwater_world* world, const voxelwater_world_box* box,
                                                     uint8_t faces) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    world::VoxelBox region = CheckedBox(box);
    RequireRange(faces, 0, Solid, "faces");
    EditRegion("box:", [&] { world::CloseFaces(checked, region, faces); });
  });
}

voxelwater_world_status voxelwater_world_place_terrain(voxelwater_world* world, int32_t origin_x, int32_t origin_z,
                                                       int32_t size_x, int32_t size_z, const int32_t* heights) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    // A world spans at most 1024 chunks along each axis.
    RequireRange(size_x, 1, 1024 * ChunkSize, "size_x");
    RequireRange(size_z, 1, 1024 * ChunkSize, "size_z");
    // Summed in 64 bits because the last column may lie past the int32_t range: origin 2147483640
    // with size 16 ends at 2147483655 and is refused.
    RequireRange(int64_t{origin_x} + size_x - 1, INT32_MIN, INT32_MAX, "origin_x + size_x - 1");
    RequireRange(int64_t{origin_z} + size_z - 1, INT32_MIN, INT32_MAX, "origin_z + size_z - 1");
    world::ColumnRect columns{origin_x, origin_z, origin_x + size_x - 1, origin_z + size_z - 1};
    // Comes before the heights are touched, so that a rectangle reaching outside the world is
    // refused without reading an array that may not be that large.
    EditRegion("origin_x, origin_z, size_x, size_z:", [&] { world::CheckColumnsInWorld(checked, columns); });
    RequirePointer(heights, "heights");
    // Reads size_x * size_z values, so a 4 by 3 rectangle takes 12. The length of the caller's
    // array cannot be checked here; it is a duty of the caller, who also keeps the array, as this
    // is a copy.
    std::vector<int32_t> given(heights, heights + static_cast<size_t>(size_x) * static_cast<size_t>(size_z));
    try {
      world::PlaceTerrain(checked, world::TerrainHeights(origin_x, origin_z, size_x, size_z, std::move(given)));
    } catch (const std::invalid_argument& _error) {
      Refuse("heights:", _error.what());
    }
  });
}

// Holds the API's lock for the whole run, so calls from other threads wait until the last step is
// done. Steps that finished before a failure are not undone.
voxelwater_world_status voxelwater_world_step(voxelwater_world* world, int32_t steps,
                                              voxelwater_world_step_report* report) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    RequireRange(steps, 1, 1'000'000, "steps");
    voxelwater_world_step_report total{};
    for (int32_t i = 0; i < steps; ++i) {
      world::StepReport step = checked.Step();
      // Comes before the failure test, so the failing step is counted and its texts are in the
      // total.
      AddToReport(total, step);
      if (step.failure) {
        // Written before the throw, which would skip the assignment after the loop. If Step itself
        // throws, the report is left untouched.
        if (report != nullptr) *report = total;
        throw CallError(VOXELWATER_WORLD_STEP_FAILED,
                        "step " + std::to_string(i + 1) + " of " + std::to_string(steps) + " failed in " +
                            step.failure->job + " with " + step.failure->exceptionType + ": " + step.failure->message +
                            "; the world refuses to step until it is loaded again");
      }
    }
    if (report != nullptr) *report = total;
  });
}

voxelwater_world_status voxelwater_world_has_failed(const voxelwater_world* world, int32_t* failed) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    RequirePointer(failed, "failed");
    *failed = checked.HasFailed() ? 1 : 0;
  });
}

voxelwater_world_status voxelwater_world_read_column(const voxelwater_world* world, int32_t x, int32_t z,
                                                     int32_t* masses, size_t count) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    // Height 0 lies in every chunk, so this call serves only to check that the column's chunk
    // exists.
    CheckedPosition(checked, x, 0, z);
    RequirePointer(masses, "masses");
    RequireCapacity(count, ChunkHeight, "masses");
    const WaterDataHandle& chunk = checked.Handle(world::ChunkOfColumn(x, z));
    // The mask gives the place inside the chunk for negative columns too: x = 37 gives 5, x = -1
    // gives 15 and x = -16 gives 0. A remainder by 16 would turn -1 into -1.
    for (int32_t y = 0; y < ChunkHeight; ++y) masses[y] = ReadMass(chunk, VoxelIndex(x & 15, y, z & 15));
  });
}

voxelwater_world_status voxelwater_world_read_chunk(const voxelwater_world* world, int32_t chunk_x, int32_t chunk_z,
                                                    int32_t* masses, size_t count) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    RequireChunk(checked, {chunk_x, chunk_z}, "chunk_x, chunk_z");
    RequirePointer(masses, "masses");
    RequireCapacity(count, VoxelsPerChunk, "masses");
    const WaterDataHandle& chunk = checked.Handle({chunk_x, chunk_z});
    // The values come in voxel index order, so the mass of a given voxel is found at the number
    // VoxelIndex returns for it.
    for (int32_t i = 0; i < VoxelsPerChunk; ++i) masses[i] = ReadMass(chunk, i);
  });
}

voxelwater_world_status voxelwater_world_total_mass(const voxelwater_world* world, int64_t* outside,
                                                    int64_t* inside) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    // Both pointers are checked before the sum, so a null one costs no pass over the world and
    // neither result is written alone.
    RequirePointer(outside, "outside");
    RequirePointer(inside, "inside");
    world::WorldMass mass = checked.TotalMass();
    *outside = mass.outsideGroundWater;
    *inside = mass.insideGroundWater;
  });
}

voxelwater_world_status voxelwater_world_digest(const voxelwater_world* world, uint64_t* digest) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    RequirePointer(digest, "digest");
    *digest = checked.Digest();
  });
}

voxelwater_world_status voxelwater_world_save_file(const voxelwater_world* world, const char* path) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    RequirePointer(path, "path");
    checked.Save(path);
  });
}

voxelwater_world_status voxelwater_world_load_file(voxelwater_world* world, const char* path) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    RequirePointer(path, "path");
    // The handle stays the same and keeps its hold on the engine. Loading is also the way out that
    // the message of a failed step points to.
    checked.Reload(path);
  });
}

voxelwater_world_status voxelwater_world_save_memory(const voxelwater_world* world, void* buffer, size_t capacity,
                                                     size_t* size) {
  return Call(__func__, [&] {
    const World& checked = Checked(world);
    RequirePointer(size, "size");
    // The whole world is written out on every call, even one that only asks for the size. The lock
    // is given up between two calls, so another thread may change the world and with it the size
    // needed by the second.
    std::vector<uint8_t> bytes = checked.SaveToMemory();
    *size = bytes.size();
    if (capacity < bytes.size())
      throw CallError(VOXELWATER_WORLD_BUFFER_TOO_SMALL, "buffer holds " + std::to_string(capacity) +
                                                             " bytes; the world needs " + std::to_string(bytes.size()));
    // Tested only after the capacity, so that a null buffer with capacity 0 can be used to ask for
    // the size.
    RequirePointer(buffer, "buffer");
    memcpy(buffer, bytes.data(), bytes.size());
  });
}

voxelwater_world_status voxelwater_world_load_memory(voxelwater_world* world, const void* bytes, size_t size) {
  return Call(__func__, [&] {
    World& checked = Checked(world);
    // Null is allowed with size 0; the empty range then goes to ReloadFromMemory, which decides
    // what to make of it.
    if (size > 0) RequirePointer(bytes, "bytes");
    checked.ReloadFromMemory({static_cast<const uint8_t*>(bytes), size}, "the memory buffer");
  });
}

}  // extern "C"
