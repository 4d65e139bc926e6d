// A one-line progress bar on the terminal, redrawn at most a few times a second:
// steps done, steps per second, active chunks and voxels, and time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace voxelwater::simulator {

struct StepProgress {
  int64_t step;
  int64_t activeChunks;
  int64_t activeVoxels;
};

class ProgressBar {
 public:
  /// Draws nothing when _enabled is false. _totalIsLimit: the run may stop earlier (--until-settled).
  ProgressBar(std::FILE* _stream, bool _enabled, int64_t _totalSteps, bool _totalIsLimit);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(const StepProgress& _progress);
  /// Clears the line so what follows starts on a clean one.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;

  std::FILE* stream;
  bool enabled;
  bool drawn = false;
  int64_t totalSteps;
  bool totalIsLimit;
  Clock::time_point start = Clock::now();
  Clock::time_point lastDraw{};
};

/// Whether a progress bar belongs on _stream: a terminal, and not asked to be quiet.
bool WantsProgress(std::FILE* _stream, bool _quiet);

}  // namespace voxelwater::simulator
