#include "simulator/pictures/run_pictures.h"

#include "simulator/pictures/stored_world_view.h"
#include "simulator/pictures/world_pictures.h"

namespace voxelwater::simulator {

RunPictures::RunPictures(const OutputFolder& _out, const Scenario& _scenario, const world::World& _start,
                         const std::optional<RainReach>& _rain)
    : out(_out), title(_scenario.name) {
  StoredWorldView view(_start);
  section = _scenario.section.value_or(MiddleSection(view));
  scales = RunScales(view, section, _rain);
}

std::vector<std::filesystem::path> RunPictures::Draw(const world::World& _world, const std::string& _suffix,
                                                     const std::string& _moment) const {
  StoredWorldView view(_world);
  PictureCaption caption{title, _moment};
  std::vector<std::filesystem::path> pictures{out.File("top" + _suffix + ".png"),
                                              out.File("section" + _suffix + ".png")};
  DrawTopView(view, caption, section, scales).Save(pictures[0]);
  DrawCrossSection(view, caption, section, scales).Save(pictures[1]);
  return pictures;
}

}  // namespace voxelwater::simulator
