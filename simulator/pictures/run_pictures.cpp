/*
 * Decides which steps of a run get pictures and turns them into numbered PNGs, animation frames
 * and the closing files. RunLayout fixes the plane and the scales before the first frame, and
 * RunPictures draws each frame to them through Draw. AtStep is called for the steps as they pass;
 * Finish comes once, last, since it completes and saves the animations.
 */
#include "simulator/pictures/run_pictures.h"

#include <cstdio>

#include "simulator/pictures/stored_world_view.h"
#include "simulator/pictures/world_pictures.h"

namespace voxelwater::simulator {

namespace {

/// How long an animation holds its last frame before it starts again.
constexpr int LastFrameMilliseconds = 1500;

std::string StepName(int64_t _step) {
  char text[32];
  // Leading zeros to six digits make the file names sort in step order up to 999999; longer
  // numbers keep all their digits.
  std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(_step));
  return text;
}

}  // namespace

struct RunPictures::Frame {
  Canvas top;
  Canvas section;
};

PictureLayout RunLayout(const world::World& _start, const std::optional<SectionPlane>& _section,
                        const std::optional<RainReach>& _rain, const std::optional<PictureLayout>& _saved) {
  StoredWorldView view(_start);
  ColumnRect bounds = view.Bounds();
  auto onWorld = [&bounds](const SectionPlane& _plane) {
    return _plane.along == Axis::X ? bounds.minZ <= _plane.at && _plane.at <= bounds.maxZ
                                   : bounds.minX <= _plane.at && _plane.at <= bounds.maxX;
  };
  PictureLayout layout;
  // A plane asked for is taken as given; a saved one counts only if it still lies within the
  // world's bounds, and otherwise the middle is used.
  layout.section = _section                          ? *_section
                   : _saved && onWorld(_saved->section) ? _saved->section
                                                        : MiddleSection(view);
  layout.scales = RunScales(view, layout.section, _rain);
  if (_saved) layout.scales = Covering(layout.scales, _saved->scales);
  return layout;
}

RunPictures::RunPictures(const OutputFolder& _out, std::string _title, const PictureLayout& _layout, FrameSteps _steps)
    : out(_out), title(std::move(_title)), layout(_layout), steps(_steps) {
  if (steps.animateEvery) {
    topAnimation.emplace(1000 / AnimationFramesPerSecond, LastFrameMilliseconds);
    sectionAnimation.emplace(1000 / AnimationFramesPerSecond, LastFrameMilliseconds);
  }
}

RunPictures::Frame RunPictures::Draw(const world::World& _world, const std::string& _moment) const {
  StoredWorldView view(_world);
  PictureCaption caption{title, _moment};
  return {DrawTopView(view, caption, layout.section, layout.scales),
          DrawCrossSection(view, caption, layout.section, layout.scales)};
}

void RunPictures::AtStep(const world::World& _world, int64_t _step, const std::string& _moment) {
  bool numbered = steps.every > 0 && _step % steps.every == 0;
  // every is tested before it divides, as 0 means no frames; animateEvery, once set, must be
  // non-zero.
  bool animated = steps.animateEvery && _step % *steps.animateEvery == 0;
  if (!numbered && !animated) return;
  Frame frame = Draw(_world, _moment);
  if (numbered) {
    frame.top.Save(out.File("top-" + StepName(_step) + ".png"));
    frame.section.Save(out.File("section-" + StepName(_step) + ".png"));
  }
  if (animated) {
    topAnimation->Add(frame.top);
    sectionAnimation->Add(frame.section);
    lastAnimated = _step;
  }
}

std::vector<std::filesystem::path> RunPictures::Finish(const world::World& _world, int64_t _step,
                                                       const std::string& _moment) {
  Frame frame = Draw(_world, _moment);
  std::vector<std::filesystem::path> written{out.File("top.png"), out.File("section.png")};
  frame.top.Save(written[0]);
  frame.section.Save(written[1]);
  // The constructor sets both animations or neither, so one test does for both.
  if (!topAnimation) return written;
  // The end is added only if AtStep has not already added this step: with a frame every 50 steps,
  // a run ending at 120 gets one more after 100, while one ending at 150 does not.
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
