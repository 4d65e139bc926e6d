// LiveWorld: a world that steps on a thread of its own while others watch and
// change it. The simulation thread alone touches the world: every request
// (play, step, an edit, a section read) is queued and run by it between steps,
// and after each batch it publishes an immutable Snapshot that readers take
// without waiting for a step.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulator/run_state.h"
#include "simulator/scenario.h"
#include "simulator/scenario_world.h"
#include "simulator/viewer/column_view.h"
#include "world/world.h"
#include "world/player_edits.h"

namespace voxelwater::simulator::viewer {

/// Chunk flags.
inline constexpr uint8_t ChunkActive = 0x01;   ///< in the active set
inline constexpr uint8_t ChunkWoken = 0x02;    ///< joined the active set in the last step
inline constexpr uint8_t ChunkSettled = 0x04;  ///< left the active set in the last step

/// One chunk as the page sees it. Versions count publications.
struct ChunkView {
  ChunkKey key{};
  uint8_t flags = 0;
  uint32_t changedAt = 0;  ///< the publication that last changed its columns or flags
  int64_t activeVoxels = 0;
  ChunkColumns columns{};
  std::array<uint32_t, 256> columnChangedAt{};
};

/// What one step cost and did.
struct StepRecord {
  int64_t step = 0;
  int64_t activeChunks = 0;
  int64_t voxelsProcessed = 0;
  int64_t flows = 0;
  std::array<double, 4> jobMilliseconds{};  ///< collect chunks, calc flows, apply flows, update chunks
  double hostMilliseconds = 0;              ///< the rest of the step: the host's work between the jobs
};

/// The world's mass, and while paused its digest, weighed at one step.
struct Weighing {
  int64_t step = 0;
  world::WorldMass mass;
  int64_t expectedWater = 0;       ///< outside ground water: start + rain + edits until then
  std::optional<uint64_t> digest;  ///< only while paused: a large world's digest takes a while
};

/// Chunks ChunkKey minX..maxX, minZ..maxZ hold every chunk of the world.
struct ChunkBounds {
  int32_t minX = 0, minZ = 0, maxX = -1, maxZ = -1;
};

struct Snapshot {
  uint32_t version = 0;     ///< counts publications
  uint32_t generation = 0;  ///< counts resets and loads: a new world
  std::string scenario;
  std::optional<SectionPlane> section;  ///< the plane the scenario or the saved run shows; unset: the page's choice
  int64_t step = 0;
  bool playing = false;
  int32_t stepsPerSecond = 0;  ///< 0: as fast as it goes
  bool pauseWhenSettled = false;
  int32_t workers = 0;
  int32_t engineWorkers = 0;
  ChunkBounds bounds;
  int64_t activeChunks = 0;
  int64_t activeVoxels = 0;
  int64_t pendingChanges = 0;
  std::optional<Weighing> weighing;  ///< the latest; at this step, with the digest, whenever the world is paused
  int64_t waterAtStart = 0;          ///< outside ground water
  int64_t rainAdded = 0;
  world::EditTotals edits;
  bool hasGroundWater = false;
  StepRecord lastStep;
  std::optional<std::string> failure;  ///< a failed step: the world refuses to step until reset or load
  /// The simulation thread's time since the world was made: stepping (rain included),
  /// and what the viewer added: publishing snapshots, weighing the world for them included.
  double steppingSeconds = 0;
  double publishingSeconds = 0;
  double weighingSeconds = 0;
  std::vector<std::shared_ptr<const ChunkView>> chunks;  ///< ascending by x, then z
};

/// Where the live world comes from, and so what a reset goes back to.
struct WorldSource {
  Scenario scenario;                         ///< its name and rain; builds the world unless a file is given
  std::optional<std::filesystem::path> file;  ///< a world file to load instead
};

enum class EditTool { Pour, Remove, Rock, Dig, Spring, Close, Open, Undo };
/// How much a pour gives: `mass` in all, `mass` on every column, or every column up to `y`.
enum class PourAmount { Total, PerColumn, ToHeight };

/// An edit in world voxel coordinates, checked by whoever made it. Undo takes no other field.
struct EditRequest {
  EditTool tool = EditTool::Pour;
  int32_t x = 0, y = 0, z = 0;
  int32_t radius = 0;
  int32_t mass = 0;                         ///< pour only
  PourAmount amount = PourAmount::Total;     ///< pour only
  WaterVoxelState faces = 0;                 ///< close and open only
  world::VoxelShape::Kind shape = world::VoxelShape::Kind::Ball;  ///< rock, dig, close and open
  world::WorldPosition to{};                 ///< box and line: the other corner or end
};

/// One voxel as picking shows it.
struct VoxelReading {
  int32_t mass = 0;
  WaterVoxelState state = 0;  ///< closed faces
  bool groundWater = false;   ///< in its column's ground-water layer
  bool active = false;
};

/// One vertical plane of voxels at one step: for each column along the plane, 256
/// voxels from y 0 up, each a mass (16 bits, capped) and a byte of state (closed
/// faces, bit 6 ground water, bit 7 active).
struct SectionSlice {
  Axis along = Axis::X;
  int32_t at = 0;
  int32_t from = 0;  ///< the first column's coordinate along the plane
  int32_t length = 0;
  int64_t step = 0;
  std::vector<uint16_t> masses;
  std::vector<uint8_t> states;
};

class LiveWorld {
 public:
  /// Makes the world from _source and starts the simulation thread, paused.
  /// UserError when the world cannot be made.
  LiveWorld(engine::Engine& _engine, WorldSource _source);
  /// Stops the simulation thread after the step in flight.
  ~LiveWorld();
  LiveWorld(const LiveWorld&) = delete;
  LiveWorld& operator=(const LiveWorld&) = delete;

  /// The latest snapshot; any thread, never waits for a step.
  std::shared_ptr<const Snapshot> Latest() const;
  /// The latest snapshot once one other than publication _version is out, or after
  /// _wait whatever it is. Any thread; a paused or settled world publishes nothing new.
  std::shared_ptr<const Snapshot> NewerThan(uint32_t _version, std::chrono::milliseconds _wait) const;
  /// The records of the steps after _since that are still kept (the last few hundred).
  std::vector<StepRecord> History(int64_t _since) const;

  // Requests: each runs on the simulation thread between steps and returns once a
  // snapshot showing its effect is published. Any thread.
  void Play();
  void Pause();
  /// Runs exactly one step, also while paused; returns the new step.
  int64_t Step();
  /// Goes back to the source's world at step 0, paused.
  void Reset();
  /// _stepsPerSecond 0: as fast as it goes.
  void SetSpeed(int32_t _stepsPerSecond);
  /// Whether the world pauses itself after the step at which it settles: no chunk
  /// active and no change waiting, so that stepping on would change nothing.
  void SetPauseWhenSettled(bool _pause);
  /// std::invalid_argument outside 1..the engine's workers.
  void SetWorkers(int32_t _workers);
  /// std::invalid_argument or std::out_of_range, changing nothing, for a bad edit.
  /// Undo puts back what the last edit changed, as it was, and counts as an edit;
  /// std::invalid_argument when there is none to undo (one level: a second undo,
  /// a reset or a load leaves none): world::WorldError then.
  world::EditResult Edit(const EditRequest& _edit);
  /// The voxels of the plane at _at across _along. std::out_of_range outside the world.
  SectionSlice Section(Axis _along, int32_t _at);
  /// One voxel. std::out_of_range, naming the position, where no chunk holds it.
  VoxelReading Voxel(world::WorldPosition _position);
  /// The world in the world-file format.
  std::string Save();
  /// Replaces the world by the one in _bytes, paused, going on from the run it was
  /// saved by (its step and rain) when it carries one. WorldFileError, changing
  /// nothing, for bytes that are not a sound world file.
  void Load(const std::string& _bytes);

 private:
  struct Request {
    std::function<void()> task;
    std::promise<void> done;
    std::exception_ptr failure;
  };

  /// Queues _task and waits for it and the snapshot after it.
  void Call(std::function<void()> _task);
  void Loop();
  bool RunRequests(std::unique_lock<std::mutex>& _lock);
  void WaitForWork(std::unique_lock<std::mutex>& _lock);
  bool StepDue() const;

  /// Builds or loads the world the source names, and starts it.
  void StartSourceWorld();
  /// Starts _world, going on from _saved, the run it was saved by, when there is one.
  void StartWorld(world::World _world, std::optional<RunState> _saved);
  /// What a save keeps of this run, for a later run or view to go on from.
  RunState CurrentRun() const;
  void StepOnce();
  void MarkDirty(ChunkKey _key);
  void MarkEditedChunks(const world::EditJournal& _journal);
  world::EditResult ApplyEdit(const EditRequest& _edit, world::EditJournal& _journal);
  bool PublishDue() const;
  /// _charged: counts against the share of time publishing may take while playing;
  /// a publication a request asked for does not.
  void Publish(bool _charged);
  void Weigh(Snapshot& _next);
  void RefreshChunks(Snapshot& _next);
  world::World MakeSourceWorld();
  world::World LoadUpload(const std::string& _bytes);

  engine::Engine& engine;
  WorldSource source;
  std::optional<std::string> uploaded;  ///< the world file a reset goes back to, once one was loaded

  // The simulation thread's own state: nobody else touches it.
  std::unique_ptr<world::World> world;
  std::optional<RainMaker> rain;
  int64_t step = 0;
  /// The scales the saved run drew its pictures to, kept for a run that goes on from a save.
  std::optional<PictureLayout> savedPictures;
  bool playing = false;
  int32_t stepsPerSecond = 0;
  bool pauseWhenSettled = false;
  uint32_t generation = 0;
  int64_t waterAtStart = 0;
  int64_t rainAdded = 0;
  bool hasGroundWater = false;
  world::EditTotals edits;
  std::optional<world::EditJournal> lastEdit;  ///< what the last edit changed, for an undo
  StepRecord lastStep;
  std::optional<std::string> failure;
  std::vector<ChunkKey> chunkKeys;     ///< every chunk, ascending, as in Snapshot::chunks
  std::vector<uint8_t> dirtyChunks;    ///< per chunk of chunkKeys: may have changed since the last publication
  std::vector<ChunkKey> activeBefore;  ///< the active set before the last step
  std::vector<ChunkKey> activeAfter;
  bool changedSincePublish = true;
  std::shared_ptr<const Snapshot> current;  ///< the last published; only this thread replaces it
  std::chrono::steady_clock::time_point lastStepAt;
  std::chrono::steady_clock::time_point clockStart;
  std::chrono::steady_clock::time_point lastPublishAt;
  double publishSeconds = 0;  ///< charged publications only, for the budget
  double weighSeconds = 0;  ///< while playing, for the budget
  double steppingSeconds = 0;
  double publishingSeconds = 0;  ///< every publication
  double weighingSeconds = 0;    ///< every weighing

  mutable std::mutex snapshotMutex;
  mutable std::condition_variable publishedAnew;
  std::shared_ptr<const Snapshot> published;
  mutable std::atomic<bool> taken{true};  ///< a reader took the published snapshot

  mutable std::mutex historyMutex;
  std::deque<StepRecord> history;

  std::mutex requestMutex;
  std::condition_variable requestArrived;
  std::deque<std::shared_ptr<Request>> requests;
  bool stopping = false;
  std::thread thread;  ///< last: starts once everything above exists
};

}  // namespace voxelwater::simulator::viewer
