// Where a worker holds something the others cannot see (a slot of the map, slots
// claimed or stolen, a place in a list) it now and then stalls for milliseconds:
// long enough for the others to run out of whatever it holds. Everywhere else the
// stalls stay short, so that a worker that retries through such points is not made
// patient by them, and points reached once per flow keep a step fast.
#include "engine/schedule_perturbation.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/engine.h"
#include "host/schedule_perturbation.h"

namespace voxelwater::engine {
namespace {

/// 0 while stopped; otherwise a new number for each start, so each thread reseeds once.
std::atomic<uint64_t> generation{0};
std::atomic<uint64_t> seed{0};
/// Gives each thread a stream of its own.
std::atomic<uint64_t> threadsSeen{0};

uint64_t SplitMix(uint64_t& _state) {
  uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/// A thread's draws: the seed's stream for this thread, started again at each start.
struct ThreadStream {
  uint64_t generation = 0;
  uint64_t ordinal = threadsSeen.fetch_add(1, std::memory_order_relaxed);
  uint64_t state = 0;

  uint64_t Next(uint64_t _generation) {
    if (generation != _generation) {
      generation = _generation;
      state = seed.load(std::memory_order_relaxed) ^ (ordinal * 0xD6E8FEB86659FD93ull);
    }
    return SplitMix(state);
  }
};

thread_local ThreadStream stream;

void Spin(uint32_t _pauses) {
  for (uint32_t i = 0; i < _pauses; ++i) __builtin_ia32_pause();
}

void Sleep(uint32_t _microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(_microseconds)); }

/// Where a worker holds slots of the map that no other worker can find.
bool HidesSlots(SchedulePoint _point) {
  return _point == SchedulePoint::MapRefillClaimed || _point == SchedulePoint::MapStolen;
}

/// Where a worker holds something at all: slots of the map, a place in a list, or
/// its own job index, which the others must run for it when it comes late.
bool HoldsSomething(SchedulePoint _point) {
  return HidesSlots(_point) || _point == SchedulePoint::MapSlotHeld || _point == SchedulePoint::ListAppend ||
         _point == SchedulePoint::JobArrival;
}

/// Mostly nothing, a spin or a yield; now and then a sleep of milliseconds; and
/// where slots are hidden, rarely a sleep of a tenth of a second or so, longer than
/// any wait of another worker for them could sensibly last.
void StallHolding(SchedulePoint _point, uint32_t _roll, uint32_t _amount) {
  if (_roll < 448) return;
  if (_roll < 704) return Spin(1 + _amount % 256);
  if (_roll < 864) return std::this_thread::yield();
  if (_roll < 992) return Sleep(1 + _amount % 200);
  if (HidesSlots(_point) && _roll >= 1018) return Sleep(40000 + _amount % 160000);
  Sleep(2000 + _amount % 18000);
}

/// Mostly nothing; a short spin, a yield, and rarely a sleep of microseconds.
void StallPassing(uint32_t _roll, uint32_t _amount) {
  if (_roll < 800) return;
  if (_roll < 960) return Spin(1 + _amount % 64);
  if (_roll < 1016) return std::this_thread::yield();
  Sleep(1 + _amount % 50);
}

/// The directed stall: the point that holds its first comer, the point that lets it
/// go, and whether each has happened. -1: none directed.
std::atomic<int32_t> heldPoint{-1};
std::atomic<int32_t> awaitedPoint{-1};
std::atomic<bool> heldTaken{false};
std::atomic<bool> released{false};

void HoldUntilReleased() {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!released.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < guard)
    std::this_thread::yield();
}

bool DirectedStall(int32_t _point) {
  if (heldPoint.load(std::memory_order_acquire) < 0) return false;
  if (_point == awaitedPoint.load(std::memory_order_relaxed)) released.store(true, std::memory_order_release);
  if (_point == heldPoint.load(std::memory_order_relaxed) && !heldTaken.exchange(true, std::memory_order_acq_rel))
    HoldUntilReleased();
  return true;
}

}  // namespace

std::string PerturbedLibraryPath() {
  return (std::filesystem::path(FindJobLibrary()).parent_path() / "libvoxelwater_perturbed.so").string();
}

void StartSchedulePerturbation(uint64_t _seed) {
  static std::atomic<uint64_t> starts{0};
  seed.store(_seed, std::memory_order_relaxed);
  generation.store(starts.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

void StopSchedulePerturbation() {
  generation.store(0, std::memory_order_release);
  heldPoint.store(-1, std::memory_order_release);
}

void StartDirectedStall(SchedulePoint _held, SchedulePoint _awaited) {
  heldTaken.store(false, std::memory_order_relaxed);
  released.store(false, std::memory_order_relaxed);
  awaitedPoint.store(static_cast<int32_t>(_awaited), std::memory_order_relaxed);
  heldPoint.store(static_cast<int32_t>(_held), std::memory_order_release);
}

void ReleaseDirectedStall() { released.store(true, std::memory_order_release); }

void PerturbScheduleService(int32_t _point) {
  if (DirectedStall(_point)) return;
  uint64_t current = generation.load(std::memory_order_acquire);
  if (current == 0) return;
  uint64_t draw = stream.Next(current);
  auto roll = static_cast<uint32_t>(draw & 1023), amount = static_cast<uint32_t>(draw >> 32);
  auto point = static_cast<SchedulePoint>(_point);
  if (HoldsSomething(point))
    StallHolding(point, roll, amount);
  else
    StallPassing(roll, amount);
}

}  // namespace voxelwater::engine
