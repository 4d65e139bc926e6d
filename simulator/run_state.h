// What a run needs to go on where it stopped, kept in the saved world's run state:
// the step the world has reached, the scenario's name and rain, where the rain's
// random generator stood, the history the chart draws, and the plane and scales
// its pictures were drawn to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/pictures/picture_scales.h"
#include "simulator/run_history.h"
#include "simulator/scenario.h"
#include "world/world.h"

namespace voxelwater::simulator {

struct RunState {
  int64_t step = 0;  ///< steps the world has taken, over every run it went through
  std::string scenario;
  std::optional<Rain> rain;   ///< its height resolved
  std::string rainGenerator;  ///< RainMaker::GeneratorState(); empty without rain
  int64_t historyStride = 1;
  std::vector<StepRecord> history;  ///< as RunHistory held it after the last step, before its final record
  std::optional<PictureLayout> pictures;  ///< unset in runs saved before pictures kept their scales
};

std::vector<uint8_t> EncodeRunState(const RunState& _state);
/// UserError naming _source when the bytes are not a run state this program wrote.
RunState DecodeRunState(std::span<const uint8_t> _bytes, const std::string& _source);
/// The run _world was saved by, checked against the world and the rules of a
/// scenario file's fields (UserError naming the field otherwise); none for a world
/// that carries none (one built here, or a file written before worlds kept their run).
std::optional<RunState> SavedRunOf(const world::World& _world, const std::string& _source);

/// Whether two rains drop the same drops from the same generator state on.
bool SameRain(const Rain& _a, const Rain& _b);

}  // namespace voxelwater::simulator
