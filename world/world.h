// The world as the game's engine-side code holds it: the chunk store and every
// chunk's memory, the change records, the set of active chunks, and the
// collections of a step. It runs whole steps through the engine, digests its
// state, and saves and loads it.
//
// A World belongs to one Engine, which must outlive it, and is used from one host
// thread at a time; its jobs run on the engine's workers only inside Step().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "host/engine_hash_map.h"
#include "host/native_list.h"
#include "water/chunk_key.h"
#include "water/water_chunk_stats.h"
#include "water/water_data_handle.h"
#include "world/dealt_workers.h"
#include "world/determinism_log.h"
#include "world/step_bounds.h"
#include "world/step_checks.h"
#include "world/step_plan.h"
#include "world/step_report.h"
#include "world/world_error.h"
#include "world/world_position.h"

namespace voxelwater::world {

class World;

struct WorldOptions {
  int32_t workerCount = 0;  ///< workers of each parallel job; 0: all the engine's
  int32_t batchSize = 1;    ///< chunks per work-stealing batch (a chunk is a lot of work)
  /// Test only: the most entries any incomingFlows or pendingWakes may hold, so the
  /// overflow path can be reached on purpose; -1: no cap.
  int32_t bufferCapacityCap = -1;
  /// Checks the step's invariants after each job and stops the process on a broken
  /// one (world/step_checks.h). It costs a pass over every collection per job, so
  /// only builds configured with VOXELWATER_VALIDATE do it by default.
  bool validate = ValidateStepsByDefault;
  /// Test switch: when set, every job's end records each chunk's digests here; the
  /// log must outlive the world's steps.
  DeterminismLog* determinismLog = nullptr;
  /// Test switch: when set, called at every job's end with the world as the job
  /// left it, after the checks; it must not change the world.
  std::function<void(const char* _job, const World& _world)> afterEachJob = nullptr;
};

/// Total mass, split by where it lies. Ground-water layers are springs and sinks:
/// a step refills their voxels and swallows water falling onto them, so it keeps
/// the mass outside them exactly wherever no water meets a layer.
struct WorldMass {
  int64_t outsideGroundWater = 0;
  int64_t insideGroundWater = 0;
};

class World {
 public:
  /// An empty world: no chunks, nothing active, no pending changes.
  /// std::invalid_argument for options outside their ranges.
  explicit World(engine::Engine& _engine, const WorldOptions& _options = {});
  /// Frees every chunk and collection through the engine.
  ~World();
  /// Takes _other's chunks and collections; _other may then only be destroyed or assigned.
  World(World&& _other) noexcept;
  /// Exchanges the two worlds; the old contents go with _other.
  World& operator=(World&& _other) noexcept;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  /// Adds an air chunk: masses 0, faces open, no ground water, nothing active.
  /// WorldError when the chunk exists; std::out_of_range for a key outside
  /// LowestChunkCoordinate..HighestChunkCoordinate.
  void AddChunk(ChunkKey _key);
  /// Frees the chunk's memory and forgets it: its key leaves the active set and
  /// its pending changes are dropped. std::out_of_range when there is no such chunk.
  void RemoveChunk(ChunkKey _key);
  /// Whether the chunk store holds _key.
  bool HasChunk(ChunkKey _key) const;
  /// Every chunk key, ascending by x, then z.
  std::vector<ChunkKey> ChunkKeys() const;

  /// Voxel access in world coordinates. std::out_of_range, naming the position,
  /// when no chunk holds it or y lies outside 0..255. Writes wake nothing: record
  /// the change for the simulation to notice it.
  /// Sections stay sparse: writing a section's default allocates nothing.
  void SetState(WorldPosition _position, WaterVoxelState _state);
  /// The voxel's closed faces, from its section or the section's default.
  WaterVoxelState State(WorldPosition _position) const;
  /// As SetState; a mass section is allocated as the library allocates one.
  void SetMass(WorldPosition _position, int32_t _mass);
  /// The voxel's mass, from its section or the section's default.
  int32_t Mass(WorldPosition _position) const;
  /// Makes y _bottom.._top (0 <= _bottom <= _top <= 255) of the column a ground-water
  /// layer; std::out_of_range for anything else.
  void SetGroundWater(int32_t _worldX, int32_t _worldZ, int32_t _bottom, int32_t _top);
  /// Removes the column's ground-water layer, if any.
  void ClearGroundWater(int32_t _worldX, int32_t _worldZ);
  /// Whether the voxel lies in its column's ground-water layer.
  bool IsInGroundWaterLayer(WorldPosition _position) const;
  /// Sets or clears the voxel's active bit, as the jobs read it.
  void SetActive(WorldPosition _position, bool _active);
  /// Whether the voxel's active bit is set.
  bool IsActive(WorldPosition _position) const;
  /// Gives every voxel of section _section (0..63, y 4s..4s+3) of the chunk one value
  /// and frees the section's array; std::out_of_range for a bad chunk or section.
  void FillSectionMass(ChunkKey _key, int32_t _section, int32_t _mass);
  /// As FillSectionMass, for the voxels' states.
  void FillSectionState(ChunkKey _key, int32_t _section, WaterVoxelState _state);

  /// The handle the chunk store holds; valid until the next AddChunk or RemoveChunk.
  const WaterDataHandle& Handle(ChunkKey _key) const;
  /// The chunk store as job records hold it (ChunkKey to WaterDataHandle).
  const EngineHashMapField& ChunkStore() const { return chunks_; }
  /// The set the flow application fills with the chunks it applied or woke (ChunkKey
  /// to a one-byte false), as job records hold it; empty between steps.
  const EngineHashMapField& WokenChunks() const { return wokenChunks_; }

  /// Records the voxel as changed: the next step activates it and its six
  /// neighbours and simulates its chunk. std::out_of_range as for voxel access.
  void RecordChange(WorldPosition _position);
  /// Records the voxels at _positions (local to the chunk, each inside it) of chunk
  /// _key as changed, as RecordChange does each, with one lookup of the chunk.
  /// std::out_of_range when there is no such chunk.
  void RecordChanges(ChunkKey _key, std::span<const VoxelPosition> _positions);
  /// Room in the change records for _voxels more changes in _chunks more chunks,
  /// so that recording them cannot run out of memory; an allocation failure
  /// (std::bad_alloc) leaves the records as they were.
  void ReserveChanges(int64_t _voxels, int32_t _chunks);
  /// Changed voxels recorded since the last step.
  int32_t PendingChangeCount() const;
  /// The active chunk set, ascending by x, then z.
  std::vector<ChunkKey> ActiveChunks() const;
  /// The chunks the last step simulated (the active set after its collection, in the
  /// step's list order, then the receivers of its flows outside it, ascending by x,
  /// then z): every
  /// chunk whose masses or active bits it may have changed, but for those it woke.
  /// Valid until the next step.
  const std::vector<ChunkKey>& SimulatedChunks() const { return simulatedChunks_; }

  /// Runs one step: the four jobs in order with the host's work between them. A
  /// job that aborts ends the step early; its report carries the failure, and the
  /// world then refuses to step (WorldError) until it is reloaded.
  StepReport Step();
  /// Whether a step failed since this world was created or loaded.
  bool HasFailed() const { return failure_.has_value(); }
  /// Sets the workers of the coming steps' parallel jobs, checked as WorldOptions::workerCount.
  void SetWorkerCount(int32_t _workerCount);
  /// The options the world steps with.
  const WorldOptions& Options() const { return options_; }

  /// The masses of every chunk, summed outside and inside ground-water layers.
  WorldMass TotalMass() const;
  /// A 64-bit FNV-1a digest of everything a save holds that a step reads: every chunk
  /// in ascending key order (its key, its 65536 masses and states as values, its
  /// ground-water bands, its active bits), then the active set, the changed chunks
  /// and the changed voxels, each in the world's order. The run state is not in it.
  /// The same on every thread count, build and run.
  uint64_t Digest() const;

  /// Bytes that the world's owner keeps with it: saved and loaded with the world,
  /// never read by it. A simulator keeps there what it needs to resume a run. Empty
  /// for a new world and for one loaded from a file of format version 1.
  const std::vector<uint8_t>& RunState() const { return runState_; }
  void SetRunState(std::vector<uint8_t> _runState) { runState_ = std::move(_runState); }

  /// Writes everything a step depends on, and the run state, to _path atomically: a temporary file in
  /// the same directory, flushed, synced and renamed over _path. A symbolic link is
  /// followed: its target is replaced, in the target's directory. WorldFileError on
  /// failure, and for a _path that is a folder, a device or another special file
  /// (see SaveTarget); WorldError after a failed step, so a good save is never
  /// replaced by a half-applied world, and for a world holding what no file may
  /// (a negative mass, a state bit that closes no face; see ImpossibleContent).
  void Save(const std::filesystem::path& _path) const;
  /// The bytes Save writes, for a caller that stores them itself. WorldError after
  /// a failed step.
  std::vector<uint8_t> SaveToMemory() const;
  /// A world read from _path. WorldFileError naming the file and the fault for a
  /// file that is missing, truncated, damaged, of another version or not a world,
  /// or that holds what no world does, naming the chunk and the voxel.
  static World Load(engine::Engine& _engine, const std::filesystem::path& _path, const WorldOptions& _options = {});
  /// A world read from the bytes of a world file; _source names them in messages.
  /// WorldFileError as for Load.
  static World LoadFromMemory(engine::Engine& _engine, std::span<const uint8_t> _bytes, const std::string& _source,
                              const WorldOptions& _options = {});
  /// Replaces this world by the one in _path, keeping its options, and lifts the
  /// refusal of a failed step. On failure (WorldFileError) nothing changes.
  void Reload(const std::filesystem::path& _path);
  /// As Reload, from the bytes of a world file.
  void ReloadFromMemory(std::span<const uint8_t> _bytes, const std::string& _source);

 private:
  /// A voxel's chunk handle (in the store) and index.
  struct VoxelRef {
    WaterDataHandle* chunk;
    int32_t voxelIndex;
  };

  void Swap(World& _other) noexcept;
  /// Frees every chunk and collection made so far; each field may be empty.
  void FreeCollections();
  /// WorldError naming the failed step, if there was one.
  void RefuseAfterFailure(const char* _operation) const;
  WaterDataHandle& StoredChunk(ChunkKey _key) const;
  VoxelRef Locate(WorldPosition _position) const;
  GroundWaterColumn& ColumnAt(int32_t _worldX, int32_t _worldZ) const;
  void ForgetChanges(ChunkKey _key);

  /// Runs the four jobs and the host's work between them, filling _plan as it goes;
  /// false when a job aborted.
  bool RunPhases(StepPlan& _plan, StepReport& _report);
  bool RunCollectChunks(StepReport& _report);
  /// With validation on, stops the process on an invariant broken after _job, when
  /// the buffers may hold what the bounds allow (none where not given); with a log
  /// asked for, records every chunk's digests.
  void AfterJob(const char* _job, const ReceiverBounds& _incomingBounds, const ReceiverBounds& _wakeBounds) const;
  /// The collections as the checks read them.
  StepCollections Collections() const;
  /// Stops the process on _fault, found after _job.
  static void StopOnFault(const char* _job, const std::optional<std::string>& _fault);
  /// With validation on, stops the process unless every flows map and incomingFlows is empty.
  void BeforeCalculation() const;
  /// The active set, in key order but for the chunks the last step applied, each
  /// at an index dealt to the worker that applied it.
  std::vector<ChunkKey> ListedChunks() const;
  /// Empties the last step's flows maps and counts the listed chunks' active voxels
  /// near their borders, in one pass on the workers.
  std::vector<BorderActivity> EmptyFlowsAndCountNearBorders(const std::vector<ChunkKey>& _listed);
  /// Sizes every incomingFlows the calculation can append to; returns those chunks.
  ReceiverBounds SizeIncomingFlows(const std::vector<ChunkKey>& _listed, const std::vector<BorderActivity>& _activity);
  bool RunCalcFlows(const std::vector<ChunkKey>& _listed, std::vector<WaterChunkStats>& _stats, StepReport& _report);
  /// The listed chunks, then the receivers of flows outside the active set.
  std::vector<ChunkKey> ChunksToApply(const std::vector<ChunkKey>& _listed, const ReceiverBounds& _incomingReceivers);
  /// Sizes every pendingWakes, wokenChunks and settledChunks for the application;
  /// returns the chunks that can receive wakes.
  ReceiverBounds SizeApplicationCollections(const std::vector<ChunkKey>& _applied,
                                            const std::vector<BorderActivity>& _activity);
  /// Sizes every pendingWakes for _counts (per chunk of _applied, the wakes it can
  /// send across each border), and wokenChunks and settledChunks for _applied.
  ReceiverBounds ReserveForWakes(const std::vector<ChunkKey>& _applied, const std::vector<BorderCounts>& _counts);
  /// After a load: sizes the flows maps, buffers and collections the first step
  /// would size from nothing, on the engine's workers and the loading thread.
  void SizeForFirstStep();
  bool RunApplyFlows(const std::vector<ChunkKey>& _applied, std::vector<WaterChunkStats>& _stats,
                     StepReport& _report);
  bool RunUpdateChunks(const std::vector<ChunkKey>& _woken, StepReport& _report);
  /// The work-stealing batches of a job over _chunks chunks.
  int32_t Batches(int32_t _chunks) const { return (_chunks + options_.batchSize - 1) / options_.batchSize; }
  /// The participants of a job over _chunks chunks: what the jobs ask the engine for,
  /// and what the list order deals by.
  int32_t ParticipantsOver(int32_t _chunks) const;
  /// Keeps _applied for the next step's emptying of their flows maps, and empties
  /// the two key collections.
  void EmptyStepCollections(std::vector<ChunkKey> _applied);
  /// Replaces the active set by a fresh one when it is far larger than its keys.
  void FitActiveChunks();
  StepReport FinishStep(const StepPlan& _plan, StepReport& _report);

  engine::Engine* engine_;
  WorldOptions options_;
  EngineHashMapField chunks_{};         ///< ChunkKey to WaterDataHandle
  EngineHashMapField activeChunks_{};   ///< set of ChunkKey, kept across steps
  EngineHashMapField changedChunks_{};  ///< set of ChunkKey: chunks with recorded changes
  EngineHashMapField changedVoxels_{};  ///< multi-map: ChunkKey to a local VoxelPosition
  EngineHashMapField wokenChunks_{};    ///< set of ChunkKey, filled by the flow application
  NativeListHeader<ChunkKey>* settledChunks_ = nullptr;
  /// The chunks the last step simulated: their flows maps hold its entries, which
  /// the next step empties.
  std::vector<ChunkKey> simulatedChunks_;
  /// Scratch of CreditNeighbours, all 0 between its calls; kept for its size.
  ReceiverPlaces receiverPlaces_;
  /// The worker each chunk of the last application was dealt to.
  DealtWorkers dealtWorkers_;
  std::optional<StepFailure> failure_;
  std::vector<uint8_t> runState_;
};

}  // namespace voxelwater::world
