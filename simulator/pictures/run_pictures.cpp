/*
 * Turns chosen steps of a run into PNG files and animations by passing readings from the stepping
 * thread to one drawing thread. Both sides share a queue, two flags and the first error under a
 * single mutex, and one condition variable announces changes to them. AtStep copies a step out of
 * the world and queues it; DrawHanded takes readings out in the same order. Finish comes last: it
 * lets the queue run empty, then draws the end on the caller's own thread.
 */
#include "simulator/pictures/run_pictures.h"

#include <algorithm>
#include <cstdio>

#include "simulator/pictures/stored_world_view.h"
#include "simulator/pictures/world_pictures.h"

namespace voxelwater::simulator {

namespace {

/// How long an animation holds its last frame before it starts again.
constexpr int LastFrameMilliseconds = 1500;

// Padding to six digits makes file names sort in step order: step 40 gives "000040". From a
// million on the name grows longer.
std::string StepName(int64_t _step) {
  char text[32];
  std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(_step));
  return text;
}

}  // namespace

/// Readings handed to the drawing thread and not yet drawn, at most: each holds a
/// summary of every column the top view shows (25 MB for 1024 x 1024 columns).
constexpr size_t MaxPendingFrames = 3;

struct RunPictures::Frame {
  Canvas top;
  Canvas section;
};

struct RunPictures::Reading {
  std::shared_ptr<const TopViewReading> top;
  std::shared_ptr<CrossSectionReading> section;
  PictureCaption caption;
  std::optional<std::string> numbered;  ///< the step's name in the numbered frames' files
  bool animated = false;
};

PictureLayout RunLayout(const world::World& _start, const std::optional<SectionPlane>& _section,
                        const std::optional<RainReach>& _rain, const std::optional<PictureLayout>& _saved) {
  StoredWorldView view(_start);
  ColumnRect bounds = view.Bounds();
  // A plane along x is held at one z, so its place is checked against the z bounds, ends included;
  // a saved plane off this world gives way to the middle one.
  auto onWorld = [&bounds](const SectionPlane& _plane) {
    return _plane.along == Axis::X ? bounds.minZ <= _plane.at && _plane.at <= bounds.maxZ
                                   : bounds.minX <= _plane.at && _plane.at <= bounds.maxX;
  };
  PictureLayout layout;
  layout.section = _section                          ? *_section
                   : _saved && onWorld(_saved->section) ? _saved->section
                                                        : MiddleSection(view);
  layout.scales = RunScales(view, layout.section, _rain);
  if (_saved) layout.scales = Covering(layout.scales, _saved->scales);
  return layout;
}

RunPictures::RunPictures(const OutputFolder& _out, std::string _title, const PictureLayout& _layout, FrameSteps _steps,
                         int _readers)
    : out(_out), title(std::move(_title)), layout(_layout), steps(_steps), readers(std::max(1, _readers)) {
  if (steps.animateEvery) {
    topAnimation.emplace(1000 / AnimationFramesPerSecond, LastFrameMilliseconds);
    sectionAnimation.emplace(1000 / AnimationFramesPerSecond, LastFrameMilliseconds);
  }
  drawer = std::thread([this] { DrawHanded(); });
}

RunPictures::~RunPictures() {
  {
    // Set under the lock, or the drawing thread could test stopping, miss the notice and then
    // sleep for good.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  // DrawHanded leaves only once the queue is empty, so frames still queued are drawn before the
  // members go.
  drawer.join();
}

RunPictures::Reading RunPictures::Read(const world::World& _world, const std::string& _moment) const {
  StoredWorldView view(_world);
  Reading reading;
  // Both readings copy the columns they need, so the world may step again as soon as Read returns.
  reading.top = ReadTopView(view, layout.scales, readers);
  reading.section = ReadCrossSection(view, layout.section, layout.scales);
  reading.caption = {title, _moment};
  return reading;
}

RunPictures::Frame RunPictures::Draw(Reading& _reading, const SectionPlane& _section) {
  return {DrawTopView(*_reading.top, _reading.caption, _section), DrawCrossSection(*_reading.section, _reading.caption)};
}

void RunPictures::AtStep(const world::World& _world, int64_t _step, const std::string& _moment) {
  // Testing every first keeps the remainder from dividing by zero; step 0 counts as a multiple.
  bool numbered = steps.every > 0 && _step % steps.every == 0;
  bool animated = steps.animateEvery && _step % *steps.animateEvery == 0;
  if (!numbered && !animated) return;
  Reading reading = Read(_world, _moment);
  if (numbered) reading.numbered = StepName(_step);
  reading.animated = animated;
  if (animated) lastAnimated = _step;
  Hand(std::move(reading));
}

void RunPictures::Hand(Reading _reading) {
  std::unique_lock lock(mutex);
  // Up to three readings wait here while a fourth is being drawn. A failure also ends the wait, so
  // the error reaches the caller.
  changed.wait(lock, [&] { return handed.size() < MaxPendingFrames || failure; });
  if (failure) std::rethrow_exception(failure);
  handed.push_back(std::move(_reading));
  changed.notify_all();
}

void RunPictures::Drain() {
  std::unique_lock lock(mutex);
  // An empty queue is not enough: the last reading leaves it before it is drawn, which the drawing
  // flag covers.
  changed.wait(lock, [&] { return (handed.empty() && !drawing) || failure; });
  if (failure) std::rethrow_exception(failure);
}

void RunPictures::DrawHanded() {
  std::unique_lock lock(mutex);
  while (true) {
    changed.wait(lock, [&] { return !handed.empty() || stopping; });
    if (handed.empty()) return;
    Reading reading = std::move(handed.front());
    handed.pop_front();
    drawing = true;
    lock.unlock();
    std::exception_ptr error;
    try {
      Frame frame = Draw(reading, layout.section);
      if (reading.numbered) {
        frame.top.Save(out.File("top-" + *reading.numbered + ".png"));
        frame.section.Save(out.File("section-" + *reading.numbered + ".png"));
      }
      if (reading.animated) {
        topAnimation->Add(frame.top);
        sectionAnimation->Add(frame.section);
      }
    } catch (...) {
      // An exception leaving the thread's function would end the program, so it is kept for Hand
      // or Drain to rethrow.
      error = std::current_exception();
    }
    lock.lock();
    drawing = false;
    if (error && !failure) failure = error;
    changed.notify_all();
  }
}

std::vector<std::filesystem::path> RunPictures::Finish(const world::World& _world, int64_t _step,
                                                       const std::string& _moment) {
  Reading reading = Read(_world, _moment);
  Drain();
  Frame frame = Draw(reading, layout.section);
  std::vector<std::filesystem::path> written{out.File("top.png"), out.File("section.png")};
  frame.top.Save(written[0]);
  frame.section.Save(written[1]);
  if (!topAnimation) return written;
  // With a frame every 10 steps, a run ending at step 40 already has its end in the animations;
  // one ending at 43 gets it here.
  if (lastAnimated != _step) {
    topAnimation->Add(frame.top);
    sectionAnimation->Add(frame.section);
  }
  written.push_back(out.File("top.webp"));
  topAnimation->Save(written.back());
  written.push_back(out.File("section.webp"));
  sectionAnimation->Save(written.back());
  return written;
}

}  // namespace voxelwater::simulator
