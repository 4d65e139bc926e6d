// The WorldView of a live world::World, read straight from its chunk store.
#pragma once

#include "simulator/pictures/world_view.h"
#include "world/world.h"

namespace voxelwater::simulator {

/// Reads the world as it is when a column is asked for; do not step it meanwhile.
class StoredWorldView : public WorldView {
 public:
  explicit StoredWorldView(const world::World& _world);
  ColumnRect Bounds() const override { return bounds; }
  bool ReadColumn(int32_t _x, int32_t _z, ColumnSamples& _column) const override;

 private:
  const world::World& world;
  ColumnRect bounds;
};

}  // namespace voxelwater::simulator
