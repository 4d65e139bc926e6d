// voxelwater render: the pictures of a saved world.
#include <iostream>

#include "simulator/commands.h"
#include "simulator/engine_start.h"
#include "simulator/output_folder.h"
#include "simulator/pictures/stored_world_view.h"
#include "simulator/pictures/world_pictures.h"
#include "simulator/stop_signals.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

// Turns the options into a cutting plane, checked against the columns the view covers. If both
// options are given, sectionX wins and sectionZ is not checked.
SectionPlane ChooseSection(const RenderOptions& _options, const WorldView& _view) {
  ColumnRect bounds = _view.Bounds();
  auto require = [](int32_t _at, int32_t _low, int32_t _high, const std::string& _option) {
    // Both ends are allowed: with a single chunk at 0, 15 passes and 16 throws.
    if (_at < _low || _at > _high)
      throw UserError(_option + " " + std::to_string(_at) + " is outside the world; choose from " +
                      std::to_string(_low) + " to " + std::to_string(_high));
    return _at;
  };
  // The axis is the one the plane runs along, not the one it is fixed on, so a chosen x gives a
  // plane along Z.
  if (_options.sectionX) return {Axis::Z, require(*_options.sectionX, bounds.minX, bounds.maxX, "--section-x")};
  if (_options.sectionZ) return {Axis::X, require(*_options.sectionZ, bounds.minZ, bounds.maxZ, "--section-z")};
  return MiddleSection(_view);
}

}  // namespace

int RenderCommand(const RenderOptions& _options) {
  StopSignals stop(false);
  OutputFolder out(_options.out);
  std::unique_ptr<engine::Engine> engine = StartEngine(1, "auto");
  // Declared after the engine and before the view, so destruction runs view, world, engine; the
  // view holds a reference to this world.
  world::World world = LoadWorld(*engine, _options.worldFile);
  StoredWorldView view(world);
  // A section outside the world throws here, before any picture is drawn.
  SectionPlane section = ChooseSection(_options, view);
  PictureCaption caption{std::filesystem::path(_options.worldFile).filename().string(), "saved world"};
  // Measured once and passed to both pictures, so a colour or depth scale means the same in each.
  PictureScales scales = MeasureScales(view, section);
  DrawTopView(view, caption, section, scales).Save(out.File("top.png"));
  DrawCrossSection(view, caption, section, scales).Save(out.File("section.png"));
  std::cout << "pictures  " << out.File("top.png").string() << ", " << out.File("section.png").string() << '\n';
  return 0;
}

}  // namespace voxelwater::simulator
