/*
 * Draws a single status line on a terminal and keeps overwriting it in place. Update drops calls
 * that come too soon after the last drawing, so it can be called on every step. Finish erases the
 * line, and the destructor calls it too, so the line is also cleared when the bar goes out of
 * scope early.
 */
#include "simulator/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "simulator/number_text.h"

namespace voxelwater::simulator {

namespace {
constexpr int BarWidth = 20;
constexpr auto RedrawInterval = std::chrono::milliseconds(100);

/// 0 when unknown.
size_t TerminalWidth(std::FILE* _stream) {
  // The call fails when the stream is not a terminal; the resulting 0 turns off the shortening in
  // Update.
  winsize size{};
  return ioctl(fileno(_stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
}  // namespace

bool WantsProgress(std::FILE* _stream, bool _quiet) { return !_quiet && isatty(fileno(_stream)) != 0; }

// A total of at least 1 keeps the division in Update defined when no steps are asked for.
ProgressBar::ProgressBar(std::FILE* _stream, bool _enabled, int64_t _totalSteps, bool _totalIsLimit)
    : stream(_stream), enabled(_enabled), totalSteps(std::max<int64_t>(1, _totalSteps)), totalIsLimit(_totalIsLimit) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(const StepProgress& _progress) {
  Clock::time_point now = Clock::now();
  if (!enabled || now - lastDraw < RedrawInterval) return;
  lastDraw = now;
  double seconds = std::chrono::duration<double>(now - start).count();
  double rate = seconds > 0 ? static_cast<double>(_progress.step) / seconds : 0;
  // Multiplying first keeps the fraction in integer arithmetic: step 30 of 120 gives 20 * 30 / 120
  // = 5 marks.
  int filled = static_cast<int>(BarWidth * _progress.step / totalSteps);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(BarWidth, '.');
  // Assumes the average rate since construction holds: 30 of 120 steps in 3 seconds is 10 per
  // second, so 9 seconds are left.
  std::string left = rate > 0 ? DurationText(static_cast<double>(totalSteps - _progress.step) / rate) : "?";
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%.0f", rate);
  std::string line = "[" + bar + "] " + GroupedNumber(_progress.step) + "/" + GroupedNumber(totalSteps) + " steps  " +
                     rateText + "/s  active " + GroupedNumber(_progress.activeChunks) + " chunks " +
                     GroupedNumber(_progress.activeVoxels) + " voxels  " + (totalIsLimit ? "at most " : "") + left +
                     " left";
  // A line longer than the terminal wraps, and the next redraw could not erase it.
  if (size_t width = TerminalWidth(stream); width > 1 && line.size() >= width) line.resize(width - 1);
  // No newline is written: \r returns to the first column and \033[K erases the old text, so a
  // shorter line leaves no remains.
  std::fprintf(stream, "\r\033[K%s", line.c_str());
  std::fflush(stream);
  drawn = true;
}

void ProgressBar::Finish() {
  // Makes a second call harmless and keeps escape codes out of a stream that was never drawn on.
  if (!drawn) return;
  std::fprintf(stream, "\r\033[K");
  std::fflush(stream);
  drawn = false;
}

}  // namespace voxelwater::simulator
