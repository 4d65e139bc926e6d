// RunPictures: the pictures of one run, every one drawn to the scales fixed
// when the run starts, so its frames can be compared and played one after
// another: numbered frames every so many steps, animations of the top view and
// the section, and the pictures of the end.
//
// A step's pictures are read from the world at once, on several threads while
// the world waits; a thread of their own then draws, saves and encodes them in
// step order while the world steps on, so the files are the same as if each
// were drawn where it was read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "simulator/output_folder.h"
#include "simulator/pictures/animation.h"
#include "simulator/pictures/picture_scales.h"
#include "world/world.h"

namespace voxelwater::simulator {

/// An animation shows this many frames a second.
inline constexpr int AnimationFramesPerSecond = 10;

/// Which steps a run draws.
struct FrameSteps {
  int64_t every = 0;                    ///< numbered PNG frames every this many steps; 0: none
  std::optional<int64_t> animateEvery;  ///< an animation frame every this many steps; unset: no animation
};

/// The layout of a run's pictures, fixed from the world it starts with: the
/// plane _section, or else the saved run's, or else the middle one; the scales
/// RunScales gives, widened to cover the saved run's so a resumed run draws as
/// the run it goes on from did.
PictureLayout RunLayout(const world::World& _start, const std::optional<SectionPlane>& _section,
                        const std::optional<RainReach>& _rain, const std::optional<PictureLayout>& _saved);

class RunPictures {
 public:
  /// _out must outlive the pictures; _title names the run on each. _readers
  /// threads read a frame's columns from the world.
  RunPictures(const OutputFolder& _out, std::string _title, const PictureLayout& _layout, FrameSteps _steps,
              int _readers = 1);
  /// Waits for the frames still being drawn; an error of theirs is dropped, as Finish was not reached.
  ~RunPictures();
  RunPictures(const RunPictures&) = delete;
  RunPictures& operator=(const RunPictures&) = delete;

  /// Reads _world as it is after _step, if _step is one the run draws, and hands it
  /// to the drawing thread. Throws the UserError a frame drawn before met.
  void AtStep(const world::World& _world, int64_t _step, const std::string& _moment);
  /// Draws the end: top.png and section.png, and the animations with the end as
  /// their last frame. Returns the files written.
  std::vector<std::filesystem::path> Finish(const world::World& _world, int64_t _step, const std::string& _moment);

 private:
  struct Frame;
  struct Reading;
  Reading Read(const world::World& _world, const std::string& _moment) const;
  static Frame Draw(Reading& _reading, const SectionPlane& _section);
  /// Queues _reading for the drawing thread, waiting while MaxPendingFrames are.
  void Hand(Reading _reading);
  /// Waits until the drawing thread has drawn everything handed to it; throws its error.
  void Drain();
  void DrawHanded();

  const OutputFolder& out;
  std::string title;
  PictureLayout layout;
  FrameSteps steps;
  int readers;
  std::optional<Animation> topAnimation;
  std::optional<Animation> sectionAnimation;
  std::optional<int64_t> lastAnimated;  ///< the step of the animations' last frame

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Reading> handed;
  bool drawing = false;  ///< the drawing thread holds a frame
  bool stopping = false;
  std::exception_ptr failure;  ///< the drawing thread's first error
  std::thread drawer;          ///< last: starts once everything above exists
};

}  // namespace voxelwater::simulator
