/*
 * Runs a world on a simulation thread and lets other threads watch and change it. Commands go
 * through Call() as closures that Loop() executes between steps, so the world itself needs no
 * lock; watchers read finished snapshots and the step history, which have mutexes of their own.
 * Steps and edits mark the chunks they may have changed, and Publish() summarises just those
 * again, sharing the rest with the previous snapshot. While the world plays, publishing and
 * weighing are held to a share of the elapsed time.
 */
#include "simulator/viewer/live_world.h"

#include <algorithm>
#include <span>

#include "simulator/engine_start.h"
#include "simulator/user_error.h"
#include "world/host_jobs.h"
#include "world/key_order.h"

namespace voxelwater::simulator::viewer {

namespace {

using Clock = std::chrono::steady_clock;

/// The share of the simulation thread's time that publishing snapshots, and
/// weighing the world for them, may take while the world plays.
constexpr double PublishBudget = 0.04;
constexpr double WeighBudget = 0.02;
/// How stale a snapshot may grow while the world plays and nobody reads it, so
/// that a script's first look after a while is fresh too.
constexpr std::chrono::milliseconds MaxSnapshotAge{200};
/// Step records kept for the chart.
constexpr size_t HistoryLength = 600;
/// A section's state byte for a column no chunk holds.
constexpr uint8_t NoChunkState = 0xFF;

double Seconds(Clock::duration _time) { return std::chrono::duration<double>(_time).count(); }
double Milliseconds(std::chrono::nanoseconds _time) { return std::chrono::duration<double, std::milli>(_time).count(); }

// _sorted must be in KeyLess order, or the binary search misses keys that are there.
bool Holds(const std::vector<ChunkKey>& _sorted, ChunkKey _key) {
  return std::binary_search(_sorted.begin(), _sorted.end(), _key, world::KeyLess);
}

// Starts from the first key and not from zeros, so a world away from the origin is not stretched
// to it: chunks at x 3 and 4 give 3..4, not 0..4. Without keys the default bounds are returned.
ChunkBounds BoundsOf(const std::vector<ChunkKey>& _keys) {
  ChunkBounds bounds;
  if (_keys.empty()) return bounds;
  bounds = {_keys.front().x, _keys.front().z, _keys.front().x, _keys.front().z};
  for (ChunkKey key : _keys) {
    bounds.minX = std::min(bounds.minX, key.x);
    bounds.maxX = std::max(bounds.maxX, key.x);
    bounds.minZ = std::min(bounds.minZ, key.z);
    bounds.maxZ = std::max(bounds.maxZ, key.z);
  }
  return bounds;
}

/// What a world loaded from an upload is called in messages.
constexpr const char* UploadName = "the upload";

/// The run a loaded world was saved by, when it carries one; a run state this
/// program cannot read is the world file's fault.
std::optional<RunState> SavedRun(const world::World& _world, const std::string& _source) {
  try {
    return SavedRunOf(_world, _source);
  } catch (const UserError& error) {
    throw world::WorldFileError(error.what());
  }
}

}  // namespace

// The world and its first snapshot are made on the calling thread before the loop starts. Errors
// in making them thus reach the creator, and readers find a snapshot from the beginning.
LiveWorld::LiveWorld(engine::Engine& _engine, WorldSource _source) : engine(_engine), source(std::move(_source)) {
  StartSourceWorld();
  Publish(false);
  thread = std::thread([this] { Loop(); });
}

LiveWorld::~LiveWorld() {
  {
    // Set under the mutex, so the loop cannot check the flag, miss the change and then fall asleep
    // without the wake-up.
    std::lock_guard lock(requestMutex);
    stopping = true;
  }
  requestArrived.notify_all();
  thread.join();
}

std::shared_ptr<const Snapshot> LiveWorld::Latest() const {
  // Tells PublishDue() that somebody is looking, so the next snapshot need not wait for
  // MaxSnapshotAge.
  taken = true;
  std::lock_guard lock(snapshotMutex);
  return published;
}

std::shared_ptr<const Snapshot> LiveWorld::NewerThan(uint32_t _version, std::chrono::milliseconds _wait) const {
  std::unique_lock lock(snapshotMutex);
  // A version that differs ends the wait, whether higher or lower. After a timeout the caller gets
  // the snapshot it already knew, so it has to compare versions.
  publishedAnew.wait_for(lock, _wait, [&] { return published->version != _version; });
  taken = true;
  return published;
}

std::vector<StepRecord> LiveWorld::History(int64_t _since) const {
  // The simulation thread appends and drops records meanwhile, so they are copied out under the
  // lock.
  std::lock_guard lock(historyMutex);
  std::vector<StepRecord> records;
  for (const StepRecord& record : history)
    if (record.step > _since) records.push_back(record);
  return records;
}

void LiveWorld::Play() {
  Call([this] {
    // A failed step blocks playing and stepping until StartWorld() clears the failure. The
    // exception is thrown on the simulation thread and reaches the caller through Call().
    if (failure) throw world::WorldError(*failure + "; reset or load a world first");
    playing = true;
    changedSincePublish = true;
  });
}

void LiveWorld::Pause() {
  Call([this] {
    playing = false;
    changedSincePublish = true;
  });
}

// Takes one step whether the world plays or not. If that step fails, the count stays as it was, so
// the number returned is that of the last step that succeeded.
int64_t LiveWorld::Step() {
  int64_t now = 0;
  Call([&] {
    if (failure) throw world::WorldError(*failure + "; reset or load a world first");
    StepOnce();
    now = step;
  });
  return now;
}

void LiveWorld::Reset() {
  Call([this] { StartSourceWorld(); });
}

void LiveWorld::SetSpeed(int32_t _stepsPerSecond) {
  Call([&] {
    stepsPerSecond = _stepsPerSecond;
    changedSincePublish = true;
  });
}

void LiveWorld::SetPauseWhenSettled(bool _pause) {
  Call([&] {
    pauseWhenSettled = _pause;
    changedSincePublish = true;
  });
}

void LiveWorld::SetWorkers(int32_t _workers) {
  Call([&] {
    if (_workers < 1) throw std::invalid_argument("workers " + std::to_string(_workers) + " is below 1");
    world->SetWorkerCount(_workers);
    changedSincePublish = true;
  });
}

world::EditResult LiveWorld::Edit(const EditRequest& _edit) {
  world::EditResult result;
  Call([&] {
    if (_edit.tool == EditTool::Undo) {
      if (!lastEdit) throw world::WorldError("there is no edit to undo: an undo goes back one edit, made since the last reset or load");
      result = world::UndoEdit(*world, *lastEdit);
      MarkEditedChunks(*lastEdit);
      // Undo goes one edit deep: the journal is dropped here, so a second undo in a row is
      // refused.
      lastEdit.reset();
    } else {
      world::EditJournal journal;
      result = ApplyEdit(_edit, journal);
      // Has to come before the journal is moved into lastEdit, which leaves this one without its
      // contents.
      MarkEditedChunks(journal);
      lastEdit = std::move(journal);
    }
    // Undos are counted like edits, because Weigh() works out the expected water from these
    // totals.
    edits.Count(result);
  });
  return result;
}

// Runs one edit on the world, which notes the changes in _journal; Edit() needs that both for
// marking chunks and for a later undo. Undo itself is handled by Edit() and ends in the exception
// here.
world::EditResult LiveWorld::ApplyEdit(const EditRequest& _edit, world::EditJournal& _journal) {
  world::VoxelShape shape{_edit.shape, {_edit.x, _edit.y, _edit.z}, _edit.to, _edit.radius};
  switch (_edit.tool) {
    case EditTool::Pour:
      if (_edit.amount == PourAmount::PerColumn)
        return world::PourOnColumns(*world, _edit.x, _edit.z, _edit.radius, _edit.mass, &_journal);
      if (_edit.amount == PourAmount::ToHeight)
        return world::FillToHeight(*world, _edit.x, _edit.y, _edit.z, _edit.radius, &_journal);
      return world::PourOnDisc(*world, _edit.x, _edit.z, _edit.radius, _edit.mass, &_journal);
    case EditTool::Remove:
      return world::RemoveFromDisc(*world, _edit.x, _edit.z, _edit.radius, &_journal);
    case EditTool::Rock:
      return world::PlaceRock(*world, shape, &_journal);
    case EditTool::Dig:
      return world::DigRock(*world, shape, &_journal);
    case EditTool::Spring:
      hasGroundWater = true;
      return world::AddSpring(*world, _edit.x, _edit.y, _edit.z, _edit.radius, &_journal);
    case EditTool::Close:
    case EditTool::Open:
      return world::SetFaces(*world, shape, _edit.faces, _edit.tool == EditTool::Close, &_journal);
    case EditTool::Undo:
      break;
  }
  throw std::invalid_argument("an undo is not an edit of voxels");
}

SectionSlice LiveWorld::Section(Axis _along, int32_t _at) {
  SectionSlice slice;
  Call([&] {
    ChunkBounds bounds = BoundsOf(chunkKeys);
    // A slice along x lies at a fixed z, so _at is checked against the z bounds, and the other way
    // round.
    int32_t low = (_along == Axis::X ? bounds.minZ : bounds.minX) * ChunkSize;
    int32_t high = (_along == Axis::X ? bounds.maxZ : bounds.maxX) * ChunkSize + ChunkSize - 1;
    if (_at < low || _at > high)
      throw std::out_of_range("at " + std::to_string(_at) + " lies outside the world: " + std::to_string(low) + ".." +
                              std::to_string(high));
    slice.along = _along;
    slice.at = _at;
    slice.step = step;
    slice.from = (_along == Axis::X ? bounds.minX : bounds.minZ) * ChunkSize;
    // Both end chunks count, hence the + 1: with chunks 16 wide, chunks -1 to 1 give from = -16
    // and length = 3 * 16 = 48.
    slice.length = ((_along == Axis::X ? bounds.maxX - bounds.minX : bounds.maxZ - bounds.minZ) + 1) * ChunkSize;
    slice.masses.assign(static_cast<size_t>(slice.length) * ChunkHeight, 0);
    // Columns without a chunk keep mass 0 and NoChunkState, as the loop below skips them.
    slice.states.assign(static_cast<size_t>(slice.length) * ChunkHeight, NoChunkState);
    for (int32_t i = 0; i < slice.length; ++i) {
      int32_t x = _along == Axis::X ? slice.from + i : _at;
      int32_t z = _along == Axis::X ? _at : slice.from + i;
      ChunkKey key = world::ChunkOfColumn(x, z);
      if (!world->HasChunk(key)) continue;
      const WaterDataHandle& chunk = world->Handle(key);
      for (int32_t y = 0; y < ChunkHeight; ++y) {
        // The mask also gives the right place for negative coordinates: x = -1 is column 15 of
        // chunk -1, where x % 16 would give -1.
        int32_t index = VoxelIndex(x & 15, y, z & 15);
        // Columns follow one another, each from the bottom up: with a height of 256, column 2 at y
        // = 10 is entry 522.
        auto at = static_cast<size_t>(i * ChunkHeight + y);
        // The slice holds 16-bit masses, so a larger one is capped and does not wrap round to a
        // small number.
        slice.masses[at] = static_cast<uint16_t>(std::min(ReadMass(chunk, index), 65535));
        slice.states[at] = static_cast<uint8_t>(ReadState(chunk, index) & Solid);
        // Bit 0x40 marks the ground-water layer and 0x80 an active voxel, on top of the state bits
        // kept by the Solid mask.
        if (IsInGroundWaterLayer(chunk, x & 15, y, z & 15)) slice.states[at] |= 0x40;
        if (IsActive(chunk.activeVoxels, index)) slice.states[at] |= 0x80;
      }
    }
  });
  return slice;
}

VoxelReading LiveWorld::Voxel(world::WorldPosition _position) {
  VoxelReading reading;
  // The four values are read in one request, so no step or edit can fall between them.
  Call([&] {
    reading.mass = world->Mass(_position);
    reading.state = world->State(_position);
    reading.groundWater = world->IsInGroundWaterLayer(_position);
    reading.active = world->IsActive(_position);
  });
  return reading;
}

std::string LiveWorld::Save() {
  std::string bytes;
  Call([&] {
    // The run state must be put into the world before it is written, or the bytes would lack the
    // current step count and rain.
    world->SetRunState(EncodeRunState(CurrentRun()));
    std::vector<uint8_t> saved = world->SaveToMemory();
    bytes.assign(saved.begin(), saved.end());
  });
  return bytes;
}

void LiveWorld::Load(const std::string& _bytes) {
  Call([&] {
    // Reading and checking come before the source is touched, so an upload refused here leaves the
    // running world, and what Reset() returns to, as they were.
    world::World loaded = LoadUpload(_bytes);
    if (loaded.ChunkKeys().empty()) throw world::WorldFileError(std::string(UploadName) + " holds no chunks");
    std::optional<RunState> saved = SavedRun(loaded, UploadName);
    source.file.reset();
    source.scenario = Scenario{};
    source.scenario.name = "upload";
    // The bytes are kept because Reset() reads the upload again from them.
    uploaded = _bytes;
    StartWorld(std::move(loaded), std::move(saved));
  });
}

world::World LiveWorld::LoadUpload(const std::string& _bytes) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(_bytes.data()), _bytes.size());
  // Takes over the options of the current world, so there must be one; uploaded is set by Load()
  // alone, which runs after the first world was made.
  return world::World::LoadFromMemory(engine, bytes, UploadName, world->Options());
}

// Blocks until the loop has run _task, which is why tasks may capture the caller's locals by
// reference. An exception from the task is thrown again by get(). Calling this from the simulation
// thread would wait for itself for ever.
void LiveWorld::Call(std::function<void()> _task) {
  auto request = std::make_shared<Request>();
  request->task = std::move(_task);
  std::future<void> done = request->done.get_future();
  {
    std::lock_guard lock(requestMutex);
    requests.push_back(request);
  }
  requestArrived.notify_all();
  done.get();
}

void LiveWorld::Loop() {
  std::unique_lock lock(requestMutex);
  while (!stopping) {
    // The queue is emptied under the lock but run without it, so other threads can add requests
    // while tasks, a step or a publish take their time.
    std::vector<std::shared_ptr<Request>> batch(requests.begin(), requests.end());
    requests.clear();
    lock.unlock();
    for (const std::shared_ptr<Request>& request : batch) {
      try {
        request->task();
      } catch (...) {
        // Kept with its request, so one failing task neither ends the loop nor holds up the others
        // in the batch.
        request->failure = std::current_exception();
      }
    }
    // A round with requests takes no step of its own, so the answers do not wait for one.
    if (batch.empty() && StepDue()) StepOnce();
    if (!batch.empty())
      Publish(false);
    else if (PublishDue())
      Publish(true);
    // Answered after publishing, so a caller whose command changed the world finds the change in
    // Latest() once the call returns.
    for (const std::shared_ptr<Request>& request : batch) {
      if (request->failure)
        request->done.set_exception(request->failure);
      else
        request->done.set_value();
    }
    lock.lock();
    WaitForWork(lock);
  }
}

// Sleeps until a request when nothing plays, until the next step is due at a limited speed, and
// not at all at speed 0. The predicate is checked before sleeping, so requests queued while the
// lock was released are not missed.
void LiveWorld::WaitForWork(std::unique_lock<std::mutex>& _lock) {
  auto ready = [this] { return stopping || !requests.empty(); };
  if (!playing || failure) {
    requestArrived.wait(_lock, ready);
  } else if (stepsPerSecond > 0) {
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / stepsPerSecond));
    requestArrived.wait_until(_lock, lastStepAt + period, ready);
  }
}

bool LiveWorld::StepDue() const {
  if (!playing || failure) return false;
  if (stepsPerSecond == 0) return true;
  // Measured from the start of the last step, so its own duration counts towards the period: at 20
  // steps a second, a step of 30 ms is followed by a wait of 20 ms.
  return Clock::now() - lastStepAt >= std::chrono::duration<double>(1.0 / stepsPerSecond);
}

RunState LiveWorld::CurrentRun() const {
  // The viewer keeps its own short history of steps, not a run's chart, so a run
  // that goes on from this save charts from here.
  return {step, source.scenario.name, rain ? std::optional<Rain>(rain->Settings()) : std::nullopt,
          rain ? rain->GeneratorState() : "", 1, {}, savedPictures};
}

world::World LiveWorld::MakeSourceWorld() {
  // An upload goes before a file, and a file before the scenario.
  if (uploaded) return LoadUpload(*uploaded);
  if (source.file) return LoadWorld(engine, *source.file);
  world::World built(engine);
  BuildWorld(source.scenario, built);
  return built;
}

void LiveWorld::StartSourceWorld() {
  // If this throws, StartWorld() is not reached and a world already running stays in place.
  world::World made = MakeSourceWorld();
  // A world built from a scenario carries no run state, so only a loaded one is named.
  std::optional<RunState> saved = SavedRun(made, uploaded ? UploadName : source.file ? source.file->string() : "");
  StartWorld(std::move(made), std::move(saved));
}

// Replaces the world and resets whatever is counted from its start. It runs on the simulation
// thread, or in the constructor before that thread exists.
void LiveWorld::StartWorld(world::World _world, std::optional<RunState> _saved) {
  // The worker count is carried over from the old world; the first world gets 0.
  int32_t workers = world ? world->Options().workerCount : 0;
  world = std::make_unique<world::World>(std::move(_world));
  world->SetWorkerCount(workers);
  rain.reset();
  step = 0;
  savedPictures.reset();
  if (_saved) {
    // A saved run goes on where it stopped: its name, its step count and its rain,
    // from where the rain's generator stood.
    source.scenario.name = _saved->scenario;
    step = _saved->step;
    savedPictures = _saved->pictures;
    if (_saved->rain) {
      rain.emplace(*_saved->rain, DefaultRainHeight(source.scenario));
      // emplace() made a fresh generator; putting back the saved state lets the drops continue and
      // not begin their sequence again.
      rain->ResumeGenerator(_saved->rainGenerator);
    }
  } else if (source.scenario.rain && !source.file && !uploaded) {
    rain.emplace(*source.scenario.rain, DefaultRainHeight(source.scenario));
  }
  playing = false;
  failure.reset();
  lastEdit.reset();
  // Keeps Weigh() and RefreshChunks() from reusing chunks or a weighing of the previous world.
  ++generation;
  world::WorldMass mass = world->TotalMass();
  waterAtStart = mass.outsideGroundWater;
  hasGroundWater = mass.insideGroundWater > 0;
  rainAdded = 0;
  edits = {};
  lastStep = {};
  chunkKeys = world->ChunkKeys();
  // One mark per entry of chunkKeys, at the same index, all set because no chunk has been
  // summarised yet.
  dirtyChunks.assign(chunkKeys.size(), 1);
  // Equal lists, so the first snapshot shows no chunk as woken or settled.
  activeBefore = activeAfter = world->ActiveChunks();
  {
    std::lock_guard lock(historyMutex);
    history.clear();
  }
  clockStart = lastStepAt = Clock::now();
  // Reset together with clockStart, because the budgets compare these sums with the time since
  // then.
  publishSeconds = weighSeconds = steppingSeconds = publishingSeconds = weighingSeconds = 0;
  changedSincePublish = true;
}

void LiveWorld::StepOnce() {
  Clock::time_point begin = Clock::now();
  // Rain falls before the step, and its time counts into the step's wall time.
  if (rain) rainAdded += rain->Drop(*world);
  world::StepReport report = world->Step();
  std::chrono::nanoseconds wall = Clock::now() - begin;
  steppingSeconds += Seconds(wall);
  lastStepAt = begin;
  changedSincePublish = true;
  if (!report.Succeeded()) {
    const world::StepFailure& failed = *report.failure;
    // step counts successes, so the step that failed is the one after it.
    failure = "step " + std::to_string(step + 1) + " failed in the " + failed.job + " job: " + failed.exceptionType +
              ": " + failed.message;
    playing = false;
    return;
  }
  ++step;
  activeBefore = std::move(activeAfter);
  activeAfter = world->ActiveChunks();
  // What the step may have changed: the chunks it simulated, and those it woke.
  for (ChunkKey key : world->SimulatedChunks()) MarkDirty(key);
  for (ChunkKey key : activeAfter) MarkDirty(key);
  // A pending change could still wake a chunk in the next step, so having no active chunk is not
  // enough to call the world settled.
  if (pauseWhenSettled && activeAfter.empty() && world->PendingChangeCount() == 0) playing = false;
  const world::JobTimes& times = report.times;
  lastStep = {step,
              report.activeChunks,
              report.stats.voxelsProcessed,
              report.stats.flowCount,
              {Milliseconds(times.collectChunks), Milliseconds(times.calcFlows), Milliseconds(times.applyFlows),
               Milliseconds(times.updateChunks)},
              0};
  double jobs = lastStep.jobMilliseconds[0] + lastStep.jobMilliseconds[1] + lastStep.jobMilliseconds[2] +
                lastStep.jobMilliseconds[3];
  // What the four jobs do not explain: a wall time of 5 ms with jobs adding up to 4 ms leaves 1
  // ms. It is held at 0 should the job times exceed the wall time.
  lastStep.hostMilliseconds = std::max(0.0, Milliseconds(wall) - jobs);
  std::lock_guard lock(historyMutex);
  history.push_back(lastStep);
  if (history.size() > HistoryLength) history.pop_front();
}

void LiveWorld::MarkDirty(ChunkKey _key) {
  auto found = std::lower_bound(chunkKeys.begin(), chunkKeys.end(), _key, world::KeyLess);
  // A key the world has no chunk for is ignored. The search relies on chunkKeys being in KeyLess
  // order.
  if (found != chunkKeys.end() && KeysEqual(*found, _key)) dirtyChunks[static_cast<size_t>(found - chunkKeys.begin())] = 1;
}

void LiveWorld::MarkEditedChunks(const world::EditJournal& _journal) {
  for (const world::EditJournal::Voxel& voxel : _journal.voxels) MarkDirty(world::ChunkOf(voxel.at));
  for (const world::EditJournal::Band& band : _journal.bands) MarkDirty(world::ChunkOfColumn(band.x, band.z));
  changedSincePublish = true;
}

bool LiveWorld::PublishDue() const {
  if (!changedSincePublish) return false;
  // Outside play the budget does not apply: the loop is about to sleep, and the last change would
  // stay unseen until the next request.
  if (!playing) return true;
  // Nobody has looked at the last one: a newer one would go unseen.
  if (!taken && Clock::now() - lastPublishAt < MaxSnapshotAge) return false;
  // Ten seconds after the start, 0.04 allows 0.4 s of publishing; at 0.45 s spent, the next one
  // waits until 11.25 s have passed.
  return publishSeconds <= PublishBudget * Seconds(Clock::now() - clockStart);
}

void LiveWorld::Publish(bool _charged) {
  if (!changedSincePublish) return;
  Clock::time_point begin = Clock::now();
  auto next = std::make_shared<Snapshot>();
  // Goes on rising over resets and loads, so a version number is not used twice.
  next->version = current ? current->version + 1 : 1;
  next->generation = generation;
  next->scenario = source.scenario.name;
  next->section = savedPictures ? std::optional(savedPictures->section) : source.scenario.section;
  next->step = step;
  next->playing = playing;
  next->stepsPerSecond = stepsPerSecond;
  next->pauseWhenSettled = pauseWhenSettled;
  // A world count of 0 is shown as the engine's own number of workers.
  next->workers = world->Options().workerCount > 0 ? world->Options().workerCount : engine.WorkerCount();
  next->engineWorkers = engine.WorkerCount();
  next->bounds = BoundsOf(chunkKeys);
  next->activeChunks = static_cast<int64_t>(activeAfter.size());
  next->pendingChanges = world->PendingChangeCount();
  next->waterAtStart = waterAtStart;
  next->rainAdded = rainAdded;
  next->edits = edits;
  next->hasGroundWater = hasGroundWater;
  next->lastStep = lastStep;
  next->failure = failure;
  next->steppingSeconds = steppingSeconds;
  // Needs the version set above, which it stamps on changed chunks, and must run before the active
  // voxels are added up.
  RefreshChunks(*next);
  for (const std::shared_ptr<const ChunkView>& chunk : next->chunks) next->activeVoxels += chunk->activeVoxels;

  Weigh(*next);
  next->weighingSeconds = weighingSeconds;
  next->publishingSeconds = publishingSeconds + Seconds(Clock::now() - begin);

  // Replaced after RefreshChunks() and Weigh(), which read current as the previous snapshot.
  current = next;
  {
    // The lock covers just the pointer swap. Readers still holding the old snapshot keep it alive
    // and unchanged.
    std::lock_guard lock(snapshotMutex);
    published = next;
  }
  publishedAnew.notify_all();
  taken = false;
  changedSincePublish = false;
  lastPublishAt = Clock::now();
  // Snapshots made for requests are left out of the budget, though publishingSeconds below counts
  // them too.
  if (_charged) publishSeconds += Seconds(lastPublishAt - begin);
  publishingSeconds += Seconds(lastPublishAt - begin);
}

void LiveWorld::Weigh(Snapshot& _next) {
  std::optional<Weighing> last = current && current->generation == generation ? current->weighing : std::nullopt;
  // What the world should hold: 1000 at the start, 20 of rain, 5 added and 8 removed make 1017. It
  // is stored beside the measured mass for comparison.
  int64_t expected = waterAtStart + rainAdded + edits.added - edits.removed;
  bool unchanged = last && last->step == step && last->expectedWater == expected;
  // During play a weighing without a digest will do; once paused, one lacking it is made again.
  if (unchanged && (playing || last->digest)) {
    _next.weighing = last;
  } else if (!playing) {
    Clock::time_point begin = Clock::now();
    _next.weighing = Weighing{step, world->TotalMass(), expected, world->Digest()};
    weighingSeconds += Seconds(Clock::now() - begin);
  } else if (weighSeconds <= WeighBudget * Seconds(Clock::now() - clockStart)) {
    Clock::time_point begin = Clock::now();
    _next.weighing = Weighing{step, world->TotalMass(), expected, std::nullopt};
    weighSeconds += Seconds(Clock::now() - begin);
    weighingSeconds += Seconds(Clock::now() - begin);
  } else {
    // Over budget, the older weighing is shown again; it carries its own step and expected water,
    // so the two still belong together.
    _next.weighing = last;
  }

}

// Builds the chunk list from the previous snapshot's pointers and replaces the views that changed.
// Chunks that stayed the same are shared between snapshots and keep their changedAt.
void LiveWorld::RefreshChunks(Snapshot& _next) {
  bool sameWorld = current && current->generation == generation;
  if (sameWorld) _next.chunks = current->chunks;
  else _next.chunks.assign(chunkKeys.size(), nullptr);

  std::vector<size_t> dirty;
  for (size_t i = 0; i < chunkKeys.size(); ++i)
    if (dirtyChunks[i] != 0 || !sameWorld) dirty.push_back(i);
  std::vector<ChunkColumns> columns(dirty.size());
  std::vector<int64_t> active(dirty.size());
  // On the workers, whose caches hold the masses the steps wrote.
  world::ForEachOnWorkers(engine, static_cast<int32_t>(dirty.size()), world->Options().workerCount, [&](int32_t _i) {
    // Each job writes to its own slot of columns and active, so the workers need no lock.
    auto i = static_cast<size_t>(_i);
    SummarizeChunk(world->Handle(chunkKeys[dirty[i]]), columns[i], active[i]);
  });

  for (size_t d = 0; d < dirty.size(); ++d) {
    size_t i = dirty[d];
    const ChunkView* old = _next.chunks[i].get();
    // Works on a copy, because other threads may be reading the old view in a published snapshot.
    auto view = old != nullptr ? std::make_shared<ChunkView>(*old) : std::make_shared<ChunkView>();
    bool changed = old == nullptr;
    view->key = chunkKeys[i];
    for (size_t c = 0; c < view->columns.size(); ++c)
      if (old == nullptr || !(columns[d][c] == old->columns[c])) {
        view->columns[c] = columns[d][c];
        // Stamped per column, so a reader can tell which columns changed after the version it has.
        view->columnChangedAt[c] = _next.version;
        changed = true;
      }
    view->activeVoxels = active[d];
    changed |= old != nullptr && old->activeVoxels != active[d];
    // A dirty mark means only that the chunk may have changed; if nothing differs, the copy is
    // dropped and the old view stays.
    if (changed) {
      view->changedAt = _next.version;
      _next.chunks[i] = std::move(view);
    }
    dirtyChunks[i] = 0;
  }

  // Goes over all chunks, not just dirty ones, as a flag can lapse without a change in the chunk.
  // The flags compare the states before and after the last step, not the last snapshot: active
  // before but not after gives ChunkSettled alone.
  for (size_t i = 0; i < chunkKeys.size(); ++i) {
    bool before = Holds(activeBefore, chunkKeys[i]), after = Holds(activeAfter, chunkKeys[i]);
    uint8_t flags = static_cast<uint8_t>((after ? ChunkActive : 0) | (after && !before ? ChunkWoken : 0) |
                                         (before && !after ? ChunkSettled : 0));
    // No slot is null by now: for a new world the loop above has filled them all.
    if (_next.chunks[i]->flags == flags) continue;
    auto view = std::make_shared<ChunkView>(*_next.chunks[i]);
    view->flags = flags;
    view->changedAt = _next.version;
    _next.chunks[i] = std::move(view);
  }
}

}  // namespace voxelwater::simulator::viewer
