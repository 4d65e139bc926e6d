#include "simulator/progress_bar.h"

#include <unistd.h>

#include <string>

#include "simulator/number_text.h"

namespace voxelwater::simulator {

namespace {
constexpr int BarWidth = 24;
constexpr auto RedrawInterval = std::chrono::milliseconds(100);
}  // namespace

bool WantsProgress(std::FILE* _stream, bool _quiet) { return !_quiet && isatty(fileno(_stream)) != 0; }

ProgressBar::ProgressBar(std::FILE* _stream, bool _enabled, int64_t _totalSteps, bool _totalIsLimit)
    : stream(_stream), enabled(_enabled), totalSteps(std::max<int64_t>(1, _totalSteps)), totalIsLimit(_totalIsLimit) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(const StepProgress& _progress) {
  Clock::time_point now = Clock::now();
  if (!enabled || now - lastDraw < RedrawInterval) return;
  lastDraw = now;
  double seconds = std::chrono::duration<double>(now - start).count();
  double rate = seconds > 0 ? static_cast<double>(_progress.step) / seconds : 0;
  int filled = static_cast<int>(BarWidth * _progress.step / totalSteps);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(BarWidth, '.');
  std::string left = rate > 0 ? DurationText(static_cast<double>(totalSteps - _progress.step) / rate) : "?";
  std::fprintf(stream, "\r\033[K[%s] step %s/%s  %.1f steps/s  active: %s chunks, %s voxels  %s%s", bar.c_str(),
               GroupedNumber(_progress.step).c_str(), GroupedNumber(totalSteps).c_str(), rate,
               GroupedNumber(_progress.activeChunks).c_str(), GroupedNumber(_progress.activeVoxels).c_str(),
               totalIsLimit ? "at most " : "", (left + " left").c_str());
  std::fflush(stream);
  drawn = true;
}

void ProgressBar::Finish() {
  if (!drawn) return;
  std::fprintf(stream, "\r\033[K");
  std::fflush(stream);
  drawn = false;
}

}  // namespace voxelwater::simulator
